// The libvips codecs proper, built as a library of their own that the host
// loads on the first file of a format it serves (see vips_codec.h).

#include "io/codecs/vips_codec.h"

#include "common/printable_text.h"

#include <unistd.h>

#include <tbb/task_arena.h>
#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "common/host_failure.h"
#include "io/checked_product.h"
#include "io/codecs/codec_text.h"
#include "io/codecs/png_writer.h"
#include "io/codecs/vips_exif_block.h"
#include "io/codecs/webp_writer.h"
#include "io/image_layout.h"
#include "io/writeback.h"

namespace kahost {

// What a file read here holds besides its pixels, as libvips names it:
// written back as it came, for an output this library writes.
struct VipsAttributes {
    std::string format;  // the key of the format it came from (ImageFormat::key)
    std::vector<std::pair<std::string, GValue>> fields;
    // A JPEG's chroma subsampling ("4:2:0", "4:4:4"), or empty.
    std::string chromaSubsampling;

    VipsAttributes() = default;
    VipsAttributes(const VipsAttributes&) = delete;
    VipsAttributes& operator=(const VipsAttributes&) = delete;
    ~VipsAttributes()
    {
        for (auto& field : fields)
            g_value_unset(&field.second);
    }
};

namespace {

// How each format is loaded and saved.
struct VipsFormat {
    const char* key;     // ImageFormat::key
    const char* loader;  // from a source
    const char* saver;   // to a target
    bool paged;          // the loader takes a page
    // The first words of the messages its codecs give.
    const char* messagePrefixes[3];
    // Calls the saver with the format's own settings.
    int (*save)(const char* saver, VipsImage* image, VipsTarget* target, const WriteOptions& options);
    // The encoded file with its source's EXIF block and resolution (see
    // vips_exif_block.h).
    std::string (*withCarried)(const std::string& encoded, const std::string& exif, const ImageResolution& resolution);
    // The resolution the file states in its own format; null for none.
    ImageResolution (*statedResolution)(const ReadOnlyFile& file, const std::string& exif);
    // Whether the first bytes of an encoded file hold all that withCarried
    // changes, the rest then written as it comes; null where withCarried
    // needs the whole file.
    bool (*headerComplete)(const std::string& first);
    // A banded read asks libvips for slices of about this many bytes of a
    // band, 0 for the whole band at once (see VipsBandReader).
    std::size_t readSliceBytes;
};

// Whether a JPEG's first bytes hold its header segments up to the scan,
// or show a structure that withCarried leaves as it is.
bool jpegHeaderComplete(const std::string& first)
{
    if (first.size() < 4)
        return false;
    if (first.compare(0, 2, "\xff\xd8") != 0)
        return true;
    for (std::size_t at = 2;;) {
        if (at + 4 > first.size())
            return false;
        if (std::uint8_t(first[at]) != 0xff || std::uint8_t(first[at + 1]) == 0xda)
            return true;
        at += 2 + (std::size_t(std::uint8_t(first[at + 2])) << 8 | std::uint8_t(first[at + 3]));
    }
}

int saveJpeg(const char* saver, VipsImage* image, VipsTarget* target, const WriteOptions& options)
{
    // A JPEG's chroma is subsampled as its source JPEG's was; the library
    // otherwise subsamples below quality 90 only.
    const VipsAttributes* source = options.source != nullptr ? options.source->vipsAttributes.get() : nullptr;
    const std::string subsampling = source != nullptr ? source->chromaSubsampling : "";
    const VipsForeignSubsample mode = subsampling.empty()      ? VIPS_FOREIGN_SUBSAMPLE_AUTO
                                      : subsampling == "4:4:4" ? VIPS_FOREIGN_SUBSAMPLE_OFF
                                                               : VIPS_FOREIGN_SUBSAMPLE_ON;
    return vips_call(saver, image, target, "Q", options.quality, "subsample_mode", mode, nullptr);
}

// PNG's pixels are filtered with "sub" only (png_writer.h): far faster than
// trying every filter, about as small on grainy images; and deflated at
// zlib's level 2 in place of its default 6, whose lazy matching took 7
// times as long on filtered photographs.
constexpr int pngLevel = 2;

int savePng(const char* saver, VipsImage* image, VipsTarget* target, const WriteOptions&)
{
    // The header and metadata of a file whose pixels png_writer.h puts in.
    return vips_call(saver, image, target, "compression", pngLevel, "filter", VIPS_FOREIGN_PNG_FILTER_SUB, nullptr);
}

// Only a one-pixel file of the output's metadata is saved so (see
// onePixelLayout): the picture is encoded by webp_writer.h, which sets
// libwebp as this saver sets it for these arguments (libvips 8.14: the
// default preset at Q, effort 4, alpha quality 100). The two change together.
int saveWebp(const char* saver, VipsImage* image, VipsTarget* target, const WriteOptions& options)
{
    return vips_call(saver, image, target, "Q", options.quality, nullptr);
}

const VipsFormat vipsFormats[] = {
    {"jpeg",
     "jpegload_source",
     "jpegsave_target",
     false,
     {"VipsJpeg", "jpeg", nullptr},
     saveJpeg,
     jpegWithCarried,
     jpegStatedResolution,
     jpegHeaderComplete,
     0},
    {"png",
     "pngload_source",
     "pngsave_target",
     false,
     {"vipspng", "png", nullptr},
     savePng,
     pngWithCarried,
     pngStatedResolution,
     nullptr,
     std::size_t(1) << 20},
    {"webp",
     "webpload_source",
     "webpsave_target",
     true,
     {"webp", nullptr, nullptr},
     saveWebp,
     webpWithCarried,
     nullptr,
     nullptr,
     0},
};

const VipsFormat* vipsFormatOf(const char* key)
{
    for (const VipsFormat& f : vipsFormats)
        if (std::strcmp(f.key, key) == 0)
            return &f;
    return nullptr;
}

const VipsFormat* vipsFormatOf(const ImageFormat& format) { return vipsFormatOf(format.key); }

// The format whose codecs gave the message, or null for a general one.
const VipsFormat* messageFormat(const std::string& line)
{
    for (const VipsFormat& f : vipsFormats)
        for (const char* prefix : f.messagePrefixes)
            if (prefix != nullptr && line.rfind(prefix, 0) == 0)
                return &f;
    return nullptr;
}

// libvips's pending error messages, on one printable line (cleared), or
// "unknown error" when there are none. Its message buffer is one for the
// process, and map's workers decode several files at once: the messages of
// another format's codecs are put back for the worker they belong to.
// (Two files of the same format failing at once may still trade messages;
// the message's file and what failed are the host's own.)
std::string takeVipsError(const VipsFormat* format = nullptr)
{
    char* buffer = vips_error_buffer_copy();
    const std::string all = buffer != nullptr ? buffer : "";
    g_free(buffer);
    std::string text;
    std::vector<std::string> others;
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find('\n', at);
        end = end == std::string::npos ? all.size() : end;
        const std::string line = all.substr(at, end - at);
        at = end + 1;
        if (line.empty())
            continue;
        const VipsFormat* from = messageFormat(line);
        if (format != nullptr && from != nullptr && from != format)
            others.push_back(line);
        else
            text += (text.empty() ? "" : "; ") + line;
    }
    for (const std::string& line : others) {  // "domain: message", as it was given
        const std::size_t colon = line.find(": ");
        vips_error(line.substr(0, colon).c_str(), "%s", colon == std::string::npos ? "" : line.c_str() + colon + 2);
    }
    return text.empty() ? "unknown error" : printableText(text);
}

#ifndef KAHOST_LIBRARY_STDERR_SHOWN
void ignoreMessage(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}
#endif

// Started once for the process. Its messages stay off the terminal: the
// host says what went wrong itself, naming the file.
void startLibrary(const std::string& name)
{
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
#ifndef KAHOST_LIBRARY_STDERR_SHOWN
        g_log_set_handler("VIPS", GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                          ignoreMessage, nullptr);
#endif
        // libvips loads its optional modules (HEIF, JPEG XL, PDF, ImageMagick
        // and OpenSlide, with their own trees of libraries) from under its
        // home folder as it starts; none serves a format read here, and
        // pointing the home elsewhere keeps them out (7 MB of the 37 MB that
        // a call on a one-pixel PNG takes). The environment is changed only
        // while it starts, once, before this library serves any file.
        const bool homeGiven = std::getenv("VIPSHOME") != nullptr;
        if (!homeGiven)
            ::setenv("VIPSHOME", "/dev/null", 0);
        const int status = vips_init("kahost");
        if (!homeGiven)
            ::unsetenv("VIPSHOME");
        if (status != 0)
            return;
        // Its worker threads end with the process's other exit work rather
        // than being caught mid-wait by what runs after it (LeakSanitizer's
        // exit-time scan faulted on them).
        std::atexit(vips_shutdown);
        // Every file is read once; a cache would only keep closed files'
        // images in memory.
        vips_cache_set_max(0);
        vips_cache_set_max_files(0);
        // Its threads run the savers' pipelines (compressing strips while the
        // next rows are made), on the cores the caller may use (a file's
        // share of them where kahost map runs several files at once).
        vips_concurrency_set(std::max(1, tbb::this_task_arena::max_concurrency()));
        started = true;
    });
    if (!started)
        throw HostFailure(name, "cannot start libvips: " + takeVipsError());
}

