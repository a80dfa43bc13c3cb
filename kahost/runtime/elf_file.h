// The headers of a 64-bit little-endian ELF file, read before the dynamic
// loader maps it: a module to check, a library whose dependencies to load
// first. Each table is read only where it lies within the file.
#pragma once

#include <elf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kahost {

class ElfFile {
public:
    explicit ElfFile(const std::string& path);
    ~ElfFile();
    ElfFile(const ElfFile&) = delete;
    ElfFile& operator=(const ElfFile&) = delete;

    // The errno of a failed open or fstat; 0 when the file is open.
    int openError() const { return openError_; }
    bool isRegular() const { return regular_; }

    // Reads the ELF header: false unless the file starts with one of a
    // 64-bit little-endian ELF file.
    bool readHeader();
    const Elf64_Ehdr& header() const { return header_; }

    // Whether the program headers lie within the file; then reads them,
    // false when that fails.
    bool segmentsInFile() const;
    bool readSegments();
    const std::vector<Elf64_Phdr>& segments() const { return segments_; }

    // Whether the section headers, if any, lie within the file.
    bool sectionsInFile() const;

    // Whether every loaded segment lies within the file.
    bool loadedSegmentsInFile() const;

    // The DT_NEEDED names of the dynamic section; none when there is none or
    // it cannot be read. After readSegments().
    std::vector<std::string> neededNames() const;

private:
    bool read(std::uint64_t offset, void* into, std::size_t size) const;
    // Whether [offset, offset + count * size) lies within the file.
    bool holds(std::uint64_t offset, std::uint64_t count, std::uint64_t size) const;

    int fd_ = -1;
    int openError_ = 0;
    bool regular_ = false;
    std::uint64_t size_ = 0;
    Elf64_Ehdr header_{};
    std::vector<Elf64_Phdr> segments_;
};

}  // namespace kahost
