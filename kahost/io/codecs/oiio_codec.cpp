// The OpenImageIO codecs proper, built as a library of their own that the
// host loads on the first file of a format it serves (see oiio_codec.h).

#include "io/codecs/oiio_codec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <OpenImageIO/tiffutils.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/host_failure.h"
#include "io/checked_product.h"
#include "io/codecs/codec_text.h"
#include "io/codecs/tiff_carried.h"
#include "io/codecs/tiff_tags.h"
#include "io/image_layout.h"
#include "io/writeback.h"

namespace kahost {

struct ImageAttributes {
    const ImageFormat* format = nullptr;  // the format it came from
    OIIO::ParamValueList values;
    // A TIFF page's fields beside its layout, as the file holds them; null
    // for other files, and for a TIFF whose directory could not be read.
    std::shared_ptr<const TiffDirectory> tiffFields;
};

namespace {

// The library's own threads decode, compress and convert; none are made
// until a file asks for them.
void configureLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // One more than TBB runs on, which follows the cores this process
        // may use: the library compresses and decompresses a band's TIFF
        // strips on them, while TBB's threads wait for the band, and its
        // work comes out one thread short of the setting
        // (docs/performance.md, "Image files").
        const int cores = std::max(1, tbb::this_task_arena::max_concurrency());
        OIIO::attribute("threads", cores + 1);
        // OpenEXR allocates a line buffer per thread as it opens a file, from
        // the header's width, so a few.
        OIIO::attribute("exr_threads", std::min(4, cores));
    });
}

// Debian's OpenImageIO (2.4.7) cannot parse two headers at once: decoding
// an ICC profile, which its TIFF reader does as it opens a file or moves to
// a page, looks the profile's tag, class and platform names up in hash
// tables that the whole process shares, and adds to them every name they
// lack. Two of map's workers opening files with profiles then rewrite the
// same table together (a crash, or memory freed twice). Every call into the
// library that parses a header (an open, a seek to a page) holds this lock;
// pixels are decoded outside it, in parallel as before.
std::mutex& headerParsing()
{
    static std::mutex lock;
    return lock;
}

// The codecs under the library print their own complaints; the host says
// what went wrong itself, naming the file, so theirs are kept off stderr.
// Standard error belongs to the whole process, and map's workers decode
// several files at once: the first guard in sends it to /dev/null and the
// last one out puts it back, so one worker cannot restore another's
// /dev/null. (map reports through a descriptor of its own meanwhile.)
class QuietStandardError {
public:
    QuietStandardError()
    {
#ifndef KAHOST_LIBRARY_STDERR_SHOWN
        std::lock_guard<std::mutex> lock(mutex());
        if (users()++ > 0)
            return;
        std::fflush(stderr);
        saved() = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved() >= 0 && null >= 0)
            ::dup2(null, STDERR_FILENO);
        if (null >= 0)
            ::close(null);
#endif
    }
    ~QuietStandardError()
    {
#ifndef KAHOST_LIBRARY_STDERR_SHOWN
        std::lock_guard<std::mutex> lock(mutex());
        if (--users() > 0)
            return;
        std::fflush(stderr);
        if (saved() >= 0) {
            ::dup2(saved(), STDERR_FILENO);
            ::close(saved());
            saved() = -1;
        }
#endif
    }
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static int& users()
    {
        static int count = 0;
        return count;
    }
    static int& saved()
    {
        static int fd = -1;
        return fd;
    }
};

struct SampleType {
    OIIO::TypeDesc type;
    kaClassID id;
};

const SampleType sampleTypes[] = {
    {OIIO::TypeDesc::UINT8, kaUINT8_CLASS},   {OIIO::TypeDesc::INT8, kaINT8_CLASS},
    {OIIO::TypeDesc::UINT16, kaUINT16_CLASS}, {OIIO::TypeDesc::INT16, kaINT16_CLASS},
    {OIIO::TypeDesc::UINT32, kaUINT32_CLASS}, {OIIO::TypeDesc::INT32, kaINT32_CLASS},
    {OIIO::TypeDesc::UINT64, kaUINT64_CLASS}, {OIIO::TypeDesc::INT64, kaINT64_CLASS},
    {OIIO::TypeDesc::HALF, kaHALF_CLASS},     {OIIO::TypeDesc::FLOAT, kaSINGLE_CLASS},
    {OIIO::TypeDesc::DOUBLE, kaDOUBLE_CLASS},
};

