#include "module_file_check.h"

#include <cstring>

#include "elf_file.h"
#include "kahost/error.h"

namespace kahost {

namespace {

[[noreturn]] void refuse(const std::string& path, const std::string& why,
                         const char* identifier = "kahost:loader:badModuleFile")
{
    throw Error(identifier, "cannot load module " + path + ": " + why);
}

}  // namespace

void checkModuleFile(const std::string& path)
{
    ElfFile file(path);
    if (file.openError() != 0)
        refuse(path, std::strerror(file.openError()), "kahost:loader:cannotOpen");
    if (!file.isRegular())
        refuse(path, "not a regular file");
    if (!file.readHeader()) {
        const bool elf = std::memcmp(file.header().e_ident, ELFMAG, SELFMAG) == 0;
        refuse(path, elf ? "not a module for x86-64" : "not an ELF shared object");
    }
    if (file.header().e_machine != EM_X86_64)
        refuse(path, "not a module for x86-64");
    if (file.header().e_type != ET_DYN)
        refuse(path, "not a shared object");
    if (!file.segmentsInFile())
        refuse(path, "the program headers lie outside the file (truncated?)");
    if (!file.sectionsInFile())
        refuse(path, "the section headers lie outside the file (truncated?)");
    if (!file.readSegments())
        refuse(path, "cannot read the program headers");
    if (!file.loadedSegmentsInFile())
        refuse(path, "a loaded segment lies outside the file (truncated?)");
}

}  // namespace kahost
