#include "elf_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kahost {

ElfFile::ElfFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
{
    struct stat info;
    if (fd_ < 0 || ::fstat(fd_, &info) != 0) {
        openError_ = errno;
        return;
    }
    regular_ = S_ISREG(info.st_mode);
    size_ = std::uint64_t(info.st_size);
}

ElfFile::~ElfFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool ElfFile::read(std::uint64_t offset, void* into, std::size_t size) const
{
    char* out = static_cast<char*>(into);
    while (fd_ >= 0 && size > 0) {
        const ssize_t n = ::pread(fd_, out, size, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        out += n;
        size -= std::size_t(n);
        offset += std::uint64_t(n);
    }
    return size == 0;
}

bool ElfFile::holds(std::uint64_t offset, std::uint64_t count, std::uint64_t size) const
{
    if (count != 0 && size > size_ / count)
        return false;
    return offset <= size_ && count * size <= size_ - offset;
}

bool ElfFile::readHeader()
{
    return size_ >= sizeof header_ && read(0, &header_, sizeof header_) &&
           std::memcmp(header_.e_ident, ELFMAG, SELFMAG) == 0 && header_.e_ident[EI_CLASS] == ELFCLASS64 &&
           header_.e_ident[EI_DATA] == ELFDATA2LSB;
}

bool ElfFile::segmentsInFile() const
{
    return header_.e_phentsize == sizeof(Elf64_Phdr) && holds(header_.e_phoff, header_.e_phnum, sizeof(Elf64_Phdr));
}

bool ElfFile::readSegments()
{
    if (!segmentsInFile())
        return false;
    segments_.resize(header_.e_phnum);
    return segments_.empty() || read(header_.e_phoff, segments_.data(), segments_.size() * sizeof(Elf64_Phdr));
}

bool ElfFile::sectionsInFile() const
{
    return header_.e_shnum == 0 ||
           (header_.e_shentsize == sizeof(Elf64_Shdr) && holds(header_.e_shoff, header_.e_shnum, sizeof(Elf64_Shdr)));
}

bool ElfFile::loadedSegmentsInFile() const
{
    for (const Elf64_Phdr& segment : segments_)
        if (segment.p_type == PT_LOAD && !holds(segment.p_offset, 1, segment.p_filesz))
            return false;
    return true;
}

std::vector<std::string> ElfFile::neededNames() const
{
    const Elf64_Phdr* dynamic = nullptr;
    for (const Elf64_Phdr& s : segments_)
        if (s.p_type == PT_DYNAMIC)
            dynamic = &s;
    if (dynamic == nullptr || !holds(dynamic->p_offset, 1, dynamic->p_filesz))
        return {};
    std::vector<Elf64_Dyn> entries(dynamic->p_filesz / sizeof(Elf64_Dyn));
    if (entries.empty() || !read(dynamic->p_offset, entries.data(), entries.size() * sizeof(Elf64_Dyn)))
        return {};
    // The string table's address, as a file offset.
    const Elf64_Dyn* table = nullptr;
    for (const Elf64_Dyn& e : entries)
        if (e.d_tag == DT_STRTAB)
            table = &e;
    const Elf64_Phdr* holder = nullptr;
    for (const Elf64_Phdr& s : segments_)
        if (table != nullptr && s.p_type == PT_LOAD && table->d_un.d_ptr >= s.p_vaddr &&
            table->d_un.d_ptr < s.p_vaddr + s.p_filesz)
            holder = &s;
    if (holder == nullptr)
        return {};
    const std::uint64_t tableOffset = table->d_un.d_ptr - holder->p_vaddr + holder->p_offset;
    std::vector<std::string> names;
    for (const Elf64_Dyn& e : entries) {
        if (e.d_tag == DT_NULL)
            break;
        char name[256] = {};
        if (e.d_tag == DT_NEEDED && read(tableOffset + e.d_un.d_val, name, sizeof name - 1) &&
            std::strlen(name) + 1 < sizeof name)
            names.emplace_back(name);
    }
    return names;
}

}  // namespace kahost