const SampleType* sampleTypeOf(OIIO::TypeDesc type)
{
    for (const SampleType& s : sampleTypes)
        if (s.type == type)
            return &s;
    return nullptr;
}

const SampleType* sampleTypeOf(kaClassID id)
{
    for (const SampleType& s : sampleTypes)
        if (s.id == id)
            return &s;
    return nullptr;
}

std::string libraryError(const std::string& message)
{
    std::string text = message.empty() ? OIIO::geterror() : message;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text.empty() ? "unknown error" : text;
}

// The input file as the readers see it, read at offsets through the
// descriptor the host opened.
class DescriptorInput : public OIIO::Filesystem::IOProxy {
public:
    DescriptorInput(int descriptor, const std::string& path, std::uint64_t size)
        : IOProxy(path, Read), descriptor_(descriptor), size_(size)
    {}

    const char* proxytype() const override { return "descriptor"; }
    size_t read(void* data, size_t size) override
    {
        const size_t done = pread(data, size, m_pos);
        m_pos += int64_t(done);
        return done;
    }
    size_t pread(void* data, size_t size, int64_t offset) override
    {
        size_t done = 0;
        while (done < size) {
            const ssize_t n =
                ::pread(descriptor_, static_cast<char*>(data) + done, size - done, offset + int64_t(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += size_t(n);
        }
        return done;
    }
    size_t size() const override { return size_t(size_); }

private:
    int descriptor_;
    std::uint64_t size_;
};

// Refuses, from the header alone, an image too large to decode or larger
// than its file could hold.
void checkDeclaredSize(const OIIO::ImageSpec& spec, const ImageFormat& format, std::uint64_t fileSize,
                       std::size_t maxDecodedBytes, const std::string& path)
{
    const std::string declared =
        std::to_string(spec.width) + " x " + std::to_string(spec.height) + " x " + std::to_string(spec.nchannels);
    const std::uint64_t decoded = checkedProduct({std::uint64_t(spec.width), std::uint64_t(spec.height),
                                                  std::uint64_t(spec.nchannels), std::uint64_t(spec.format.size())});
    const std::uint64_t bits = std::uint64_t(spec.get_int_attribute("oiio:BitsPerSample", int(spec.format.size() * 8)));
    const std::uint64_t nativeBytes =
        checkedProduct({std::uint64_t(spec.width), std::uint64_t(spec.height), std::uint64_t(spec.nchannels), bits}) /
        8;
    const std::string compression = spec.get_string_attribute("compression", "none");
    checkDecodable(format, path, declared, decoded, nativeBytes, fileSize, maxDecodedBytes, compression);
    // The library reads a strip into a buffer of as many rows as the strip
    // declares, even past the image's last row (writers commonly declare a
    // few rows more than a small image has, so only the loosest bound holds).
    const std::uint64_t stripRows = std::uint64_t(std::max(0, spec.get_int_attribute("tiff:RowsPerStrip", 0)));
    if (spec.tile_width == 0 && stripRows > std::uint64_t(spec.height)) {
        const std::uint64_t stripBytes =
            checkedProduct({stripRows, std::uint64_t(spec.width), std::uint64_t(spec.nchannels), bits}) / 8;
        if (stripBytes == 0 || stripBytes > maxDecodedBytes || stripBytes > fileSize * 4096 + (std::uint64_t(64) << 10))
            throw HostFailure(path, std::string("corrupt ") + format.label + ": declares strips of " +
                                        std::to_string(stripRows) + " rows, more than its " + std::to_string(fileSize) +
                                        " bytes can hold");
    }
    // A tile width past 2^31 comes in negative, and a missing tile length
    // as 0; the library's reading divides by them.
    if ((spec.tile_width != 0 || spec.tile_height != 0) &&
        (spec.tile_width <= 0 || spec.tile_height <= 0 || spec.tile_depth <= 0))
        throw HostFailure(path, std::string("corrupt ") + format.label + ": declares tiles of " +
                                    std::to_string(spec.tile_width) + " x " + std::to_string(spec.tile_height) +
                                    " pixels");
    // A tile is decoded whole, however little of it lies inside the image.
    if (spec.tile_width > 0) {
        const std::uint64_t tileBytes =
            checkedProduct({std::uint64_t(spec.tile_width), std::uint64_t(std::max(1, spec.tile_height)),
                            std::uint64_t(std::max(1, spec.tile_depth)), std::uint64_t(spec.nchannels), bits}) /
            8;
        if (tileBytes == 0 || tileBytes > maxDecodedBytes ||
            tileBytes > mostDecodedBytes(format, fileSize, compression))
            throw HostFailure(path, std::string("corrupt ") + format.label + ": declares tiles of " +
                                        std::to_string(spec.tile_width) + " x " + std::to_string(spec.tile_height) +
                                        " pixels, more than its " + std::to_string(fileSize) + " bytes can hold");
    }
}

// The strip height of the TIFFs written here.
constexpr int writtenStripRows = 16;

// The rows of a band of `rows` cut down to whole strips (or rows of tiles)
// of `stripRows`, where at least one fits; never more than `rows`.
std::size_t wholeStrips(std::size_t rows, int stripRows)
{
    return stripRows > 0 && std::size_t(stripRows) <= rows ? rows / std::size_t(stripRows) * std::size_t(stripRows)
                                                           : rows;
}

// The TIFF writer's settings: uncompressed unless the source was
// compressed; bands of whole strips, which let the writer compress a band's
// strips in parallel (docs/performance.md, "Image files"); half samples kept
// half, not widened to float.
void settleTiff(OIIO::ImageSpec& spec);

// What this library does differently for some of the formats it serves.
struct FormatHandling {
    const char* key;  // ImageFormat::key
    // The fields beside the layout are read from the file and put back
    // after writing here (tiff_tags.h): the library converts some and drops
    // others. The writer is then handed the file's name, not the
    // descriptor, as it must read back what it wrote; an associated alpha
    // stays associated; what the other library read goes in as fields.
    bool fieldsKeptHere;
    void (*settle)(OIIO::ImageSpec& spec);  // the writer's settings, if any
};

const FormatHandling formatHandlings[] = {{"tiff", true, settleTiff}};
const FormatHandling plainHandling = {"", false, nullptr};

const FormatHandling& handlingOf(const ImageFormat& format)
{
    for (const FormatHandling& handling : formatHandlings)
        if (std::strcmp(handling.key, format.key) == 0)
            return handling;
    return plainHandling;
}

// Moves the open input to page `page` (its subimage), whose header `spec`
// receives. A file of fewer pages is refused, saying how many it has: the
// count is found by halving the gap between the last page known to exist and
// the first known not to, so a large `page` costs a few seeks only.
void seekPage(OIIO::ImageInput& input, int page, OIIO::ImageSpec& spec, const ImageFormat& format,
              const std::string& path)
{
    if (page == 0)
        return;
    if (input.seek_subimage(page, 0)) {
        spec = input.spec();
        return;
    }
    input.geterror();  // a seek past the last page is not the file's fault
    int present = 0, missing = page;
    while (missing - present > 1) {
        const int middle = present + (missing - present) / 2;
        (input.seek_subimage(middle, 0) ? present : missing) = middle;
        input.geterror();
    }
    throw HostFailure(path, "no page " + std::to_string(page) + ": the " + format.label + " has " +
                                std::to_string(missing) + (missing == 1 ? " page" : " pages, numbered from 0"));
}

// Attributes that describe how the source file was laid out or coded rather
// than the picture; the writer decides those afresh.
bool isLayoutAttribute(const std::string& name)
{
    static const char* const names[] = {"compression",
                                        "Compression",
                                        "planarconfig",
                                        "oiio:BitsPerSample",
                                        "oiio:UnassociatedAlpha",
                                        "tiff:PhotometricInterpretation",
                                        "tiff:RowsPerStrip",
                                        "tiff:Compression",
                                        "tiff:PlanarConfiguration",
                                        "oiio:subimages",
                                        "jpeg:subsampling",
                                        "png:compressionLevel",
                                        "CompressionQuality",
                                        "Exif:PixelXDimension",
                                        "Exif:PixelYDimension",
                                        "openexr:chunkCount",
                                        "openexr:lineOrder",
                                        "oiio:ColorSpace",
                                        "oiio:Gamma",
                                        "oiio:ioproxy"};
    for (const char* n : names)
        if (name == n)
            return true;
    return startsWith(name, "raw:") || startsWith(name, "bmp:") ||
           // Fields the reader decodes from the ICC profile, which is kept
           // whole; PNG would write each as a text chunk.
           startsWith(name, "ICCProfile:");
}

// tifffile's description of the array it wrote ({"shape": [3, H, W]} for
// separate planes): the layout written here is another, and tifffile would
// read the new file by the old shape.
bool isTifffileShape(const OIIO::ParamValue& value)
{
    return value.name() == "ImageDescription" && value.type() == OIIO::TypeDesc::STRING &&
           startsWith(value.get_string(), "{\"shape\":");
}

// What the file carries that the other codec library writes: its ICC
// profile, its EXIF tags as one block, and its resolution. The resolution
// tags go as the resolution alone, so that a file without EXIF gets none.
std::shared_ptr<const CarriedAttributes> carriedOf(const OIIO::ImageSpec& spec)
{
    auto carried = std::make_shared<CarriedAttributes>();
    if (const OIIO::ParamValue* icc = spec.find_attribute("ICCProfile");
        icc != nullptr && icc->type().basetype == OIIO::TypeDesc::UINT8)
        carried->icc.assign(static_cast<const char*>(icc->data()), icc->datasize());
    OIIO::ImageSpec tags;
    for (const OIIO::ParamValue& value : spec.extra_attribs) {
        const std::string name = value.name().string();
        if (!isLayoutAttribute(name) && !isTifffileShape(value) && name != "ICCProfile" && name != "XResolution" &&
            name != "YResolution" && name != "ResolutionUnit")
            tags.attribute(value.name(), value.type(), value.data());
    }
    std::vector<char> block;
    OIIO::encode_exif(tags, block, OIIO::endian::little);
    // A block of no tag the readers know is no EXIF.
    OIIO::ImageSpec decoded;
    if (OIIO::decode_exif(OIIO::string_view(block.data(), block.size()), decoded) && !decoded.extra_attribs.empty())
        carried->exif.assign(block.data(), block.size());
    // A BMP's resolution comes in metres.
    const std::string unit = spec.get_string_attribute("ResolutionUnit", "in");
    using Unit = ImageResolution::Unit;
    const bool known = unit == "in" || unit == "inch" || unit == "cm" || unit == "m" || unit == "none";
    // The BMP reader gives whole numbers, which the library's float getters
    // read as 0.
    const auto number = [&](const char* name) {
        const OIIO::ParamValue* value = spec.find_attribute(name);
        if (value == nullptr)
            return 0.0;
        return value->type().is_floating_point() ? double(value->get_float(0)) : double(value->get_int(0));
    };
    const double x = number("XResolution"), y = number("YResolution");
    if (known && x > 0 && y > 0 && !(unit == "none" && x == y)) {  // square pixels alone say nothing
        carried->resolution.stated = true;
        carried->resolution.unit = unit == "cm"     ? Unit::centimetre
                                   : unit == "m"    ? Unit::metre
                                   : unit == "none" ? Unit::none
                                                    : Unit::inch;
        carried->resolution.x = x;
        carried->resolution.y = y;
    }
    return carried;
}

ArrayPtr readEncoded(const std::string& path, int descriptor, std::uint64_t fileSize, const ImageFormat& format,
                     ImageDetails& details, std::size_t maxDecodedBytes, int page)
{
    configureLibrary();
    const QuietStandardError quiet;
    // The reader outlives neither the proxy nor the descriptor.
    DescriptorInput file(descriptor, path, fileSize);
    std::unique_ptr<OIIO::ImageInput> input = OIIO::ImageInput::create(format.key);
    if (!input)
        throw HostFailure(path, std::string("cannot read ") + format.label + ": " + libraryError(""));
    OIIO::ImageSpec config;
    // Pixels as the file stores them: alpha not multiplied in.
    config.attribute("oiio:UnassociatedAlpha", 1);
    // The file the host opened, where the reader takes a proxy; the camera
    // raw reader opens the file by its name.
    OIIO::Filesystem::IOProxy* proxy = &file;
    if (input->supports("ioproxy"))
        config.attribute("oiio:ioproxy", OIIO::TypeDesc::PTR, &proxy);
    OIIO::ImageSpec spec;
    {
        const std::lock_guard<std::mutex> parsing(headerParsing());
        if (!input->open(path, spec, config))
            throw HostFailure(path, withArticle(format.label) + " file, or a corrupt " + format.label + ": " +
                                        libraryError(input->geterror()));
        // Every check below is of the page asked for, before any of its pixels is read.
        seekPage(*input, page, spec, format, path);
    }
    if (spec.deep || spec.depth != 1)
        throw HostFailure(path, std::string("unsupported ") + format.label + ": deep or volume images are not read");
    if (spec.width <= 0 || spec.height <= 0 || spec.nchannels <= 0)
        throw HostFailure(path, std::string("corrupt ") + format.label +
                                    ": declares no pixels, or more rows or columns than " + std::to_string(0x7fffffff));
    const SampleType* sample = sampleTypeOf(spec.format);
    if (sample == nullptr)
        throw HostFailure(path, std::string("unsupported ") + format.label + " samples: " + spec.format.c_str());
    checkDeclaredSize(spec, format, fileSize, maxDecodedBytes, path);

    const ImageShape shape{std::size_t(spec.height), std::size_t(spec.width), std::size_t(spec.nchannels)};
    ArrayPtr array = createArrayFor(path, sample->id, hostDimensions(shape));
    auto* host = static_cast<unsigned char*>(kaGetData(array.get()));
    const std::size_t sampleSize = spec.format.size();
    // A tiled file is read by whole rows of tiles, and a striped TIFF by
    // whole strips where they fit a band: the library decompresses the
    // strips of one read in parallel only when the read starts and ends on
    // strip boundaries (docs/performance.md, "Image files").
    // (Tiles have a positive height here: checkDeclaredSize refused the rest.)
    const std::size_t most = bandRows(shape, sampleSize);
    const std::size_t rows = spec.tile_width > 0
                                 ? std::max(std::size_t(spec.tile_height), wholeStrips(most, spec.tile_height))
                                 : wholeStrips(most, spec.get_int_attribute("tiff:RowsPerStrip", 0));
    std::vector<unsigned char> band(rows * shape.width * shape.channels * sampleSize);
    for (std::size_t y = 0; y < shape.height; y += rows) {
        const std::size_t count = std::min(rows, shape.height - y);
        const int first = spec.y + int(y), end = first + int(count);
        bool read = false;
        try {
            read = spec.tile_width > 0 ? input->read_tiles(page, 0, spec.x, spec.x + spec.width, first, end, spec.z,
                                                           spec.z + 1, 0, spec.nchannels, spec.format, band.data())
                                       : input->read_scanlines(page, 0, first, end, spec.z, 0, spec.nchannels,
                                                               spec.format, band.data());
        } catch (const std::bad_alloc&) {
            throw HostFailure(path, std::string("out of memory decoding the ") + format.label +
                                        ": the file asks for more than can be had");
        }
        // The readers report some damage only as a message, and hand over
        // the pixels they could not decode as 0 or gray: a message is a
        // failure as much as a failed read.
        const std::string complaint = input->geterror();
        if (!read || !complaint.empty())
            throw HostFailure(
                path, std::string("corrupt ") + format.label + " (damaged or truncated): " + libraryError(complaint));
        scatterBand(band.data(), shape, y, count, sampleSize, host);
    }
    input->close();

    details.alphaChannels =
        spec.alpha_channel >= 0 && spec.alpha_channel == spec.nchannels - 1 && spec.nchannels > 1 ? 1 : 0;
    auto attributes = std::make_shared<ImageAttributes>();
    attributes->format = &format;
    attributes->values = spec.extra_attribs;
    if (handlingOf(format).fieldsKeptHere)
        attributes->tiffFields = tiffFieldsOf(descriptor, fileSize, page);
    details.carried = attributes->tiffFields ? carriedOf(*attributes->tiffFields) : carriedOf(spec);
    details.attributes = std::move(attributes);
    return array;
}

// Pixels per inch of a resolution in a unit; 0 for an aspect ratio only.
double perInch(const ImageResolution& resolution, double value)
{
    using Unit = ImageResolution::Unit;
    return resolution.unit == Unit::inch         ? value
           : resolution.unit == Unit::centimetre ? value * 2.54
           : resolution.unit == Unit::metre      ? value * 0.0254
                                                 : 0;
}

// What the other codec library read, for the formats other than TIFF that
// this library writes: its EXIF, ICC profile and resolution.
void carryOver(const CarriedAttributes& carried, OIIO::ImageSpec& spec)
{
    if (!carried.exif.empty()) {
        OIIO::ImageSpec exif;
        OIIO::decode_exif(OIIO::string_view(carried.exif), exif);
        for (const OIIO::ParamValue& value : exif.extra_attribs)
            spec.attribute(value.name(), value.type(), value.data());
    }
    if (!carried.icc.empty())
        spec.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, int(carried.icc.size())),
                       carried.icc.data());
    const double x = perInch(carried.resolution, carried.resolution.x),
                 y = perInch(carried.resolution, carried.resolution.y);
    if (carried.resolution.stated && x > 0 && y > 0) {
        spec.attribute("XResolution", float(x));
        spec.attribute("YResolution", float(y));
        spec.attribute("ResolutionUnit", "inch");
    }
}

