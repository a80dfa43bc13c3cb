#include "curves/curve_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/host_failure.h"

namespace kahost {

CurveFile::CurveFile(const std::string& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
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
    size_ = std::uint64_t(info.st_size);
}

CurveFile::~CurveFile() { ::close(fd_); }

std::size_t CurveFile::read(unsigned char* into, std::size_t size)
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

std::string CurveFile::whole(std::size_t largest, const char* kind)
{
    if (size_ > largest)
        throw HostFailure(path_, "is " + std::to_string(size_) + " bytes, more than " + kind + " holds");
    // Read to the end, which for a file that grew since it was looked at
    // lies past its size then; one that grew past the limit is refused too.
    std::string bytes;
    std::size_t size = 0;
    do {
        bytes.resize(std::min(largest + 1, std::max<std::size_t>(2 * bytes.size(), std::size_t(size_) + 1)));
        size += read(reinterpret_cast<unsigned char*>(bytes.data()) + size, bytes.size() - size);
    } while (size == bytes.size() && size <= largest);
    if (size > largest)
        throw HostFailure(path_, "is more than " + std::to_string(largest) + " bytes, more than " + kind + " holds");
    bytes.resize(size);
    return bytes;
}

}  // namespace kahost