// One reference to a libvips object (an image, a region, a target), dropped
// when it goes out of scope; null where the call that made it failed.
template <typename T>
struct ObjectReference {
    T* object;
    explicit ObjectReference(T* o) : object(o) {}
    ObjectReference(const ObjectReference&) = delete;
    ObjectReference& operator=(const ObjectReference&) = delete;
    ~ObjectReference()
    {
        if (object != nullptr)
            g_object_unref(object);
    }
};

struct SampleFormat {
    VipsBandFormat format;
    kaClassID id;
};

const SampleFormat sampleFormats[] = {
    {VIPS_FORMAT_UCHAR, kaUINT8_CLASS},  {VIPS_FORMAT_CHAR, kaINT8_CLASS},     {VIPS_FORMAT_USHORT, kaUINT16_CLASS},
    {VIPS_FORMAT_SHORT, kaINT16_CLASS},  {VIPS_FORMAT_UINT, kaUINT32_CLASS},   {VIPS_FORMAT_INT, kaINT32_CLASS},
    {VIPS_FORMAT_FLOAT, kaSINGLE_CLASS}, {VIPS_FORMAT_DOUBLE, kaDOUBLE_CLASS},
};

const SampleFormat* sampleFormatOf(VipsBandFormat format)
{
    for (const SampleFormat& s : sampleFormats)
        if (s.format == format)
            return &s;
    return nullptr;
}

const SampleFormat* sampleFormatOf(kaClassID id)
{
    for (const SampleFormat& s : sampleFormats)
        if (s.id == id)
            return &s;
    return nullptr;
}

// The strictest that ordinary valid files pass: a codec's warning that it
// filled in pixels (a JPEG cut short, corrupt entropy data) fails the read.
constexpr VipsFailOn readFailOn = VIPS_FAIL_ON_WARNING;

// The file open as `descriptor`, read from its start through a descriptor
// of the source's own (a duplicate, which shares the file's position).
VipsSource* sourceOf(int descriptor)
{
    ::lseek(descriptor, 0, SEEK_SET);
    return vips_source_new_from_descriptor(descriptor);
}

// The file's header, its pixels left unread until asked for.
VipsImage* openImage(const VipsFormat& vips, int descriptor, int page)
{
    const ObjectReference<VipsSource> source(sourceOf(descriptor));
    if (source.object == nullptr)
        return nullptr;
    VipsImage* image = nullptr;
    const int status = vips.paged ? vips_call(vips.loader, source.object, &image, "access", VIPS_ACCESS_SEQUENTIAL,
                                              "fail_on", readFailOn, "page", page, nullptr)
                                  : vips_call(vips.loader, source.object, &image, "access", VIPS_ACCESS_SEQUENTIAL,
                                              "fail_on", readFailOn, nullptr);
    return status == 0 ? image : nullptr;
}

// Whether the file open as `descriptor` is of the loader's format.
bool isOfFormat(const VipsFormat& vips, int descriptor)
{
    const ObjectReference<VipsSource> source(sourceOf(descriptor));
    return source.object != nullptr && vips_foreign_is_a_source(vips.loader, source.object);
}

int intField(VipsImage* image, const char* name, int otherwise)
{
    int value = otherwise;
    if (vips_image_get_typeof(image, name) != 0 && vips_image_get_int(image, name, &value) != 0)
        return otherwise;
    return value;
}