// Unsigned 16-bit numbers, as the readers hand over EXIF's SHORT fields
// (ColorSpace, ExposureProgram, ...), as ints: the TIFF writer writes the
// EXIF directory's fields from signed numbers only, and leaves the rest out.
void shortsAsInts(OIIO::ImageSpec& spec)
{
    for (OIIO::ParamValue& value : spec.extra_attribs)
        if (value.type() == OIIO::TypeDesc::UINT16 && value.nvalues() == 1)
            value = OIIO::ParamValue(value.name(), int(*static_cast<const std::uint16_t*>(value.data())));
}

void settleTiff(OIIO::ImageSpec& spec)
{
    if (!spec.find_attribute("compression"))
        spec.attribute("compression", "none");
    spec.attribute("tiff:RowsPerStrip", writtenStripRows);
    shortsAsInts(spec);
    if (spec.format == OIIO::TypeDesc::HALF)
        spec.attribute("tiff:half", 1);  // else widened to float
}

OIIO::ImageSpec specFor(const kaArray_tag* array, const ImageFormat& format, const WriteOptions& options)
{
    const FormatHandling& handling = handlingOf(format);
    const std::vector<std::size_t> dims = dimensionsOf(array);
    const int channels = int(dims.size() == 3 ? dims[2] : 1);
    OIIO::ImageSpec spec{int(dims[1]), int(dims[0]), channels, sampleTypeOf(kaGetClassID(array))->type};
    const ImageAttributes* source = options.source ? options.source->attributes.get() : nullptr;
    if (source != nullptr) {
        const bool sameFormat = source->format == &format;
        for (const OIIO::ParamValue& value : source->values)
            if ((!isLayoutAttribute(value.name().string()) && !isTifffileShape(value)) ||
                (sameFormat && value.name() == "compression"))
                spec.attribute(value.name(), value.type(), value.data());
        // The reader's colour space is its guess, and the JPEG writer turns
        // it into EXIF's ColorSpace: where the file says its own, that wins.
        if (sameFormat)
            for (const char* kept : {"oiio:ColorSpace", "oiio:Gamma"})
                if (const OIIO::ParamValue* value = source->values.find_pv(kept))
                    if (std::strcmp(kept, "oiio:Gamma") == 0 || !source->values.find_pv("Exif:ColorSpace"))
                        spec.attribute(value->name(), value->type(), value->data());
    } else if (options.source != nullptr && options.source->carried && !handling.fieldsKeptHere) {
        // A TIFF gets them as its source held them (tiffFieldsFor).
        carryOver(*options.source->carried, spec);
    }
    if (channels == 2 || channels == 4) {
        spec.alpha_channel = channels - 1;
        // A TIFF's alpha stays associated (colours multiplied by it) if it
        // was: the pixels are written as they were read.
        const bool associated = source != nullptr && source->format == &format && handling.fieldsKeptHere &&
                                !source->values.find_pv("tiff:UnassociatedAlpha");
        spec.attribute("oiio:UnassociatedAlpha", associated ? 0 : 1);
    }
    if (handling.settle != nullptr)
        handling.settle(spec);
    return spec;
}

