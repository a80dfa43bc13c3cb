#include "io/image_format.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/elapsed.h"
#include "common/file_extension.h"
#include "common/host_failure.h"
#include "common/module_lookup.h"
#include "common/path_parts.h"
#include "io/bmp_header.h"
#include "io/codec_interface.h"
#include "io/declared_pixels.h"
#include "io/exr_header.h"
#include "io/half_float.h"
#include "io/image_bands.h"
#include "io/image_formats.h"
#include "io/jpeg_header.h"
#include "io/pnm_file.h"
#include "io/read_only_file.h"
#include "io/truncation_checks.h"
#include "kahost/library_preload.h"

namespace kahost {

namespace {

// Added to under the loading lock, before each library's codecs are published.
std::atomic<double> libraryLoadMilliseconds{0.0};

const std::vector<kaClassID> anyPixelClass = {kaUINT8_CLASS, kaUINT16_CLASS, kaUINT32_CLASS,
                                              kaINT8_CLASS,  kaINT16_CLASS,  kaINT32_CLASS,
                                              kaHALF_CLASS,  kaSINGLE_CLASS, kaDOUBLE_CLASS};

std::vector<std::size_t> channelRange(std::size_t low, std::size_t high)
{
    std::vector<std::size_t> counts;
    for (std::size_t c = low; c <= high; ++c)
        counts.push_back(c);
    return counts;
}

// The checks made before decoding, as the table's rows name them.
void exrHeaderCheck(const FileUnderCheck& f) { checkExrHeader(f.file, f.path, f.size); }
void jpegHeaderCheck(const FileUnderCheck& f) { checkJpegHeader(f.file, f.path, f.size); }
void jpegCompleteCheck(const FileUnderCheck& f) { checkJpegComplete(f.file, f.path, f.size); }
void bmpHeaderCheck(const FileUnderCheck& f) { checkBmpHeader(f.file, f.path, f.size, f.maxDecodedBytes); }
void pngCompleteCheck(const FileUnderCheck& f) { checkPngComplete(f.file, f.path, f.size); }
void pngDimensionsCheck(const FileUnderCheck& f);
void tiffCompleteCheck(const FileUnderCheck& f) { checkTiffComplete(f.file, f.path, f.size, f.page); }

// What N bytes of a format decode to at most (see DecodeBound): PNG's
// deflate expands at most 1032 times; no other method used in these formats
// gets near 4096 times on real data. A BMP's header says whether it is
// run-length coded, but OpenImageIO does not pass that on: BMPs take the
// general bound.
constexpr DecodeBound deflated{1032, false}, general{4096, false}, named{4096, true};

const std::vector<ImageFormat>& imageFormats()
{
    using L = ImageLibrary;
    // libvips serves PNG, JPEG and WebP, and libtiff the common TIFFs: a
    // call on one of these never loads OpenImageIO, as these libraries and
    // their dependencies load in a fraction of the time and memory. libjpeg
    // reads the common JPEGs straight into the band (libvips the rest, CMYK
    // among them), so that a JPEG written as TIFF never loads libvips. The
    // TIFFs libtiff is not given here (palette, few-bit, JPEG-coded, CMYK,
    // ...) go to OpenImageIO as before. PNM is read and written here
    // (pnm_file.h), each extension keeping its flavour.
    // One row a line, as a table reads.
    // clang-format off
    static const std::vector<ImageFormat> formats = {
        // key, label, extensions, reader, writer, fallback, classes written, channels written,
        // declared pixels, checks before decoding, decode bound, default quality, quality in the file
        {"png", "PNG", {"png"}, L::vips, L::vips, L::none, {kaUINT8_CLASS, kaUINT16_CLASS}, {1, 2, 3, 4}, pngDeclaredPixels,
         {pngCompleteCheck, pngDimensionsCheck}, deflated, 0, false},
        {"tiff", "TIFF", {"tif", "tiff"}, L::tiff, L::tiff, L::openImageIo, anyPixelClass, channelRange(1, 64),
         tiffDeclaredPixels, {tiffCompleteCheck}, named, 0, false},
        {"jpeg", "JPEG", {"jpg", "jpeg", "jpe"}, L::jpeg, L::vips, L::vips, {kaUINT8_CLASS}, {1, 3}, jpegDeclaredPixels,
         {jpegHeaderCheck, jpegCompleteCheck}, general, defaultJpegQuality, true},
        // The OpenEXR check covers the header of every part, whichever is read.
        {"openexr", "OpenEXR", {"exr"}, L::openImageIo, L::openImageIo, L::none, {kaHALF_CLASS, kaSINGLE_CLASS, kaUINT32_CLASS},
         channelRange(1, 64), nullptr, {exrHeaderCheck}, named, 0, false},
        // The library's WebP writer changes the colours of pixels that are
        // not opaque, so only RGB is written.
        {"webp", "WebP", {"webp"}, L::vips, L::vips, L::none, {kaUINT8_CLASS}, {3}, nullptr, {}, general, 100, false},
        {"pnm", "PNM", {"pnm"}, L::host, L::host, L::none, {kaUINT8_CLASS, kaUINT16_CLASS}, {1, 3}, pnmDeclaredPixels, {}, general, 0, false},
        {"pnm", "PGM", {"pgm"}, L::host, L::host, L::none, {kaUINT8_CLASS, kaUINT16_CLASS}, {1}, pnmDeclaredPixels, {}, general, 0, false},
        {"pnm", "PPM", {"ppm"}, L::host, L::host, L::none, {kaUINT8_CLASS, kaUINT16_CLASS}, {3}, pnmDeclaredPixels, {}, general, 0, false},
        {"pnm", "PBM", {"pbm"}, L::host, L::none, L::none, {}, {}, pnmDeclaredPixels, {}, general, 0, false},
        {"bmp", "BMP", {"bmp", "dib"}, L::openImageIo, L::openImageIo, L::none, {kaUINT8_CLASS}, {1, 3, 4}, nullptr,
         {bmpHeaderCheck}, general, 0, false},
        {"raw", "camera raw", {"dng", "cr2", "cr3", "nef"}, L::openImageIo, L::none, L::none, {}, {}, nullptr, {}, general, 0, false},
        {"raw", "camera raw", {"arw", "orf", "rw2", "raf"}, L::openImageIo, L::none, L::none, {}, {}, nullptr, {}, general, 0, false},
        {"raw", "camera raw", {"pef", "srw", "nrw", "crw"}, L::openImageIo, L::none, L::none, {}, {}, nullptr, {}, general, 0, false},
    };
    // clang-format on
    return formats;
}

const ImageFormat* findFormat(const std::string& extension)
{
    for (const ImageFormat& format : imageFormats())
        for (const char* e : format.extensions)
            if (e != nullptr && extension == e)
                return &format;
    return nullptr;
}

const ImageFormat& formatFor(const std::string& extension)
{
    const ImageFormat* format = findFormat(extension);
    if (format == nullptr)
        throw HostFailure("." + extension, "not an image format");
    return *format;
}

// A codec library, loaded on the first file of a format it serves.
struct CodecLibrary {
    ImageLibrary library;
    const char* file;   // found beside the host's runtime library
    const char* entry;  // returns its codecs
    // Whether its dependencies are loaded first, leaves before the
    // libraries that need them (see library_preload.h).
    bool preloaded;
    // Whether its codecs write in bands (ImageCodec::createBands), known
    // here before it is loaded.
    bool writesBands;
};

const CodecLibrary codecLibraries[] = {
    {ImageLibrary::openImageIo, oiioCodecLibrary, oiioCodecEntry, true, false},
    {ImageLibrary::vips, vipsCodecLibrary, vipsCodecEntry, false, true},
    {ImageLibrary::tiff, tiffCodecLibrary, tiffCodecEntry, false, true},
    {ImageLibrary::jpeg, jpegCodecLibrary, jpegCodecEntry, false, false},
};

const CodecLibrary& codecLibrary(ImageLibrary library)
{
    for (const CodecLibrary& codecs : codecLibraries)
        if (codecs.library == library)
            return codecs;
    throw std::logic_error("no codec library serves this format");
}

const ImageCodec& loadCodec(const CodecLibrary& codecs, const std::string& name)
{
    // The codec libraries are installed and built beside the runtime library.
    const std::string library = folderOf(runtimeLibraryFile()) + "/" + codecs.file;
    const Clock::time_point start = Clock::now();
    if (codecs.preloaded)
        preloadDependencies(library);
    void* handle = ::dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
    const char* reason = handle == nullptr ? ::dlerror() : nullptr;
    using Entry = const ImageCodec* (*)();
    const auto entry = handle != nullptr ? reinterpret_cast<Entry>(::dlsym(handle, codecs.entry)) : nullptr;
    if (entry == nullptr)
        throw HostFailure(name, "cannot load the image codecs from " + library + ": " +
                                    (reason != nullptr ? reason : "no " + std::string(codecs.entry)));
    const ImageCodec* loaded = entry();
    double total = libraryLoadMilliseconds.load(std::memory_order_relaxed);
    libraryLoadMilliseconds.store(total + millisecondsBetween(start, Clock::now()), std::memory_order_relaxed);
    return *loaded;
}

const ImageCodec& codec(ImageLibrary served, const std::string& name)
{
    // The image libraries and the codecs under them are many shared
    // libraries; each is loaded on the first image of a format it serves,
    // so that a host run on .npy files starts at once.
    // map's workers can ask for the first image at once: one loads, the
    // others wait for it. A failed load is tried again by the next caller.
    static std::mutex loading;
    static std::atomic<const ImageCodec*> loadedCodecs[std::size(codecLibraries)] = {};
    const CodecLibrary& library = codecLibrary(served);
    std::atomic<const ImageCodec*>& ready = loadedCodecs[&library - codecLibraries];
    if (const ImageCodec* found = ready.load(std::memory_order_acquire))
        return *found;
    const std::lock_guard<std::mutex> lock(loading);
    if (const ImageCodec* found = ready.load(std::memory_order_acquire))
        return *found;
    const ImageCodec& loaded = loadCodec(library, name);
    ready.store(&loaded, std::memory_order_release);
    return loaded;
}

std::string describeArray(const kaArray_tag* array)
{
    std::string text = findClass(kaGetClassID(array)) ? findClass(kaGetClassID(array))->name : "unknown-class";
    const std::vector<std::size_t> dims = dimensionsOf(array);
    for (std::size_t k = 0; k < dims.size(); ++k)
        text += (k == 0 ? " " : " x ") + std::to_string(dims[k]);
    return text;
}

bool formatHolds(const ImageFormat& format, kaClassID id, std::size_t channels)
{
    return std::find(format.classes.begin(), format.classes.end(), id) != format.classes.end() &&
           std::find(format.channels.begin(), format.channels.end(), channels) != format.channels.end();
}

// What the format holds, as a user reads it.
std::string holdingText(const ImageFormat& format)
{
    std::string classes;
    for (std::size_t k = 0; k < format.classes.size(); ++k)
        classes += (k == 0                           ? ""
                    : k + 1 == format.classes.size() ? " or "
                                                     : ", ") +
                   std::string(findClass(format.classes[k])->name);
    const std::size_t low = format.channels.front(), high = format.channels.back();
    std::string channels;
    if (format.channels.size() == high - low + 1 && high - low != 1)
        channels = low == high ? std::to_string(low) : std::to_string(low) + " to " + std::to_string(high);
    else
        for (std::size_t k = 0; k < format.channels.size(); ++k)
            channels += (k == 0                            ? ""
                         : k + 1 == format.channels.size() ? " or "
                                                           : ", ") +
                        std::to_string(format.channels[k]);
    return format.label + std::string(" holds ") + classes + " images of " + channels + " channels";
}

// The extensions of the formats that could hold what `format` cannot.
std::string formatsHolding(kaClassID id, std::size_t channels, bool imageShaped)
{
    std::string list;
    if (imageShaped)
        for (const ImageFormat& format : imageFormats())
            if (!format.classes.empty() && formatHolds(format, id, channels))
                list += "." + std::string(format.extensions[0]) + ", ";
    return list + ".npy";
}

// The most rows or columns libvips reads (VIPS_MAX_COORD). Its PNG reader
// refuses more, and anything past PNG's own 2^31 - 1, with warnings only,
// which leave no message to give: the header is checked here first.
constexpr std::uint64_t vipsMostSide = 10000000;
constexpr std::uint64_t pngMostSide = 0x7fffffff;

void pngDimensionsCheck(const FileUnderCheck& file)
{
    const std::string& path = file.path;
    const DeclaredPixels declared = pngDeclaredPixels(file.file, 0);
    const std::string sides = std::to_string(declared.width) + " x " + std::to_string(declared.height) + " pixels";
    if (declared.width > pngMostSide || declared.height > pngMostSide)
        throw HostFailure(path, "corrupt PNG: declares " + sides + "; a PNG has at most " +
                                    std::to_string(pngMostSide) + " rows and columns");
    if (declared.width > vipsMostSide || declared.height > vipsMostSide)
        throw HostFailure(path, "PNG image too large: declares " + sides + ", more than the " +
                                    std::to_string(vipsMostSide) + " rows or columns the PNG reader takes");
}

}  // namespace

bool isImageExtension(const std::string& extension) { return findFormat(extension) != nullptr; }

std::string writableImageExtensions()
{
    std::string list;
    for (const ImageFormat& format : imageFormats())
        if (!format.classes.empty())
            list += (list.empty() ? "." : ", .") + std::string(format.extensions[0]);
    return list;
}

double imageLibraryLoadMilliseconds() { return libraryLoadMilliseconds.load(std::memory_order_relaxed); }

std::vector<std::string> codecLibraryFiles()
{
    std::vector<std::string> files;
    for (const CodecLibrary& codecs : codecLibraries)
        files.push_back(codecs.file);
    return files;
}

namespace {

// The file at `path`, regular, not empty and open once: the checks and the
// codec read it through this descriptor. A file that cannot be opened is
// reported as such, not as a file the decoder did not recognise.
std::uint64_t checkedFileSize(const std::string& path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        throw HostFailure(path, std::strerror(errno));
    if (S_ISDIR(info.st_mode))
        throw HostFailure(path, "is a directory, not a file");
    if (!S_ISREG(info.st_mode))
        throw HostFailure(path, "not a regular file");
    if (info.st_size == 0)
        throw HostFailure(path, "the file is empty");
    return std::uint64_t(info.st_size);
}

void runChecks(const ImageFormat& format, const ReadOnlyFile& file, const std::string& path, std::uint64_t size,
               std::size_t maxDecodedBytes, int page)
{
    if (!file.opened())
        throw HostFailure(path, std::strerror(errno));
    for (const PreDecodeCheck check : format.checks)
        check({file, path, size, maxDecodedBytes, page});
}

// A codec's banded read, with what readImage adds to a whole one: the
// file held open, a JPEG's quality, half samples delivered as single.
class CheckedBandReader final : public BandReader {
public:
    CheckedBandReader(std::unique_ptr<ReadOnlyFile> file, std::unique_ptr<BandReader> codec, const ImageFormat& format)
        : file_(std::move(file)), codec_(std::move(codec)), details_(codec_->details())
    {
        if (format.qualityInFile)
            details_.jpegQuality = estimateJpegQuality(*file_);
        half_ = codec_->image().id == kaHALF_CLASS;
        if (half_)
            details_.halfSamplesIn = &format;
    }