// Refuses, from the header alone, an image too large to decode or larger
// than its file could hold.
void checkDeclaredSize(VipsImage* image, const ImageFormat& format, std::uint64_t fileSize, std::size_t maxDecodedBytes,
                       const std::string& path)
{
    const std::uint64_t width = std::uint64_t(vips_image_get_width(image)),
                        height = std::uint64_t(vips_image_get_height(image)),
                        bands = std::uint64_t(vips_image_get_bands(image));
    const std::string declared = std::to_string(width) + " x " + std::to_string(height) + " x " + std::to_string(bands);
    const std::uint64_t sampleSize = vips_format_sizeof(vips_image_get_format(image));
    const std::uint64_t decoded = checkedProduct({width, height, bands, sampleSize});
    const std::uint64_t bits = std::uint64_t(std::max(1, intField(image, "bits-per-sample", int(sampleSize * 8))));
    const std::uint64_t rowBytes = (checkedProduct({width, bands, bits}) + 7) / 8;
    const std::uint64_t nativeBytes = checkedProduct({rowBytes, height});
    checkDecodable(format, path, declared, decoded, nativeBytes, fileSize, maxDecodedBytes, "");
}

// Refuses a page the file does not have, saying how many it has.
[[noreturn]] void refusePage(const VipsFormat& vips, const ImageFormat& format, int descriptor, const std::string& path,
                             int page, const std::string& why)
{
    int pages = 1;
    if (vips.paged) {
        const ObjectReference<VipsImage> first(openImage(vips, descriptor, 0));
        if (first.object == nullptr || page < vips_image_get_n_pages(first.object)) {
            const std::string reason = first.object == nullptr ? takeVipsError(&vips) : why;
            throw HostFailure(path, std::string("corrupt ") + format.label + ": " + reason);
        }
        pages = vips_image_get_n_pages(first.object);
        takeVipsError(&vips);
    }
    throw HostFailure(path, "no page " + std::to_string(page) + ": the " + format.label + " has " +
                                std::to_string(pages) + (pages == 1 ? " page" : " pages, numbered from 0"));
}

// The fields that describe the picture rather than how the file was laid out
// or coded, which the writer decides afresh.
bool isPictureField(const std::string& name)
{
    return startsWith(name, "exif-") || name == VIPS_META_ICC_NAME || name == VIPS_META_XMP_NAME ||
           name == VIPS_META_IPTC_NAME || name == VIPS_META_ORIENTATION || name == VIPS_META_RESOLUTION_UNIT ||
           name == VIPS_META_IMAGEDESCRIPTION || startsWith(name, "png-comment-");
}

std::shared_ptr<const VipsAttributes> attributesOf(VipsImage* image, const char* formatKey)
{
    auto attributes = std::make_shared<VipsAttributes>();
    attributes->format = formatKey;
    gchar** names = vips_image_get_fields(image);
    for (gchar** name = names; *name != nullptr; ++name) {
        if (!isPictureField(*name))
            continue;
        GValue value = G_VALUE_INIT;
        if (vips_image_get(image, *name, &value) == 0)
            attributes->fields.emplace_back(*name, value);
    }
    g_strfreev(names);
    const char* subsampling = nullptr;
    if (vips_image_get_typeof(image, "jpeg-chroma-subsample") != 0 &&
        vips_image_get_string(image, "jpeg-chroma-subsample", &subsampling) == 0 && subsampling != nullptr)
        attributes->chromaSubsampling = subsampling;
    return attributes;
}

std::string blobField(VipsImage* image, const char* name)
{
    const void* data = nullptr;
    std::size_t length = 0;
    if (vips_image_get_typeof(image, name) == 0 || vips_image_get_blob(image, name, &data, &length) != 0)
        return "";
    return std::string(static_cast<const char*>(data), length);
}

// The attributes that the other codec library takes, for a file it writes:
// the EXIF block, profile and XMP packet as the file held them, and the
// resolution as its own format states it (libvips takes EXIF's over it).
std::shared_ptr<const CarriedAttributes> carriedOf(VipsImage* image, const VipsFormat& vips, int descriptor)
{
    auto carried = std::make_shared<CarriedAttributes>();
    carried->exif = blobField(image, VIPS_META_EXIF_NAME);
    if (carried->exif.compare(0, 6, std::string("Exif\0\0", 6)) == 0)  // as a JPEG's APP1 segment holds it
        carried->exif.erase(0, 6);
    carried->icc = blobField(image, VIPS_META_ICC_NAME);
    carried->xmp = blobField(image, VIPS_META_XMP_NAME);
    if (vips.statedResolution != nullptr)
        carried->resolution = vips.statedResolution(ReadOnlyFile::borrowing(descriptor), carried->exif);
    return carried;
}

// A file open for its pixels, its header checked, read down the image a
// band of rows at a time through libvips's sequential access: what a whole
// read and a banded one share, so that they deliver the same.
class VipsRows {
public:
    VipsRows(const std::string& path, int descriptor, std::uint64_t fileSize, const ImageFormat& format,
             std::size_t maxDecodedBytes, int page)
        : path_(path), format_(format), vips_(*vipsFormatOf(format)), image_(nullptr), region_(nullptr)
    {
        startLibrary(path);
        if (!isOfFormat(vips_, descriptor))
            throw HostFailure(path, withArticle(format.label) + " file");
        if (page > 0 && !vips_.paged)
            refusePage(vips_, format, descriptor, path, page, "");
        image_.object = openImage(vips_, descriptor, page);
        VipsImage* image = image_.object;
        if (image == nullptr) {
            const std::string why = takeVipsError(&vips_);
            if (page > 0)
                refusePage(vips_, format, descriptor, path, page, why);
            throw HostFailure(path, std::string("corrupt ") + format.label + ": " + why);
        }
        const VipsBandFormat bandFormat = vips_image_get_format(image);
        const SampleFormat* sample = sampleFormatOf(bandFormat);
        if (sample == nullptr || vips_image_get_coding(image) != VIPS_CODING_NONE)
            throw HostFailure(path, std::string("unsupported ") + format.label +
                                        " samples: " + vips_enum_nick(VIPS_TYPE_BAND_FORMAT, bandFormat));
        if (vips_image_get_width(image) <= 0 || vips_image_get_height(image) <= 0 || vips_image_get_bands(image) <= 0)
            throw HostFailure(path, std::string("corrupt ") + format.label + ": declares no pixels");
        // Every check is of the header, before any pixel is decoded.
        checkDeclaredSize(image, format, fileSize, maxDecodedBytes, path);

        // A CMYK image (JPEG's, from print work) comes in as RGB, each colour
        // (255 - C)(255 - K) / 255, as a viewer without its profile shows it.
        cmyk_ = vips_image_get_interpretation(image) == VIPS_INTERPRETATION_CMYK && vips_image_get_bands(image) == 4 &&
                bandFormat == VIPS_FORMAT_UCHAR;
        file_ = {std::size_t(vips_image_get_height(image)), std::size_t(vips_image_get_width(image)),
                 std::size_t(vips_image_get_bands(image))};
        shape_ = {file_.height, file_.width, cmyk_ ? 3 : file_.channels};
        id_ = sample->id;
        sampleSize_ = vips_format_sizeof(bandFormat);
        region_.object = vips_region_new(image);
        regionThread_ = std::this_thread::get_id();
    }