// What a TIFF written here holds beside its layout: a TIFF source's own
// fields; what the other library read, as the file held it (the main, Exif
// and GPS directories of its EXIF block, its profile, XMP and resolution);
// for other sources, the fields the writer made of their attributes, less
// those it makes up itself (an orientation, the time of writing, its name,
// 72 dpi) when the source had none.
TiffDirectory tiffFieldsFor(const WriteOptions& options, int descriptor)
{
    const ImageDetails* source = options.source;
    const ImageAttributes* attributes = source != nullptr ? source->attributes.get() : nullptr;
    if (attributes != nullptr && attributes->tiffFields)
        return *attributes->tiffFields;
    if (attributes == nullptr && source != nullptr && source->carried)
        return tiffFieldsOfCarried(*source->carried);
    TiffDirectory fields;
    struct stat info;
    if (::fstat(descriptor, &info) != 0 ||
        !readTiffDirectory(descriptorTiffReader(descriptor), std::uint64_t(info.st_size), 0, fields))
        fields.fields.clear();
    const auto had = [&](const char* name) {
        return attributes != nullptr && attributes->values.find_pv(name) != nullptr;
    };
    const std::pair<std::uint16_t, const char*> madeUp[] = {{274, "Orientation"},
                                                            {305, "Software"},
                                                            {306, "DateTime"},
                                                            {xResolutionTag, "XResolution"},
                                                            {yResolutionTag, "YResolution"},
                                                            {resolutionUnitTag, "XResolution"}};
    for (const auto& [tag, name] : madeUp)
        if (!had(name))
            fields.remove(tag);
    return fields;
}

