#include "array_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "elapsed.h"
#include "host_failure.h"
#include "npy_file.h"
#include "npy_format.h"
#include "output_file.h"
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

namespace {

ArrayPtr readAndDecode(const std::string& path)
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

}  // namespace

ArrayPtr readArrayFile(const std::string& path)
{
    try {
        return readAndDecode(path);
    } catch (const std::bad_alloc&) {
        throw HostFailure(path, "out of memory while reading the file");
    }
}

void checkWritable(const kaArray_tag* array, const std::string& path, const std::vector<std::string>& protectedPaths)
{
    const Format format = formatOf(path);
    if (format == Format::unknown)
        throw HostFailure(path, "unknown output format: use .npy, .png, .tif or .tiff");
    checkOutputTarget(path);
    struct stat target;
    if (::stat(path.c_str(), &target) == 0) {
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

namespace {

// Returns the milliseconds spent waiting for the disk while writing.
double encodeAndWrite(const kaArray_tag* array, const std::string& path, TemporaryFile& temporary,
                      const std::vector<std::string>& protectedPaths)
{
    checkWritable(array, path, protectedPaths);
    const Format format = formatOf(path);
    double startingDisk = 0;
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
    return startingDisk;
}

}  // namespace

void writeArrayFile(const kaArray_tag* array, const std::string& path, const std::vector<std::string>& protectedPaths,
                    WriteTimings* timings)
{
    const auto start = Clock::now();
    TemporaryFile temporary(path);
    const double startingDisk = writeArrayInto(array, path, temporary, protectedPaths);
    const auto written = Clock::now();
    temporary.commit();
    if (timings != nullptr) {
        timings->writeMilliseconds = millisecondsBetween(start, written) - startingDisk;
        timings->flushMilliseconds = millisecondsBetween(written, Clock::now()) + startingDisk;
    }
}

double writeArrayInto(const kaArray_tag* array, const std::string& path, TemporaryFile& temporary,
                      const std::vector<std::string>& protectedPaths)
{
    try {
        return encodeAndWrite(array, path, temporary, protectedPaths);
    } catch (const std::bad_alloc&) {
        throw HostFailure(path, "out of memory while encoding the file");
    }
}

}  // namespace kahost