    const ImageShape& shape() const { return shape_; }
    const ImageShape& fileShape() const { return file_; }
    kaClassID id() const { return id_; }
    std::size_t sampleSize() const { return sampleSize_; }
    std::size_t readSliceBytes() const { return vips_.readSliceBytes; }

    // The next `count` rows, interleaved and contiguous: in the region's
    // buffer or a copy of it, valid until the next call.
    const unsigned char* next(std::size_t count)
    {
        const std::size_t y = rowsRead_;
        // A region is used by the thread that made it only (libvips checks),
        // and a banded read's bands come on whichever thread reads next.
        if (regionThread_ != std::this_thread::get_id()) {
            g_object_unref(region_.object);
            region_.object = vips_region_new(image_.object);
            regionThread_ = std::this_thread::get_id();
        }
        const VipsRect rect{0, int(y), int(shape_.width), int(count)};
        if (vips_region_prepare(region_.object, &rect) != 0)
            throw HostFailure(
                path_, std::string("corrupt ") + format_.label + " (damaged or truncated): " + takeVipsError(&vips_));
        rowsRead_ += count;
        const auto* first = reinterpret_cast<const unsigned char*>(VIPS_REGION_ADDR(region_.object, 0, int(y)));
        const std::size_t skip = VIPS_REGION_LSKIP(region_.object);
        const std::size_t rowBytes = file_.width * file_.channels * sampleSize_;
        if (cmyk_) {
            band_.resize(count * shape_.width * 3);
            for (std::size_t r = 0; r < count; ++r)
                for (std::size_t x = 0; x < shape_.width; ++x) {
                    const unsigned char* ink = first + r * skip + x * 4;
                    for (std::size_t c = 0; c < 3; ++c)
                        band_[(r * shape_.width + x) * 3 + c] =
                            static_cast<unsigned char>(((255u - ink[c]) * (255u - ink[3]) + 127u) / 255u);
                }
            return band_.data();
        }
        if (skip != rowBytes) {  // rows apart in the region's buffer: made contiguous
            band_.resize(count * rowBytes);
            for (std::size_t r = 0; r < count; ++r)
                std::memcpy(band_.data() + r * rowBytes, first + r * skip, rowBytes);
            return band_.data();
        }
        return first;
    }

    // What the file holds besides its pixels, into `details`.
    void describe(ImageDetails& details, int descriptor)
    {
        VipsImage* image = image_.object;
        details.alphaChannels = (shape_.channels == 2 || shape_.channels == 4) && vips_image_hasalpha(image) ? 1 : 0;
        // A CMYK profile does not describe the RGB pixels made of it.
        if (cmyk_)
            vips_image_remove(image, VIPS_META_ICC_NAME);
        details.vipsAttributes = attributesOf(image, format_.key);
        details.carried = carriedOf(image, vips_, descriptor);
    }

private:
    std::string path_;
    const ImageFormat& format_;
    const VipsFormat& vips_;
    ObjectReference<VipsImage> image_;
    ObjectReference<VipsRegion> region_;
    std::thread::id regionThread_;
    bool cmyk_ = false;
    ImageShape file_{}, shape_{};
    kaClassID id_ = kaUNKNOWN_CLASS;
    std::size_t sampleSize_ = 0;
    std::size_t rowsRead_ = 0;
    std::vector<unsigned char> band_;
};

ArrayPtr readVips(const std::string& path, int descriptor, std::uint64_t fileSize, const ImageFormat& format,
                  ImageDetails& details, std::size_t maxDecodedBytes, int page)
{
    VipsRows file(path, descriptor, fileSize, format, maxDecodedBytes, page);
    const ImageShape shape = file.shape();
    ArrayPtr array = createArrayFor(path, file.id(), hostDimensions(shape));
    auto* host = static_cast<unsigned char*>(kaGetData(array.get()));
    const std::size_t rows = bandRows(file.fileShape(), file.sampleSize());
    for (std::size_t y = 0; y < shape.height; y += rows) {
        const std::size_t count = std::min(rows, shape.height - y);
        scatterBand(file.next(count), shape, y, count, file.sampleSize(), host);
    }
    file.describe(details, descriptor);
    return array;
}

// A file's pixels a band at a time, described from its header. Every band
// is decoded on one thread of the reader's own, whichever thread asks: a
// region on a new thread would take new buffers, which libvips keeps for
// each thread it has seen. A PNG's band is asked of libvips in slices of
// about 1 MiB, copied into it: each stage of libvips's pipeline beneath the
// region holds a buffer of what was asked, and several of a 4 MiB band
// cost 3 MB of the peak on a 4096² 16-bit PNG. A JPEG's band is asked
// whole: slices read a 24 MP JPEG 4-10% slower.
class VipsBandReader final : public BandReader {
public:
    VipsBandReader(const std::string& path, int descriptor, std::uint64_t fileSize, const ImageFormat& format,
                   std::size_t maxDecodedBytes, int page)
        : file_(path, descriptor, fileSize, format, maxDecodedBytes, page)
    {
        file_.describe(details_, descriptor);
        decoder_ = std::thread([this] { decode(); });
    }
    ~VipsBandReader() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        asked_.notify_one();
        decoder_.join();
    }

    BandedImage image() const override { return {file_.shape(), file_.id()}; }
    const ImageDetails& details() const override { return details_; }
    void read(std::size_t rows, void* into) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        rows_ = rows;
        into_ = into;
        failure_ = nullptr;
        asked_.notify_one();
        done_.wait(lock, [&] { return into_ == nullptr; });
        if (failure_)
            std::rethrow_exception(failure_);
    }

private:
    void decode()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            asked_.wait(lock, [&] { return into_ != nullptr || ending_; });
            if (into_ == nullptr)
                return;
            try {
                const ImageShape& shape = file_.shape();
                const std::size_t rowBytes = shape.width * shape.channels * file_.sampleSize();
                const std::size_t sliceBytes = file_.readSliceBytes();
                const std::size_t sliceRows = sliceBytes == 0 ? rows_ : std::max<std::size_t>(1, sliceBytes / rowBytes);
                for (std::size_t done = 0; done < rows_;) {
                    const std::size_t count = std::min(sliceRows, rows_ - done);
                    std::memcpy(static_cast<unsigned char*>(into_) + done * rowBytes, file_.next(count),
                                count * rowBytes);
                    done += count;
                }
            } catch (...) {
                failure_ = std::current_exception();
            }
            into_ = nullptr;
            done_.notify_one();
        }
    }

    VipsRows file_;
    ImageDetails details_;
    std::mutex mutex_;
    std::condition_variable asked_, done_;
    std::size_t rows_ = 0;
    void* into_ = nullptr;  // the band asked for, until it is read
    std::exception_ptr failure_;
    bool ending_ = false;
    std::thread decoder_;
};

