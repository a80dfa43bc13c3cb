#include "io/array_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/elapsed.h"
#include "common/file_extension.h"
#include "common/host_failure.h"
#include "io/image_format.h"
#include "io/npy_file.h"
#include "io/npy_format.h"
#include "io/output_file.h"

namespace kahost {

namespace {

enum class Format { npy, image, unknown };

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

ArrayPtr readAndDecode(const std::string& path, ImageDetails& details, int page)
{
    details = ImageDetails{};
    const Format format = formatOf(path);
    if (format == Format::unknown)
        throw HostFailure(path, std::string("not an array file or a curve: expected ") + knownExtensions +
                                    ", or a curve such as gamma:2.2");
    if (format == Format::image)
        return readImage(path, extensionOf(path), details, imageMaxDecodedBytes, page);
    FileDescriptor file;
    std::uint64_t size = 0;
    openRegularFile(path, file, size);
    if (size == 0)
        throw HostFailure(path, "the file is empty");
    return readNpyFile(file.fd, size, path);
}

}  // namespace

ArrayPtr readArrayFile(const std::string& path)
{
    ImageDetails ignored;
    return readArrayFile(path, ignored);
}

ArrayPtr readArrayFile(const std::string& path, ImageDetails& details, int page)
{
    try {
        return readAndDecode(path, details, page);
    } catch (const HostFailure&) {
        throw;
    } catch (const Error&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw HostFailure(path, "out of memory while reading the file");
    } catch (const std::exception& e) {
        // What a decoder let through (a length_error from a header it did
        // not check) is still about this file.
        throw HostFailure(path, std::string("the decoder failed on the file: ") + e.what());
    }
}

void checkArrayFits(const kaArray_tag* array, const std::string& path)
{
    const Format format = formatOf(path);
    if (format == Format::unknown)
        throw HostFailure(path, "unknown output format: use .npy, " + writableImageExtensions());
    if (format == Format::image)
        checkImageWritable(array, path, extensionOf(path));
    else
        checkNpyWritable(array, path);
}

OutputTarget checkWritable(const kaArray_tag* array, const std::string& path, const FilesRead& protectedPaths)
{
    if (formatOf(path) == Format::unknown)
        throw HostFailure(path, "unknown output format: use .npy, " + writableImageExtensions());
    OutputTarget target = checkOutputTarget(path, protectedPaths);
    if (array != nullptr)
        checkArrayFits(array, path);
    return target;
}

void checkWritableFromHeader(const std::string& input, int page, const std::string& output)
{
    if (formatOf(input) == Format::image && formatOf(output) == Format::image)
        checkImageWritableFromHeader(input, page, output, extensionOf(output));
}

namespace {

// Returns the milliseconds spent waiting for the disk while writing.
double encodeAndWrite(const kaArray_tag* array, const std::string& path, TemporaryFile& temporary,
                      const WriteOptions& options)
{
    double startingDisk = 0;
    if (formatOf(path) == Format::npy) {
        startingDisk = writeNpyFile(array, temporary.descriptor(), path);
    } else {
        writeImage(array, temporary.descriptor(), temporary.path(), path, extensionOf(path), options);
    }
    return startingDisk;
}

}  // namespace

void writeArrayFile(const kaArray_tag* array, const OutputTarget& target, const WriteOptions& options,
                    WriteTimings* timings)
{
    // Refused before the temporary file exists, so a refusal leaves nothing.
    checkArrayFits(array, target.name);
    const auto start = Clock::now();
    TemporaryFile temporary(target);
    const double startingDisk = writeArrayInto(array, target.name, temporary, options);
    const auto written = Clock::now();
    temporary.commit();
    if (timings != nullptr) {
        timings->writeMilliseconds = millisecondsBetween(start, written) - startingDisk;
        timings->flushMilliseconds = millisecondsBetween(written, Clock::now()) + startingDisk;
    }
}

void writeArrayFile(const kaArray_tag* array, const std::string& path, const std::vector<std::string>& protectedPaths,
                    const WriteOptions& options, WriteTimings* timings)
{
    writeArrayFile(array, checkWritable(array, path, protectedPaths), options, timings);
}

double writeArrayInto(const kaArray_tag* array, const std::string& path, TemporaryFile& temporary,
                      const WriteOptions& options)
{
    try {
        return encodeAndWrite(array, path, temporary, options);
    } catch (const HostFailure&) {
        throw;
    } catch (const Error&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw HostFailure(path, "out of memory while encoding the file");
    } catch (const std::exception& e) {
        throw HostFailure(path, std::string("the encoder failed on the file: ") + e.what());
    }
}

}  // namespace kahost
