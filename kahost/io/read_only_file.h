// A file opened for reading at given offsets, as the header checks read
// the few bytes they need before an image library decodes the file. An
// image is opened once per read: the checks and the codec library are
// handed this file, or its descriptor, rather than its name.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kahost {

// Only a regular file opens: a named pipe, a device or a folder is not
// opened (opened() is false, errno EINVAL), and opening never waits, so a
// pipe with no writer cannot hold a header check up for ever.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK))
    {
        struct stat info {};
        if (fd_ < 0)
            return;
        const bool looked = ::fstat(fd_, &info) == 0;
        if (!looked || !S_ISREG(info.st_mode)) {
            const int reason = looked ? EINVAL : errno;
            ::close(fd_);
            fd_ = -1;
            errno = reason;
            return;
        }
        // Reads of a regular file wait as ever, and never long.
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    }
    // The file open as `descriptor`, which stays open when this goes: a
    // codec library's view of the file the host opened.
    static ReadOnlyFile borrowing(int descriptor) { return ReadOnlyFile(descriptor, false); }
    ~ReadOnlyFile()
    {
        if (fd_ >= 0 && owned_)
            ::close(fd_);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    bool opened() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }

    // Exactly `size` bytes at `offset`, or false.
    bool read(std::uint64_t offset, void* bytes, std::size_t size) const
    {
        std::size_t done = 0;
        while (fd_ >= 0 && done < size) {
            const ssize_t n =
                ::pread(fd_, static_cast<unsigned char*>(bytes) + done, size - done, off_t(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += std::size_t(n);
        }
        return done == size;
    }

private:
    ReadOnlyFile(int descriptor, bool owned) : fd_(descriptor), owned_(owned) {}

    int fd_;
    bool owned_ = true;
};

}  // namespace kahost