std::unique_ptr<BandReader> openVipsBands(const std::string& path, int descriptor, std::uint64_t fileSize,
                                          const ImageFormat& format, std::size_t maxDecodedBytes, int page)
{
    return std::make_unique<VipsBandReader>(path, descriptor, fileSize, format, maxDecodedBytes, page);
}

// The host's planes as a libvips image, made a region at a time as the
// saver asks for it: no interleaved copy of the whole image is made.
struct PlaneSource {
    const unsigned char* planes;
    ImageShape shape;
    std::size_t sampleSize;
};

template <typename T>
void fillRegion(const PlaneSource& source, const VipsRect& r, VipsRegion* out)
{
    const auto* planes = reinterpret_cast<const T*>(source.planes);
    const std::size_t height = source.shape.height, width = source.shape.width, channels = source.shape.channels;
    const std::size_t skip = VIPS_REGION_LSKIP(out) / sizeof(T);
    auto* rows = reinterpret_cast<T*>(VIPS_REGION_ADDR(out, r.left, r.top));
    for (std::size_t x = 0; x < std::size_t(r.width); ++x)
        for (std::size_t c = 0; c < channels; ++c) {
            const T* column = planes + (c * width + std::size_t(r.left) + x) * height + std::size_t(r.top);
            T* to = rows + x * channels + c;
            for (std::size_t y = 0; y < std::size_t(r.height); ++y)
                to[y * skip] = column[y];
        }
}

int generateRegion(VipsRegion* out, void*, void* a, void*, gboolean*)
{
    const auto& source = *static_cast<const PlaneSource*>(a);
    const VipsRect& r = out->valid;
    const std::size_t rowBytes = source.shape.width * source.shape.channels * source.sampleSize;
    if (r.left == 0 && std::size_t(r.width) == source.shape.width && VIPS_REGION_LSKIP(out) == rowBytes) {
        gatherBand(source.planes, source.shape, std::size_t(r.top), std::size_t(r.height), source.sampleSize,
                   reinterpret_cast<unsigned char*>(VIPS_REGION_ADDR(out, 0, r.top)));
        return 0;
    }
    withElementSize(source.sampleSize, [&](auto size) { fillRegion<Element<decltype(size)::value>>(source, r, out); });
    return 0;
}

VipsInterpretation interpretationOf(std::size_t channels, VipsBandFormat format)
{
    const bool sixteen = format == VIPS_FORMAT_USHORT;
    if (channels <= 2)
        return sixteen ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W;
    if (channels <= 4)
        return sixteen ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB;
    return VIPS_INTERPRETATION_MULTIBAND;
}

// A description that tifffile wrote of the layout of its array ("shape"),
// which no longer holds once the image is written afresh.
bool describesLayout(const GValue& value)
{
    if (!G_VALUE_HOLDS_STRING(&value) || g_value_get_string(&value) == nullptr)
        return false;
    const std::string text = g_value_get_string(&value);
    return startsWith(text, "{\"shape\":") || startsWith(text, "shape=(");
}

// What the image is made with; the file's resolution is its source's, put
// in once the file is encoded (see writeVips).
constexpr double defaultResolution = 72.0 / 25.4;

// What a file the other codec library read carries: its ICC profile and
// XMP packet. Its EXIF block and resolution go in once the file is encoded,
// as this library's own do (see writeVips).
void attachCarried(VipsImage* image, const CarriedAttributes& carried)
{
    if (!carried.icc.empty())
        vips_image_set_blob_copy(image, VIPS_META_ICC_NAME, carried.icc.data(), carried.icc.size());
    if (!carried.xmp.empty())
        vips_image_set_blob_copy(image, VIPS_META_XMP_NAME, carried.xmp.data(), carried.xmp.size());
}

void attachSource(VipsImage* image, const WriteOptions& options)
{
    if (options.source == nullptr)
        return;
    const VipsAttributes* source = options.source->vipsAttributes.get();
    if (source == nullptr) {
        if (options.source->carried)
            attachCarried(image, *options.source->carried);
        return;
    }
    for (const auto& field : source->fields) {
        if (field.first == VIPS_META_IMAGEDESCRIPTION && describesLayout(field.second))
            continue;
        GValue copy = G_VALUE_INIT;
        g_value_init(&copy, G_VALUE_TYPE(&field.second));
        g_value_copy(&field.second, &copy);
        vips_image_set(image, field.first.c_str(), &copy);
        g_value_unset(&copy);
    }
}

// The source to write from, as this library's own reading would have left
// it. A JPEG read by the libjpeg codec library carries its header segments
// in place of libvips's attributes: libvips's JPEG loader reads them here
// (the header alone, up to the first scan: no pixel is decoded) and the
// attributes it gives are this library's own, taken as a file read here
// takes them, exactly. Null where the source needs nothing of the kind.
std::shared_ptr<const ImageDetails> sourceWithAttributes(const WriteOptions& options, const std::string& name,
                                                         const std::string& failure)
{
    const ImageDetails* source = options.source;
    if (source == nullptr || source->vipsAttributes != nullptr || source->jpegHeader == nullptr)
        return nullptr;
    const std::string& header = *source->jpegHeader;
    VipsImage* image = nullptr;
    if (vips_jpegload_buffer(const_cast<char*>(header.data()), header.size(), &image, "access", VIPS_ACCESS_SEQUENTIAL,
                             "fail_on", readFailOn, nullptr) != 0)
        throw HostFailure(name, failure + "the source's JPEG header: " + takeVipsError(vipsFormatOf("jpeg")));
    const ObjectReference<VipsImage> opened(image);
    auto details = std::make_shared<ImageDetails>(*source);
    details->vipsAttributes = attributesOf(image, "jpeg");
    return details;
}

// `options` writing from `source` where that is not null.
WriteOptions writingFrom(const WriteOptions& options, const std::shared_ptr<const ImageDetails>& source)
{
    WriteOptions from = options;
    if (source != nullptr)
        from.source = source.get();
    return from;
}

