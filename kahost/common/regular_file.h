// Regular files, told apart from folders, devices and pipes the one way
// every reader of the host checks them, and read the one way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kahost {

// Whether `path` names a regular file (through symlinks); false for
// anything that cannot be looked at.
bool isRegularFile(const std::string& path);

// A file opened for reading once it is known to be a regular file: it
// opens, and what it opened is no folder, device or pipe. Every failure
// raises HostFailure naming the path.
class RegularFile {
public:
    explicit RegularFile(const std::string& path);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    const std::string& path() const { return path_; }
    // For a reader that takes the descriptor itself; still owned here.
    int descriptor() const { return fd_; }
    // The size when it was opened; a file that grows meanwhile reads on.
    std::uint64_t size() const { return size_; }

    // Up to `size` more bytes into `into`, as many as the file has left
    // when fewer; 0 at its end.
    std::size_t read(unsigned char* into, std::size_t size);

private:
    std::string path_;
    int fd_;
    std::uint64_t size_ = 0;
};

}  // namespace kahost
