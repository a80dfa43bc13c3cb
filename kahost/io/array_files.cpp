#include "io/array_files.h"

#include <exception>
#include <new>

#include "common/elapsed.h"
#include "common/file_extension.h"
#include "common/host_failure.h"
#include "common/regular_file.h"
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

// Runs `work` on the file at `path`, so that what a codec lets through
// besides the host's own failures (a bad_alloc, a length_error from a
// header it did not check) is still refused as this file's: `doing` (say
// "reading") and `codec` (say "decoder") word the message.
template <typename Work>
auto failingAsTheFile(const std::string& path, const char* doing, const char* codec, Work&& work) -> decltype(work())
{
    try {
        return work();
    } catch (const HostFailure&) {
        throw;
    } catch (const Error&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw HostFailure(path, std::string("out of memory while ") + doing + " the file");
    } catch (const std::exception& e) {
        throw HostFailure(path, std::string("the ") + codec + " failed on the file: " + e.what());
    }
}

}  // namespace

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
    const RegularFile file(path);
    if (file.size() == 0)
        throw HostFailure(path, "the file is empty");
    return readNpyFile(file.descriptor(), file.size(), path);
}

}  // namespace

ArrayPtr readArrayFile(const std::string& path)
{
    ImageDetails ignored;
    return readArrayFile(path, ignored);
}

ArrayPtr readArrayFile(const std::string& path, ImageDetails& details, int page)
{
    return failingAsTheFile(path, "reading", "decoder", [&] { return readAndDecode(path, details, page); });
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
    return failingAsTheFile(path, "encoding", "encoder",
                            [&] { return encodeAndWrite(array, path, temporary, options); });
}

}  // namespace kahost