// The `size` bytes at `bytes` written at `offset` of the file, the disk
// started on them as they come.
void writeWhole(int descriptor, const void* bytes, std::size_t size, off_t offset, Writeback& writeback,
                const std::string& name, const std::string& failure)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::pwrite(descriptor, static_cast<const char*>(bytes) + done, size - done, offset + off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw HostFailure(name, failure + std::strerror(n < 0 ? errno : ENOSPC));
        done += std::size_t(n);
    }
    writeback.written(std::uint64_t(offset), size);
}

// A libvips image of `shape` whose regions `generate` makes from `a`, with
// the output's metadata.
VipsImage* generatedImage(const VipsFormat& vips, const ImageShape& shape, VipsBandFormat bandFormat,
                          VipsGenerateFn generate, void* a, const WriteOptions& options, const std::string& name,
                          const std::string& failure)
{
    VipsImage* image = vips_image_new();
    vips_image_init_fields(image, int(shape.width), int(shape.height), int(shape.channels), bandFormat,
                           VIPS_CODING_NONE, interpretationOf(shape.channels, bandFormat), defaultResolution,
                           defaultResolution);
    if (vips_image_pipelinev(image, VIPS_DEMAND_STYLE_THINSTRIP, nullptr) != 0 ||
        vips_image_generate(image, nullptr, generate, nullptr, a, nullptr) != 0) {
        g_object_unref(image);
        throw HostFailure(name, failure + takeVipsError(&vips));
    }
    attachSource(image, options);
    return image;
}

// `source` with the output's metadata, encoded whole in memory by the saver.
std::string encodedBy(const VipsFormat& vips, const PlaneSource& source, VipsBandFormat bandFormat,
                      const WriteOptions& options, const std::string& name, const std::string& failure)
{
    const ObjectReference<VipsImage> image(generatedImage(vips, source.shape, bandFormat, generateRegion,
                                                          const_cast<PlaneSource*>(&source), options, name, failure));
    const ObjectReference<VipsTarget> target(vips_target_new_to_memory());
    if (target.object == nullptr || vips.save(vips.saver, image.object, target.object, options) != 0)
        throw HostFailure(name, failure + takeVipsError(&vips));
    VipsBlob* blob = nullptr;
    g_object_get(target.object, "blob", &blob, nullptr);
    std::size_t length = 0;
    const void* data = blob != nullptr ? vips_blob_get(blob, &length) : nullptr;
    std::string encoded(static_cast<const char*>(data), data != nullptr ? length : 0);
    if (blob != nullptr)
        vips_area_unref(VIPS_AREA(blob));
    return encoded;
}

// `encoded` with the EXIF block and resolution its source had (see
// vips_exif_block.h).
std::string withSourceMetadata(const std::string& encoded, const VipsFormat& vips, const WriteOptions& options)
{
    const CarriedAttributes* carried = options.source != nullptr ? options.source->carried.get() : nullptr;
    return vips.withCarried(encoded, carried != nullptr ? carried->exif : "",
                            carried != nullptr ? carried->resolution : ImageResolution{});
}

// What a saver writes, on its way to the file at `descriptor`: held only
// until it holds all that withCarried changes (a JPEG's header segments;
// the whole file for a format without headerComplete), put right then, and
// the rest written as it comes, so that no encoded copy of a whole JPEG is
// kept.
class StreamedFile {
public:
    StreamedFile(const VipsFormat& vips, const WriteOptions& options, int descriptor, const std::string& name,
                 const std::string& failure)
        : vips_(vips),
          options_(options),
          descriptor_(descriptor),
          name_(name),
          failure_(failure),
          target_(vips_target_custom_new()),
          writeback_(descriptor)
    {
        g_signal_connect(target_.object, "write", G_CALLBACK(onWrite), this);
        g_signal_connect(target_.object, "end", G_CALLBACK(onEnd), this);
    }

    VipsTarget* target() const { return VIPS_TARGET(target_.object); }
    // Raises the failure of a write to the file, if one failed.
    void check() const
    {
        if (!failed_.empty())
            throw HostFailure(name_, failed_);
    }

private:
    static gint64 onWrite(VipsTargetCustom*, const void* data, gint64 length, StreamedFile* self)
    {
        return self->take(static_cast<const char*>(data), std::size_t(length)) ? length : -1;
    }
    static int onEnd(VipsTargetCustom*, StreamedFile* self) { return self->end() ? 0 : -1; }

    bool put(const std::string& bytes)
    {
        try {
            writeWhole(descriptor_, bytes.data(), bytes.size(), at_, writeback_, name_, failure_);
        } catch (const HostFailure& e) {
            failed_ = e.what();
            return false;
        }
        at_ += off_t(bytes.size());
        return true;
    }
    bool take(const char* data, std::size_t length)
    {
        if (!failed_.empty())
            return false;
        if (headerWritten_)
            return put(std::string(data, length));
        held_.append(data, length);
        if (vips_.headerComplete == nullptr || !vips_.headerComplete(held_))
            return true;
        headerWritten_ = true;
        const bool done = put(withSourceMetadata(held_, vips_, options_));
        std::string().swap(held_);
        return done;
    }
    bool end()
    {
        if (!failed_.empty())
            return false;
        if (headerWritten_)
            return true;
        headerWritten_ = true;
        return put(withSourceMetadata(held_, vips_, options_));
    }

    const VipsFormat& vips_;
    const WriteOptions& options_;
    int descriptor_;
    std::string name_, failure_;
    ObjectReference<VipsTargetCustom> target_;
    Writeback writeback_;
    std::string held_;
    bool headerWritten_ = false;
    off_t at_ = 0;
    std::string failed_;
};

// `image` saved into the file at `descriptor` with its source's EXIF block
// and resolution.
void saveInto(const VipsFormat& vips, VipsImage* image, int descriptor, const WriteOptions& options,
              const std::string& name, const std::string& failure)
{
    StreamedFile file(vips, options, descriptor, name, failure);
    const int status = vips.save(vips.saver, image, file.target(), options);
    file.check();
    if (status != 0)
        throw HostFailure(name, failure + takeVipsError(&vips));
}

// The chunks of a PNG or WebP of `channels` samples of `bandFormat` with
// the output's metadata: the saver writes a one-pixel file of it, whose
// chunks (put right as any other file's) frame the pixel data, which is
// made here: a PNG's deflated on every core (the saver's own deflate runs
// on one thread), a WebP's picture encoded from the bands as they come
// (the saver first copies the whole image into a frame of its own, and
// gives libwebp no thread).
std::string onePixelLayout(const VipsFormat& vips, std::size_t channels, std::size_t sampleSize,
                           VipsBandFormat bandFormat, const WriteOptions& options, const std::string& name,
                           const std::string& failure)
{
    const std::vector<unsigned char> pixel(channels * sampleSize);
    const PlaneSource onePixel{pixel.data(), {1, 1, channels}, sampleSize};
    return withSourceMetadata(encodedBy(vips, onePixel, bandFormat, options, name, failure), vips, options);
}

