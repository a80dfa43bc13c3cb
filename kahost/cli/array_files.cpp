#include "array_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "host_failure.h"
#include "image_format.h"
#include "npy_format.h"
#include "output_file.h"

namespace kahost {

namespace {

enum class Format { npy, image, unknown };

// The file's extension, lower case, without the dot.
std::string extensionOf(const std::string& path)
{
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "";
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

Format formatOf(const std::string& path)
{
    const std::string ext = extensionOf(path);
    if (ext == "npy")
        return Format::npy;
    if (isImageExtension(ext))
        return Format::image;
    return Format::unknown;
}

const char* const knownExtensions = ".npy, .png, .tif, .jpg, .exr, .webp, .pnm, .bmp or a camera raw file";

std::string systemReason() { return std::strerror(errno); }

struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

}  // namespace

std::vector<unsigned char> readFileBytes(const std::string& path)
{
    FileDescriptor file;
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
    std::vector<unsigned char> bytes(static_cast<std::size_t>(info.st_size));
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

ArrayPtr readAndDecode(const std::string& path, ImageDetails& details)
{
    details = ImageDetails{};
    const Format format = formatOf(path);
    if (format == Format::unknown)
        throw HostFailure(path, std::string("not an array file or a curve: expected ") + knownExtensions +
                                    ", or a curve such as gamma:2.2");
    if (format == Format::image)
        return readImage(path, extensionOf(path), details);
    const std::vector<unsigned char> bytes = readFileBytes(path);
    if (bytes.empty())
        throw HostFailure(path, "the file is empty");
    return decodeNpy(bytes.data(), bytes.size(), path);
}

}  // namespace

ArrayPtr readArrayFile(const std::string& path)
{
    ImageDetails ignored;
    return readArrayFile(path, ignored);
}

ArrayPtr readArrayFile(const std::string& path, ImageDetails& details)
{
    try {
        return readAndDecode(path, details);
    } catch (const std::bad_alloc&) {
        throw HostFailure(path, "out of memory while reading the file");
    }
}

void checkWritable(const kaArray_tag* array, const std::string& path, const std::vector<std::string>& protectedPaths)
{
    const Format format = formatOf(path);
    if (format == Format::unknown)
        throw HostFailure(path, std::string("unknown output format: use ") + knownExtensions);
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
    if (format == Format::image)
        checkImageWritable(array, path, extensionOf(path));
    else
        checkNpyWritable(array, path);
}

namespace {

void encodeAndWrite(const kaArray_tag* array, const std::string& path, TemporaryFile& temporary,
                    const std::vector<std::string>& protectedPaths, const WriteOptions& options)
{
    checkWritable(array, path, protectedPaths);
    if (formatOf(path) == Format::npy) {
        const std::string bytes = encodeNpy(array, path);
        if (!writeAll(temporary.descriptor(), bytes.data(), bytes.size()))
            throw HostFailure(path, "cannot write: " + systemReason());
    } else {
        writeImage(array, temporary.descriptor(), temporary.path(), path, extensionOf(path), options);
    }
}

}  // namespace

void writeArrayFile(const kaArray_tag* array, const std::string& path, const std::vector<std::string>& protectedPaths,
                    const WriteOptions& options)
{
    // Refused before the temporary file exists, so a refusal leaves nothing.
    checkWritable(array, path, protectedPaths);
    TemporaryFile temporary(path);
    writeArrayInto(array, path, temporary, protectedPaths, options);
    temporary.commit();
}

void writeArrayInto(const kaArray_tag* array, const std::string& path, TemporaryFile& temporary,
                    const std::vector<std::string>& protectedPaths, const WriteOptions& options)
{
    try {
        encodeAndWrite(array, path, temporary, protectedPaths, options);
    } catch (const std::bad_alloc&) {
        throw HostFailure(path, "out of memory while encoding the file");
    }
}

}  // namespace kahost
