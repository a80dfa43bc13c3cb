#include "array_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "elapsed.h"
#include "host_failure.h"
#include "npy_file.h"
#include "npy_format.h"
#include "png_format.h"
#include "tiff_format.h"

namespace kahost {

namespace {

enum class Format { npy, png, tiff, unknown };

Format formatOf(const std::string& path)
{
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return Format::unknown;
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (ext == "npy")
        return Format::npy;
    if (ext == "png")
        return Format::png;
    if (ext == "tif" || ext == "tiff")
        return Format::tiff;
    return Format::unknown;
}

std::string systemReason() { return std::strerror(errno); }

struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The temporary file a write goes through; removed unless committed.
class TemporaryFile {
public:
    TemporaryFile(const std::string& target) : target_(target)
    {
        const std::size_t slash = target.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
        const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
        std::string pattern = folder + "/." + base + ".tmp-XXXXXX";
        fd_ = ::mkstemp(pattern.data());
        if (fd_ < 0)
            throw HostFailure(target, "cannot create a file in " + folder + ": " + systemReason());
        path_ = pattern;
        // mkstemp makes the file private; give it the mode a new file gets.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd_, 0666 & ~mask);
    }

    ~TemporaryFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (!committed_)
            ::unlink(path_.c_str());
    }

    // Hands the descriptor over to a writer that closes it.
    int releaseDescriptor() { return std::exchange(fd_, -1); }
    int descriptor() const { return fd_; }

    void commit()
    {
        if (fd_ >= 0) {
            if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
                fd_ = -1;
                throw HostFailure(target_, "cannot write: " + systemReason());
            }
            fd_ = -1;
        }
        if (::rename(path_.c_str(), target_.c_str()) != 0)
            throw HostFailure(target_, "cannot write: " + systemReason());
        committed_ = true;
    }

private:
    std::string target_;
    std::string path_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace

namespace {

// Opens a regular file for reading; its size goes to `size`.
void openRegularFile(const std::string& path, FileDescriptor& file, std::uint64_t& size)
{
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0)
        throw HostFailure(path, systemReason());
    struct stat info;
    if (::fstat(file.fd, &info) != 0)
        throw HostFailure(path, systemReason());
    if (S_ISDIR(info.st_mode))
        throw HostFailure(path, "is a directory, not a file");
    if (!S_ISREG(info.st_mode))
        throw HostFailure(path, "not a regular file");
    size = std::uint64_t(info.st_size);
}

}  // namespace

std::vector<unsigned char> readFileBytes(const std::string& path)
{
    FileDescriptor file;
    std::uint64_t size = 0;
    openRegularFile(path, file, size);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(file.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw HostFailure(path, systemReason());
        if (n == 0)
            break;
        done += std::size_t(n);
    }
    bytes.resize(done);
    return bytes;
}

bool hasArrayFileExtension(const std::string& path) { return formatOf(path) != Format::unknown; }

ArrayPtr readArrayFile(const std::string& path)
{
    const Format format = formatOf(path);
    if (format == Format::unknown)
        throw HostFailure(path, "not an array file or a curve: expected .npy, .png, .tif or .tiff, or a curve such as gamma:2.2");
    if (format == Format::npy) {
        FileDescriptor file;
        std::uint64_t size = 0;
        openRegularFile(path, file, size);
        if (size == 0)
            throw HostFailure(path, "the file is empty");
        return readNpyFile(file.fd, size, path);
    }
    const std::vector<unsigned char> bytes = readFileBytes(path);
    if (bytes.empty())
        throw HostFailure(path, "the file is empty");
    switch (format) {
    case Format::png: return decodePng(bytes.data(), bytes.size(), path);
    default: return decodeTiff(bytes.data(), bytes.size(), path);
    }
}

void checkWritable(const kaArray_tag* array, const std::string& path, const std::vector<std::string>& protectedPaths)
{
    const Format format = formatOf(path);
    if (format == Format::unknown)
        throw HostFailure(path, "unknown output format: use .npy, .png, .tif or .tiff");
    struct stat target;
    if (::stat(path.c_str(), &target) == 0) {
        if (S_ISDIR(target.st_mode))
            throw HostFailure(path, "is a directory");
        for (const std::string& other : protectedPaths) {
            struct stat info;
            if (::stat(other.c_str(), &info) == 0 && info.st_dev == target.st_dev && info.st_ino == target.st_ino)
                throw HostFailure(path, "refusing to overwrite the input file " + other);
        }
    }
    if (array == nullptr)
        return;
    if (format == Format::png)
        checkPngWritable(array, path);
    else if (format == Format::tiff)
        checkTiffWritable(array, path);
    else
        checkNpyWritable(array, path);
}

void writeArrayFile(const kaArray_tag* array, const std::string& path, const std::vector<std::string>& protectedPaths,
                    WriteTimings* timings)
{
    checkWritable(array, path, protectedPaths);
    const Format format = formatOf(path);
    const auto start = Clock::now();
    double startingDisk = 0;  // spent on the disk while writing, counted as flushing
    TemporaryFile temporary(path);
    if (format == Format::npy) {
        startingDisk = writeNpyFile(array, temporary.descriptor(), path);
    } else if (format == Format::png) {
        std::FILE* file = ::fdopen(temporary.releaseDescriptor(), "wb");
        if (file == nullptr)
            throw HostFailure(path, "cannot write: " + systemReason());
        try {
            writePng(array, file, path);
        } catch (...) {
            std::fclose(file);
            throw;
        }
        const bool flushed = std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
        if (std::fclose(file) != 0 || !flushed)
            throw HostFailure(path, "cannot write: " + systemReason());
    } else {
        writeTiff(array, temporary.releaseDescriptor(), path);
    }
    const auto written = Clock::now();
    temporary.commit();
    if (timings != nullptr) {
        timings->writeMilliseconds = millisecondsBetween(start, written) - startingDisk;
        timings->flushMilliseconds = millisecondsBetween(written, Clock::now()) + startingDisk;
    }
}

}  // namespace kahost