// The output file as the writers see it: every write goes to the open
// descriptor, and the first failure is kept, since not every writer
// checks what its writes return.
class DescriptorOutput : public OIIO::Filesystem::IOProxy {
public:
    DescriptorOutput(int descriptor, const std::string& path) : IOProxy(path, Write), descriptor_(descriptor), writeback_(descriptor, Writeback::largeFileStretch) {}

    const char* proxytype() const override { return "descriptor"; }
    size_t write(const void* data, size_t size) override
    {
        const size_t done = pwrite(data, size, m_pos);
        m_pos += int64_t(done);
        return done;
    }
    size_t pwrite(const void* data, size_t size, int64_t offset) override
    {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(descriptor_, static_cast<const char*>(data) + done, size - done, offset + done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (failure_ == 0)
                    failure_ = n < 0 ? errno : ENOSPC;
                break;
            }
            done += size_t(n);
        }
        writeback_.written(std::uint64_t(offset), done);
        return done;
    }
    size_t read(void* data, size_t size) override
    {
        const size_t done = pread(data, size, m_pos);
        m_pos += int64_t(done);
        return done;
    }
    size_t pread(void* data, size_t size, int64_t offset) override
    {
        const ssize_t n = ::pread(descriptor_, data, size, offset);
        return n < 0 ? 0 : size_t(n);
    }
    size_t size() const override
    {
        struct stat info;
        return ::fstat(descriptor_, &info) == 0 ? size_t(info.st_size) : 0;
    }

    // The errno of the first write that failed, or 0.
    int failure() const { return failure_; }

