// A file opened for reading at given offsets, as the header checks read
// the few bytes they need before an image library opens the file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kahost {

class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~ReadOnlyFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    bool opened() const { return fd_ >= 0; }

    // Exactly `size` bytes at `offset`, or false.
    bool read(std::uint64_t offset, void* bytes, std::size_t size) const
    {
        std::size_t done = 0;
        while (fd_ >= 0 && done < size) {
            const ssize_t n = ::pread(fd_, static_cast<unsigned char*>(bytes) + done, size - done, off_t(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += std::size_t(n);
        }
        return done == size;
    }

private:
    int fd_;
};

}  // namespace kahost
