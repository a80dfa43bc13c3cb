#include "module_file_check.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "kahost/error.h"

namespace kahost {

namespace {

[[noreturn]] void refuse(const std::string& path, const std::string& why, const char* identifier = "kahost:loader:badModuleFile")
{
    throw Error(identifier, "cannot load module " + path + ": " + why);
}

class OpenFile {
public:
    explicit OpenFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

bool readAt(int fd, void* into, std::size_t size, std::uint64_t offset)
{
    char* out = static_cast<char*>(into);
    while (size > 0) {
        const ssize_t n = ::pread(fd, out, size, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        out += n;
        size -= std::size_t(n);
        offset += std::uint64_t(n);
    }
    return true;
}

// Whether [offset, offset + count * size) lies within the file.
bool fits(std::uint64_t offset, std::uint64_t count, std::uint64_t size, std::uint64_t fileSize)
{
    if (count != 0 && size > fileSize / count)
        return false;
    return offset <= fileSize && count * size <= fileSize - offset;
}

}  // namespace

void checkModuleFile(const std::string& path)
{
    const OpenFile file(path);
    if (file.fd() < 0)
        refuse(path, std::strerror(errno), "kahost:loader:cannotOpen");
    struct stat info;
    if (::fstat(file.fd(), &info) != 0)
        refuse(path, std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        refuse(path, "not a regular file");
    const std::uint64_t size = std::uint64_t(info.st_size);

    Elf64_Ehdr header;
    if (size < sizeof header || !readAt(file.fd(), &header, sizeof header, 0) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        refuse(path, "not an ELF shared object");
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_machine != EM_X86_64)
        refuse(path, "not a module for x86-64");
    if (header.e_type != ET_DYN)
        refuse(path, "not a shared object");
    if (header.e_phentsize != sizeof(Elf64_Phdr) || !fits(header.e_phoff, header.e_phnum, sizeof(Elf64_Phdr), size))
        refuse(path, "the program headers lie outside the file (truncated?)");
    if (header.e_shnum != 0 &&
        (header.e_shentsize != sizeof(Elf64_Shdr) || !fits(header.e_shoff, header.e_shnum, sizeof(Elf64_Shdr), size)))
        refuse(path, "the section headers lie outside the file (truncated?)");

    std::vector<Elf64_Phdr> segments(header.e_phnum);
    if (!segments.empty() && !readAt(file.fd(), segments.data(), segments.size() * sizeof(Elf64_Phdr), header.e_phoff))
        refuse(path, "cannot read the program headers");
    for (const Elf64_Phdr& segment : segments)
        if (segment.p_type == PT_LOAD && !fits(segment.p_offset, 1, segment.p_filesz, size))
            refuse(path, "a loaded segment lies outside the file (truncated?)");
}

}  // namespace kahost