private:
    int descriptor_;
    int failure_ = 0;
    Writeback writeback_;
};

// A writer that opens the file by its name reports no failure of the writes
// it makes as it closes the file (its directories, for a TIFF): the file is
// opened again, and its header must declare the image that was written.
void checkReadsBack(const std::string& filePath, const OIIO::ImageSpec& written, const ImageFormat& format,
                    const std::string& name)
{
    std::unique_ptr<OIIO::ImageInput> input = OIIO::ImageInput::create(format.key);
    OIIO::ImageSpec spec;
    std::unique_lock<std::mutex> parsing(headerParsing());
    const bool opened = input && input->open(filePath, spec);
    parsing.unlock();
    const std::string reason = input ? input->geterror() : OIIO::geterror();
    if (!opened || spec.width != written.width || spec.height != written.height ||
        spec.nchannels != written.nchannels || spec.format != written.format)
        throw HostFailure(name, std::string("cannot write ") + format.label + ": the file written does not read back" +
                                    (reason.empty() ? "" : ": " + libraryError(reason)));
    input->close();
}

void writeEncoded(const kaArray_tag* array, int descriptor, const std::string& filePath, const std::string& name,
                  const ImageFormat& format, const WriteOptions& options)
{
    configureLibrary();
    const std::vector<std::size_t> dims = dimensionsOf(array);
    const ImageShape shape{dims[0], dims[1], dims.size() == 3 ? dims[2] : 1};
    const OIIO::ImageSpec spec = specFor(array, format, options);
    const QuietStandardError quiet;
    // Writers that take a proxy write through the descriptor, where a failed
    // write is seen; the others open the file by its name. The proxy
    // outlives the writer, which may still write as it is destroyed.
    // The TIFF writer opens the file by its name even so: through a proxy it
    // cannot read back what it wrote, and it must, to go back to the image's
    // directory and point it at the EXIF directory written after it; the
    // file it leaves then has an image directory without the image's tags.
    DescriptorOutput file(descriptor, filePath);
    const bool throughProxy = !handlingOf(format).fieldsKeptHere;
    std::unique_ptr<OIIO::ImageOutput> output = OIIO::ImageOutput::create(format.key);
    if (!output)
        throw HostFailure(name, std::string("cannot write ") + format.label + ": " + libraryError(""));
    const std::string failure = std::string("cannot write ") + format.label + ": ";
    if (throughProxy && output->supports("ioproxy"))
        output->set_ioproxy(&file);
    if (!output->open(filePath, spec))
        throw HostFailure(name, failure + libraryError(output->geterror()));
    const auto* host = static_cast<const unsigned char*>(kaGetData(array));
    const std::size_t sampleSize = spec.format.size();
    const std::size_t rows = wholeStrips(bandRows(shape, sampleSize), writtenStripRows);
    std::vector<unsigned char> band(rows * shape.width * shape.channels * sampleSize);
    for (std::size_t y = 0; y < shape.height; y += rows) {
        const std::size_t count = std::min(rows, shape.height - y);
        gatherBand(host, shape, y, count, sampleSize, band.data());
        if (!output->write_scanlines(int(y), int(y + count), 0, spec.format, band.data()))
            throw HostFailure(name, failure + libraryError(output->geterror()));
    }
    if (!output->close())
        throw HostFailure(name, failure + libraryError(output->geterror()));
    if (file.failure() != 0)
        throw HostFailure(name, failure + std::strerror(file.failure()));
    // The writer converts EXIF's rationals to floats, leaves out the tags it
    // does not know and the GPS directory, and adds an orientation and the
    // time of writing: the file's fields beside its layout are put back as
    // the source held them.
    errno = 0;
    if (handlingOf(format).fieldsKeptHere && !replaceTiffMetadata(descriptor, tiffFieldsFor(options, descriptor)))
        throw HostFailure(name,
                          failure + "its fields could not be written: " + std::strerror(errno != 0 ? errno : EIO));
    if (!throughProxy)
        checkReadsBack(filePath, spec, format, name);
}

}  // namespace

const ImageCodec oiioCodec = {readEncoded, writeEncoded, nullptr, nullptr};

}  // namespace kahost

extern "C" __attribute__((visibility("default"))) const kahost::ImageCodec* kahostOiioCodec()
{
    return &kahost::oiioCodec;
}