    BandedImage image() const override
    {
        BandedImage image = codec_->image();
        if (half_)
            image.id = kaSINGLE_CLASS;
        return image;
    }
    const ImageDetails& details() const override { return details_; }
    void read(std::size_t rows, void* into) override
    {
        if (!half_)
            return codec_->read(rows, into);
        const ImageShape shape = codec_->image().shape;
        halves_.resize(rows * shape.width * shape.channels);
        codec_->read(rows, halves_.data());
        auto* singles = static_cast<float*>(into);
        for (std::size_t k = 0; k < halves_.size(); ++k)
            singles[k] = singleOfHalf(halves_[k]);
    }

private:
    std::unique_ptr<ReadOnlyFile> file_;
    std::unique_ptr<BandReader> codec_;
    ImageDetails details_;
    bool half_ = false;
    std::vector<std::uint16_t> halves_;
};

// A codec's banded write of single bands stored as half again (see writeImage).
class HalfBandWriter final : public BandWriter {
public:
    HalfBandWriter(std::unique_ptr<BandWriter> codec, const ImageShape& shape) : codec_(std::move(codec)), shape_(shape)
    {}
    void write(std::size_t rows, const void* from) override
    {
        halves_.resize(rows * shape_.width * shape_.channels);
        const auto* singles = static_cast<const float*>(from);
        for (std::size_t k = 0; k < halves_.size(); ++k)
            halves_[k] = halfOfSingle(singles[k]);
        codec_->write(rows, halves_.data());
    }
    void finish() override { codec_->finish(); }

private:
    std::unique_ptr<BandWriter> codec_;
    ImageShape shape_;
    std::vector<std::uint16_t> halves_;
};

// The library that writes the format from `options.source`: the fallback,
// for a source it read, since only it holds what it read (attributes of
// its own beside the pixels); else the format's writer.
ImageLibrary writerFor(const ImageFormat& format, const WriteOptions& options)
{
    const bool readByFallback = options.source != nullptr && options.source->attributes != nullptr;
    return format.fallback != ImageLibrary::none && readByFallback ? format.fallback : format.writer;
}

// The quality a lossy encoder is handed, decided here for every library:
// as given, else a source's own where the format keeps it, else the
// format's default.
WriteOptions resolvedOptions(const ImageFormat& format, const WriteOptions& options)
{
    WriteOptions resolved = options;
    if (!options.qualityGiven) {
        const int sourceQuality = options.source != nullptr ? options.source->jpegQuality : 0;
        if (format.defaultQuality > 0)
            resolved.quality = format.qualityInFile && sourceQuality > 0 ? sourceQuality : format.defaultQuality;
        resolved.qualityGiven = true;
    }
    return resolved;
}

}  // namespace

ArrayPtr readImage(const std::string& path, const std::string& extension, ImageDetails& details,
                   std::size_t maxDecodedBytes, int page)
{
    const ImageFormat& format = formatFor(extension);
    const std::uint64_t size = checkedFileSize(path);
    const ReadOnlyFile file(path);
    runChecks(format, file, path, size, maxDecodedBytes, page);
    if (format.reader == ImageLibrary::host)
        return readPnmFile(file, path, size, maxDecodedBytes, page, details.pnmMaxValue);
    ArrayPtr array =
        codec(format.reader, path).read(path, file.descriptor(), size, format, details, maxDecodedBytes, page);
    if (array == nullptr && format.fallback != ImageLibrary::none)
        array = codec(format.fallback, path).read(path, file.descriptor(), size, format, details, maxDecodedBytes, page);
    if (format.qualityInFile)
        details.jpegQuality = estimateJpegQuality(file);
    // The module maps single but not half: half samples (OpenEXR's usual,
    // TIFF's too) come as single, exactly, and go back as half.
    if (kaGetClassID(array.get()) == kaHALF_CLASS) {
        array = singleArrayOf(array.get());
        details.halfSamplesIn = &format;
    }
    return array;
}

std::unique_ptr<BandReader> openImageBands(const std::string& path, const std::string& extension,
                                           std::size_t maxDecodedBytes, int page)
{
    const ImageFormat& format = formatFor(extension);
    if (format.reader == ImageLibrary::host)
        return nullptr;
    const std::uint64_t size = checkedFileSize(path);
    auto file = std::make_unique<ReadOnlyFile>(path);
    runChecks(format, *file, path, size, maxDecodedBytes, page);
    const ImageCodec& codecs = codec(format.reader, path);
    if (codecs.openBands == nullptr)
        return nullptr;
    std::unique_ptr<BandReader> bands =
        codecs.openBands(path, file->descriptor(), size, format, maxDecodedBytes, page);
    if (bands == nullptr)
        return nullptr;
    return std::make_unique<CheckedBandReader>(std::move(file), std::move(bands), format);
}

void checkImageWritable(const kaArray_tag* array, const std::string& name, const std::string& extension)
{
    const ImageFormat& format = formatFor(extension);
    const std::string prefix =
        std::string("cannot write ") + format.label + ": the array is " + describeArray(array) + "; ";
    if (format.writer == ImageLibrary::none)
        throw HostFailure(name, prefix + format.label + " files are only read; write .tif or .npy");
    if (kaIsComplex(array))
        throw HostFailure(name, prefix + "it is complex, and only .npy holds complex arrays");
    const std::vector<std::size_t> dims = dimensionsOf(array);
    const bool imageShaped = dims.size() <= 3 && dims[0] > 0 && dims[1] > 0 && dims[0] <= 0x7fffffff &&
                             dims[1] <= 0x7fffffff && (dims.size() < 3 || dims[2] > 0);
    const std::size_t channels = dims.size() == 3 ? dims[2] : 1;
    if (!imageShaped || !formatHolds(format, kaGetClassID(array), channels))
        throw HostFailure(name, prefix + holdingText(format) + " (H x W x C); formats that hold it: " +
                                    formatsHolding(kaGetClassID(array), channels, imageShaped));
}

void checkImageWritableFromHeader(const std::string& input, int page, const std::string& name,
                                  const std::string& extension)
{
    const ImageFormat* format = findFormat(extension);
    if (format == nullptr || format->classes.empty())
        return;
    const ImageFormat* from = findFormat(extensionOf(input));
    const DeclaredPixels declared = from != nullptr && from->declaredPixels != nullptr
                                        ? from->declaredPixels(ReadOnlyFile(input), page)
                                        : DeclaredPixels{};
    const bool classFits = declared.id == kaUNKNOWN_CLASS || std::find(format->classes.begin(), format->classes.end(),
                                                                       declared.id) != format->classes.end();
    const bool channelsFit =
        declared.channels.empty() ||
        std::any_of(declared.channels.begin(), declared.channels.end(), [&](std::size_t c) {
            return std::find(format->channels.begin(), format->channels.end(), c) != format->channels.end();
        });
    if (classFits && channelsFit)
        return;
    std::string channels;
    for (std::size_t c : declared.channels)
        channels += (channels.empty() ? "" : " or ") + std::to_string(c);
    const std::string what =
        (declared.id == kaUNKNOWN_CLASS ? std::string() : std::string(findClass(declared.id)->name) + " ") + "pixels" +
        (channels.empty() ? "" : " of " + channels + (channels == "1" ? " channel" : " channels"));
    std::string fits;
    for (const ImageFormat& other : imageFormats())
        if (!other.classes.empty() &&
            (declared.id == kaUNKNOWN_CLASS ||
             std::find(other.classes.begin(), other.classes.end(), declared.id) != other.classes.end()) &&
            (declared.channels.empty() || std::find(other.channels.begin(), other.channels.end(),
                                                    declared.channels.front()) != other.channels.end()))
            fits += "." + std::string(other.extensions[0]) + ", ";
    throw HostFailure(name, std::string("cannot write ") + format->label + ": " + input + " holds " + what + "; " +
                                holdingText(*format) + "; formats that hold it: " + fits + ".npy");
}

void writeImage(const kaArray_tag* array, int descriptor, const std::string& filePath, const std::string& name,
                const std::string& extension, const WriteOptions& options)
{
    // The array was checked against the format with the output's target.
    const ImageFormat& format = formatFor(extension);
    if (format.writer == ImageLibrary::host)
        return writePnmFile(array, descriptor, name, options.source != nullptr ? options.source->pnmMaxValue : 0);
    const WriteOptions resolved = resolvedOptions(format, options);
    const bool backToHalf =
        options.source != nullptr && options.source->halfSamplesIn == &format && kaGetClassID(array) == kaSINGLE_CLASS;
    const ImageCodec& codecs = codec(writerFor(format, options), name);
    if (backToHalf) {
        const ArrayPtr half = halfArrayOf(array);
        codecs.write(half.get(), descriptor, filePath, name, format, resolved);
    } else {
        codecs.write(array, descriptor, filePath, name, format, resolved);
    }
}

bool writtenInBands(const std::string& extension)
{
    const ImageFormat* format = findFormat(extension);
    return format != nullptr && format->writer != ImageLibrary::host && format->writer != ImageLibrary::none &&
           codecLibrary(format->writer).writesBands;
}

std::unique_ptr<BandWriter> createImageBands(const BandedImage& image, int descriptor, const std::string& filePath,
                                             const std::string& name, const std::string& extension,
                                             const WriteOptions& options)
{
    const ImageFormat& format = formatFor(extension);
    if (format.writer == ImageLibrary::host || format.writer == ImageLibrary::none)
        return nullptr;
    const ImageLibrary writer = writerFor(format, options);
    const ImageCodec& codecs = codec(writer, name);
    if (codecs.createBands == nullptr)
        return nullptr;
    if (!codecLibrary(writer).writesBands)
        throw std::logic_error("a codec library writes in bands that the table of libraries says does not");
    const WriteOptions resolved = resolvedOptions(format, options);
    const bool backToHalf =
        options.source != nullptr && options.source->halfSamplesIn == &format && image.id == kaSINGLE_CLASS;
    if (!backToHalf)
        return codecs.createBands(image, descriptor, filePath, name, format, resolved);
    std::unique_ptr<BandWriter> halves =
        codecs.createBands({image.shape, kaHALF_CLASS}, descriptor, filePath, name, format, resolved);
    if (halves == nullptr)
        return nullptr;
    return std::make_unique<HalfBandWriter>(std::move(halves), image.shape);
}

}  // namespace kahost
