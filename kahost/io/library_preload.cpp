#include "io/library_preload.h"

#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "io/read_only_file.h"
#include "common/search_path.h"

#if defined(TONELUT_SANITIZED)
#define KAHOST_ADDRESS_SANITIZER 1
#else
#define KAHOST_ADDRESS_SANITIZER 0
#endif

namespace kahost {

std::vector<std::string> neededBy(const std::string& path)
{
    const ReadOnlyFile file(path);
    if (!file.opened())
        return {};
    std::vector<std::string> names;
    Elf64_Ehdr header;
    if (file.read(0, &header, sizeof header) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
        header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_ident[EI_DATA] == ELFDATA2LSB &&
        header.e_phentsize == sizeof(Elf64_Phdr) && header.e_phnum > 0 && header.e_phnum < 256) {
        std::vector<Elf64_Phdr> segments(header.e_phnum);
        if (file.read(header.e_phoff, segments.data(), segments.size() * sizeof(Elf64_Phdr))) {
            const Elf64_Phdr* dynamic = nullptr;
            for (const Elf64_Phdr& s : segments)
                if (s.p_type == PT_DYNAMIC)
                    dynamic = &s;
            std::vector<Elf64_Dyn> entries(dynamic != nullptr && dynamic->p_filesz < (1u << 20)
                                               ? dynamic->p_filesz / sizeof(Elf64_Dyn)
                                               : 0);
            if (!entries.empty() && file.read(dynamic->p_offset, entries.data(), entries.size() * sizeof(Elf64_Dyn))) {
                std::uint64_t table = 0;
                bool found = false;
                for (const Elf64_Dyn& e : entries)
                    if (e.d_tag == DT_STRTAB) {
                        table = e.d_un.d_ptr;
                        found = true;
                    }
                // The string table's address, as a file offset.
                std::uint64_t tableOffset = 0;
                bool mapped = false;
                for (const Elf64_Phdr& s : segments)
                    if (found && s.p_type == PT_LOAD && table >= s.p_vaddr && table < s.p_vaddr + s.p_filesz) {
                        tableOffset = table - s.p_vaddr + s.p_offset;
                        mapped = true;
                    }
                for (const Elf64_Dyn& e : entries) {
                    if (e.d_tag == DT_NULL)
                        break;
                    char name[256] = {};
                    if (mapped && e.d_tag == DT_NEEDED && file.read(tableOffset + e.d_un.d_val, name, sizeof name - 1) &&
                        std::strlen(name) + 1 < sizeof name)
                        names.emplace_back(name);
                }
            }
        }
    }
    return names;
}

std::string locateLibrary(const std::string& name, const std::string& requirer)
{
    std::vector<std::string> folders;
    if (const char* paths = std::getenv("LD_LIBRARY_PATH"))
        folders = searchPathFolders(paths);
    folders.push_back(requirer.substr(0, requirer.rfind('/')));
    for (const char* folder : {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib", "/usr/lib"})
        folders.emplace_back(folder);
    for (const std::string& folder : folders) {
        const std::string path = folder + "/" + name;
        if (::access(path.c_str(), R_OK) == 0)
            return path;
    }
    return "";
}

#if !KAHOST_ADDRESS_SANITIZER
namespace {

void loadAfterDependencies(const std::string& name, const std::string& path, std::set<std::string>& seen)
{
    for (const std::string& needed : neededBy(path)) {
        if (!seen.insert(needed).second || needed.find('/') != std::string::npos)
            continue;
        // Loaded already (by the host itself, or in this walk): nothing to do.
        if (::dlopen(needed.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD) != nullptr)
            continue;
        const std::string found = locateLibrary(needed, path);
        if (found.empty())
            continue;
        loadAfterDependencies(needed, found, seen);
    }
    // The handle is kept: the libraries stay for the process's life, as the
    // library that needs them does.
    if (!name.empty())
        ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
}

}  // namespace
#endif

void preloadDependencies(const std::string& library)
{
#if KAHOST_ADDRESS_SANITIZER
    // LeakSanitizer's exit-time scan faults on a process that opened its
    // libraries this way (in `kahost demo`); sanitizer builds load the tree
    // in one dlopen, as the codecs' own dlopen does.
    (void)library;
#else
    std::set<std::string> seen;
    loadAfterDependencies("", library, seen);
#endif
}

}  // namespace kahost
