#include "common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/host_failure.h"

namespace kahost {

bool isRegularFile(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Opened without waiting, so that a named pipe with no writer is refused
// below instead of blocking the open.
RegularFile::RegularFile(const std::string& path)
    : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK))
{
    struct stat info;
    if (fd_ < 0 || ::fstat(fd_, &info) != 0) {
        const int reason = errno;
        if (fd_ >= 0)
            ::close(fd_);
        throw HostFailure(path, std::strerror(reason));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd_);
        throw HostFailure(path, S_ISDIR(info.st_mode) ? "is a directory, not a file" : "not a regular file");
    }
    // Reads wait as ever: a regular file never makes them wait long.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    size_ = std::uint64_t(info.st_size);
}

RegularFile::~RegularFile() { ::close(fd_); }

std::size_t RegularFile::read(unsigned char* into, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd_, into + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw HostFailure(path_, std::strerror(errno));
        if (n == 0)
            break;
        done += std::size_t(n);
    }
    return done;
}

}  // namespace kahost