// Runs `work`, the PNG writer's own failures made the output's.
template <typename Work>
void failingAsOutput(const std::string& name, const std::string& failure, Work&& work)
{
    try {
        work();
    } catch (const HostFailure&) {
        throw;  // the file's own write failed, and says so
    } catch (const std::runtime_error& e) {
        throw HostFailure(name, failure + e.what());
    }
}

// A PNG of `source`, written at `descriptor`.
void writePngOf(const VipsFormat& vips, const PlaneSource& source, VipsBandFormat bandFormat, int descriptor,
                const WriteOptions& options, const std::string& name, const std::string& failure)
{
    const std::string layout =
        onePixelLayout(vips, source.shape.channels, source.sampleSize, bandFormat, options, name, failure);
    off_t at = 0;
    Writeback writeback(descriptor);
    failingAsOutput(name, failure, [&] {
        writePng(layout, PngPixels{source.planes, source.shape, source.sampleSize}, pngLevel,
                 [&](const unsigned char* bytes, std::size_t size) {
                     writeWhole(descriptor, bytes, size, at, writeback, name, failure);
                     at += off_t(size);
                 });
    });
}

// A PNG written a band at a time, the same file as writePngOf's.
class PngBandWriter final : public BandWriter {
public:
    PngBandWriter(const VipsFormat& vips, const BandedImage& image, VipsBandFormat bandFormat, int descriptor,
                  const WriteOptions& options, const std::string& name, const std::string& failure)
        : name_(name), failure_(failure), writeback_(descriptor)
    {
        const std::size_t sampleSize = vips_format_sizeof(bandFormat);
        const std::string layout =
            onePixelLayout(vips, image.shape.channels, sampleSize, bandFormat, options, name, failure);
        failingAsOutput(name_, failure_, [&] {
            png_ = std::make_unique<PngRowWriter>(layout, image.shape, sampleSize, pngLevel,
                                                  [this, descriptor](const unsigned char* bytes, std::size_t size) {
                                                      writeWhole(descriptor, bytes, size, at_, writeback_, name_, failure_);
                                                      at_ += off_t(size);
                                                  });
        });
    }
    void write(std::size_t rows, const void* from) override
    {
        failingAsOutput(name_, failure_, [&] { png_->write(rows, static_cast<const unsigned char*>(from)); });
    }
    void finish() override
    {
        failingAsOutput(name_, failure_, [&] { png_->finish(); });
    }

private:
    std::string name_, failure_;
    off_t at_ = 0;
    Writeback writeback_;
    std::unique_ptr<PngRowWriter> png_;
};

// A WebP written a band at a time (webp_writer.h), the same file as the
// saver writes of the whole image.
class WebpBandWriter final : public BandWriter {
public:
    WebpBandWriter(const VipsFormat& vips, const ImageShape& shape, int descriptor, const WriteOptions& options,
                   const std::string& name, const std::string& failure)
        : name_(name), failure_(failure), writeback_(descriptor)
    {
        const std::string layout = onePixelLayout(vips, shape.channels, 1, VIPS_FORMAT_UCHAR, options, name, failure);
        WebpSettings settings;
        settings.quality = options.quality;
        settings.ownThread = options.encoderThreads != 1;
        failingAsOutput(name_, failure_, [&] {
            webp_ = std::make_unique<WebpRowWriter>(
                layout, shape, settings,
                [this, descriptor](std::uint64_t at, const unsigned char* bytes, std::size_t size) {
                    writeWhole(descriptor, bytes, size, off_t(at), writeback_, name_, failure_);
                });
        });
    }
    void write(std::size_t rows, const void* from) override
    {
        failingAsOutput(name_, failure_, [&] { webp_->write(rows, static_cast<const unsigned char*>(from)); });
    }
    void finish() override
    {
        failingAsOutput(name_, failure_, [&] { webp_->finish(); });
    }

private:
    std::string name_, failure_;
    Writeback writeback_;
    std::unique_ptr<WebpRowWriter> webp_;
};

// The bands written so far, as a libvips image whose regions wait for the
// rows they need: a saver on a thread of its own pulls the image while the
// bands come. A band is dropped once every pixel of it has been made into a
// region (the savers make each once, top to bottom), and no more than a few
// are held: a write waits for room.
class FedImage {
public:
    FedImage(const ImageShape& shape, std::size_t sampleSize)
        : shape_(shape), pixelBytes_(shape.channels * sampleSize), rowBytes_(shape.width * pixelBytes_)
    {}

    // Returns false, taking nothing, once the saver has stopped.
    bool add(std::size_t rows, const void* from)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // A region may want more rows than the bands held have (a saver's
        // strips are taller than the bands of a test): those come anyway.
        room_.wait(lock, [&] { return held_.size() < mostHeld || wanted_ > rowsIn_ || stopped_; });
        if (stopped_)
            return false;
        Held band;
        band.first = rowsIn_;
        band.rows = rows;
        band.data.assign(static_cast<const unsigned char*>(from),
                         static_cast<const unsigned char*>(from) + rows * rowBytes_);
        held_.push_back(std::move(band));
        rowsIn_ += rows;
        arrived_.notify_all();
        return true;
    }
    // No more bands come: regions still waiting fail.
    void stop()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        arrived_.notify_all();
        room_.notify_all();
    }

    static int generate(VipsRegion* out, void*, void* a, void*, gboolean*)
    {
        return static_cast<FedImage*>(a)->fill(out) ? 0 : -1;
    }

private:
    static constexpr std::size_t mostHeld = 3;

    struct Held {
        std::size_t first = 0, rows = 0;
        std::vector<unsigned char> data;
        std::size_t made = 0;  // pixels made into regions
    };

    bool fill(VipsRegion* out)
    {
        const VipsRect r = out->valid;
        const std::size_t top = std::size_t(r.top), bottom = top + std::size_t(r.height);
        std::unique_lock<std::mutex> lock(mutex_);
        if (bottom > wanted_) {
            wanted_ = bottom;
            room_.notify_all();
        }
        arrived_.wait(lock, [&] { return rowsIn_ >= bottom || stopped_; });
        if (rowsIn_ < bottom)
            return false;
        // Bands are only dropped here, under the lock, once fully made; the
        // ones this region needs stay while it copies.
        for (Held& band : held_) {
            const std::size_t from = std::max(top, band.first), to = std::min(bottom, band.first + band.rows);
            for (std::size_t y = from; y < to; ++y)
                std::memcpy(VIPS_REGION_ADDR(out, r.left, int(y)),
                            band.data.data() + (y - band.first) * rowBytes_ + std::size_t(r.left) * pixelBytes_,
                            std::size_t(r.width) * pixelBytes_);
            if (from < to)
                band.made += (to - from) * std::size_t(r.width);
        }
        if (held_.empty() || held_.front().first > top) {
            vips_error("kahost", "%s", "rows asked for again after they were written");
            return false;
        }
        const std::size_t before = held_.size();
        while (!held_.empty() && held_.front().made >= held_.front().rows * shape_.width)
            held_.pop_front();
        if (held_.size() != before)
            room_.notify_all();
        return true;
    }

    ImageShape shape_;
    std::size_t pixelBytes_, rowBytes_;
    std::mutex mutex_;
    std::condition_variable arrived_, room_;
    std::deque<Held> held_;
    std::size_t rowsIn_ = 0;
    std::size_t wanted_ = 0;  // the end of the rows regions have asked for
    bool stopped_ = false;
};

// A JPEG written a band at a time by the format's own saver, the same file
// as writeVips writes.
class SaverBandWriter final : public BandWriter {
public:
    SaverBandWriter(const VipsFormat& vips, const BandedImage& image, VipsBandFormat bandFormat, int descriptor,
                    const WriteOptions& given, const std::string& name, const std::string& failure)
        : vips_(vips),
          source_(sourceWithAttributes(given, name, failure)),
          options_(writingFrom(given, source_)),
          name_(name),
          failure_(failure),
          fed_(image.shape, vips_format_sizeof(bandFormat)),
          image_(generatedImage(vips, image.shape, bandFormat, FedImage::generate, &fed_, options_, name, failure))
    {
        // The saver's pipeline runs on this many of libvips's threads (its
        // threadpool reads the image's own suggestion before the process's).
        if (options_.encoderThreads > 0)
            vips_image_set_int(image_.object, VIPS_META_CONCURRENCY, options_.encoderThreads);
        saver_ = std::thread([this, descriptor] {
            try {
                saveInto(vips_, image_.object, descriptor, options_, name_, failure_);
            } catch (const HostFailure& e) {
                failed_ = e.what();
            }
            fed_.stop();
        });
    }
    ~SaverBandWriter() override { finishSaver(); }

    void write(std::size_t rows, const void* from) override
    {
        if (!fed_.add(rows, from)) {
            finishSaver();
            throw HostFailure(name_, failed_.empty() ? failure_ + "the encoder stopped" : failed_);
        }
    }
    void finish() override
    {
        if (saver_.joinable())
            saver_.join();
        if (!failed_.empty())
            throw HostFailure(name_, failed_);
    }

private:
    void finishSaver()
    {
        if (!saver_.joinable())
            return;
        fed_.stop();  // a saver still waiting for rows fails and ends
        saver_.join();
    }

    const VipsFormat& vips_;
    std::shared_ptr<const ImageDetails> source_;  // what options_ writes from, where made here
    WriteOptions options_;
    std::string name_, failure_;
    FedImage fed_;
    ObjectReference<VipsImage> image_;
    std::thread saver_;
    std::string failed_;  // written by the saver's thread before it ends
};

std::unique_ptr<BandWriter> createVipsBands(const BandedImage& image, int descriptor, const std::string&,
                                            const std::string& name, const ImageFormat& format,
                                            const WriteOptions& options)
{
    startLibrary(name);
    const VipsFormat& vips = *vipsFormatOf(format);
    const std::string failure = std::string("cannot write ") + format.label + ": ";
    const SampleFormat* sample = sampleFormatOf(image.id);
    if (sample == nullptr)
        return nullptr;
    if (std::strcmp(vips.key, "png") == 0 || std::strcmp(vips.key, "webp") == 0) {
        // The chunks around the pixels are made in the writer's constructor,
        // with the source's attributes as this library reads them.
        const std::shared_ptr<const ImageDetails> source = sourceWithAttributes(options, name, failure);
        const WriteOptions from = writingFrom(options, source);
        if (std::strcmp(vips.key, "png") == 0)
            return std::make_unique<PngBandWriter>(vips, image, sample->format, descriptor, from, name, failure);
        return std::make_unique<WebpBandWriter>(vips, image.shape, descriptor, from, name, failure);
    }
    return std::make_unique<SaverBandWriter>(vips, image, sample->format, descriptor, options, name, failure);
}

void writeVips(const kaArray_tag* array, int descriptor, const std::string&, const std::string& name,
               const ImageFormat& format, const WriteOptions& given)
{
    startLibrary(name);
    const VipsFormat& vips = *vipsFormatOf(format);
    const std::string failure = std::string("cannot write ") + format.label + ": ";
    const std::shared_ptr<const ImageDetails> from = sourceWithAttributes(given, name, failure);
    const WriteOptions options = writingFrom(given, from);
    const std::vector<std::size_t> dims = dimensionsOf(array);
    const PlaneSource source{static_cast<const unsigned char*>(kaGetData(array)),
                             {dims[0], dims[1], dims.size() == 3 ? dims[2] : 1},
                             elementSizeOf(array)};
    const VipsBandFormat bandFormat = sampleFormatOf(kaGetClassID(array))->format;
    if (std::strcmp(vips.key, "png") == 0) {
        writePngOf(vips, source, bandFormat, descriptor, options, name, failure);
        return;
    }
    if (std::strcmp(vips.key, "webp") == 0) {
        // The planes gathered into rows a band at a time, as a banded write takes them.
        WebpBandWriter writer(vips, source.shape, descriptor, options, name, failure);
        const std::size_t rows = bandRows(source.shape, source.sampleSize);
        std::vector<unsigned char> band(rows * source.shape.width * source.shape.channels * source.sampleSize);
        for (std::size_t y = 0; y < source.shape.height; y += rows) {
            const std::size_t count = std::min(rows, source.shape.height - y);
            gatherBand(source.planes, source.shape, y, count, source.sampleSize, band.data());
            writer.write(count, band.data());
        }
        writer.finish();
        return;
    }
    const ObjectReference<VipsImage> image(generatedImage(vips, source.shape, bandFormat, generateRegion,
                                                          const_cast<PlaneSource*>(&source), options, name, failure));
    saveInto(vips, image.object, descriptor, options, name, failure);
}

}  // namespace

const ImageCodec vipsCodec = {readVips, writeVips, openVipsBands, createVipsBands};

}  // namespace kahost

extern "C" __attribute__((visibility("default"))) const kahost::ImageCodec* kahostVipsCodec()
{
    return &kahost::vipsCodec;
}
