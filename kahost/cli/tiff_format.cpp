#include "tiff_format.h"

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "host_failure.h"
#include "image_layout.h"

namespace kahost {

namespace {

struct TiffErrorText {
    char text[200] = "";
};

int onTiffError(TIFF*, void* userData, const char* module, const char* format, va_list args)
{
    auto* error = static_cast<TiffErrorText*>(userData);
    if (error->text[0] == '\0') {  // the first error is the one that explains
        char message[160];
        std::vsnprintf(message, sizeof message, format, args);
        std::snprintf(error->text, sizeof error->text, "%s%s%s", module ? module : "", module ? ": " : "", message);
    }
    return 1;
}

int onTiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Errors raised before a handle exists go to the process-wide handlers;
// keep them off the terminal.
void silenceGlobalHandlers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
}

struct MemoryFile {
    const unsigned char* data;
    toff_t size;
    toff_t position;
};

tmsize_t readMemory(thandle_t handle, void* buffer, tmsize_t length)
{
    auto* file = static_cast<MemoryFile*>(handle);
    if (length < 0)
        return -1;
    const toff_t available = file->position < file->size ? file->size - file->position : 0;
    const toff_t n = std::min<toff_t>(toff_t(length), available);
    std::memcpy(buffer, file->data + file->position, n);
    file->position += n;
    return tmsize_t(n);
}

tmsize_t writeNothing(thandle_t, void*, tmsize_t) { return -1; }

toff_t seekMemory(thandle_t handle, toff_t offset, int whence)
{
    auto* file = static_cast<MemoryFile*>(handle);
    toff_t base = whence == SEEK_CUR ? file->position : whence == SEEK_END ? file->size : 0;
    if (offset > ~toff_t(0) - base)
        return toff_t(-1);
    file->position = base + offset;
    return file->position;
}

int closeMemory(thandle_t) { return 0; }
toff_t sizeOfMemory(thandle_t handle) { return static_cast<MemoryFile*>(handle)->size; }
int mapNothing(thandle_t, void**, toff_t*) { return 0; }
void unmapNothing(thandle_t, void*, toff_t) {}

struct TiffOptions {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    explicit TiffOptions(TiffErrorText* error)
    {
        TIFFOpenOptionsSetErrorHandlerExtR(options, onTiffError, error);
        TIFFOpenOptionsSetWarningHandlerExtR(options, onTiffWarning, nullptr);
    }
    ~TiffOptions() { TIFFOpenOptionsFree(options); }
};

struct TiffHandle {
    TIFF* tiff = nullptr;
    ~TiffHandle()
    {
        if (tiff != nullptr)
            TIFFClose(tiff);
    }
};

struct SampleKind {
    std::uint16_t bits;
    std::uint16_t format;
    kaClassID id;
};

const SampleKind sampleKinds[] = {
    {8, SAMPLEFORMAT_UINT, kaUINT8_CLASS},
    {16, SAMPLEFORMAT_UINT, kaUINT16_CLASS},
    {32, SAMPLEFORMAT_IEEEFP, kaSINGLE_CLASS},
    {64, SAMPLEFORMAT_IEEEFP, kaDOUBLE_CLASS},
};

// Copies one decoded block (a strip or a tile) of samples into the
// interleaved image buffer. For separate planes the block holds one sample.
void placeBlock(const unsigned char* block, std::size_t blockWidth, std::size_t blockHeight, std::size_t x0, std::size_t y0,
                std::size_t plane, bool separate, const ImageShape& shape, std::size_t sampleBytes,
                std::vector<unsigned char>& pixels)
{
    const std::size_t perPixel = separate ? 1 : shape.channels;
    const std::size_t copyWidth = std::min(blockWidth, shape.width - x0);
    const std::size_t copyHeight = std::min(blockHeight, shape.height - y0);
    for (std::size_t y = 0; y < copyHeight; ++y) {
        const unsigned char* source = block + y * blockWidth * perPixel * sampleBytes;
        unsigned char* target = pixels.data() + ((y0 + y) * shape.width + x0) * shape.channels * sampleBytes;
        if (!separate) {
            std::memcpy(target, source, copyWidth * perPixel * sampleBytes);
            continue;
        }
        for (std::size_t x = 0; x < copyWidth; ++x)
            std::memcpy(target + (x * shape.channels + plane) * sampleBytes, source + x * sampleBytes, sampleBytes);
    }
}

}  // namespace

ArrayPtr decodeTiff(const unsigned char* bytes, std::size_t size, const std::string& name, std::size_t maxDecodedBytes)
{
    silenceGlobalHandlers();
    if (size < 8 || !((bytes[0] == 'I' && bytes[1] == 'I') || (bytes[0] == 'M' && bytes[1] == 'M')))
        throw HostFailure(name, "not a TIFF file");
    TiffErrorText error;
    TiffOptions options(&error);
    MemoryFile file{bytes, size, 0};
    TiffHandle handle;
    handle.tiff = TIFFClientOpenExt(name.c_str(), "rm", &file, readMemory, writeNothing, seekMemory, closeMemory,
                                    sizeOfMemory, mapNothing, unmapNothing, options.options);
    const auto corrupt = [&](const char* what) {
        return HostFailure(name, std::string("corrupt TIFF: ") + (error.text[0] ? error.text : what));
    };
    if (handle.tiff == nullptr)
        throw corrupt("cannot read the header");
    TIFF* tiff = handle.tiff;

    std::uint32_t width = 0, height = 0;
    std::uint16_t channels = 1, bits = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, photometric = 0;
    if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height))
        throw corrupt("no image size");
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &channels);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PHOTOMETRIC, &photometric);

    const SampleKind* kind = nullptr;
    for (const SampleKind& k : sampleKinds)
        if (k.bits == bits && k.format == format)
            kind = &k;
    if (kind == nullptr)
        throw HostFailure(name, "unsupported TIFF samples: " + std::to_string(bits) + "-bit of format " + std::to_string(format));
    if (channels < 1 || channels > 4)
        throw HostFailure(name, "unsupported TIFF: " + std::to_string(channels) + " samples per pixel (1 to 4 are read)");
    if (photometric == PHOTOMETRIC_YCBCR)
        throw HostFailure(name, "unsupported TIFF: YCbCr images are not read");
    if (width == 0 || height == 0)
        throw HostFailure(name, "corrupt TIFF: the image is empty");

    const std::size_t sampleBytes = bits / 8;
    const ImageShape shape{height, width, channels};
    if (std::size_t(width) * channels * sampleBytes > maxDecodedBytes / height)
        throw HostFailure(name, "the TIFF image is too large to decode");
    std::vector<unsigned char> pixels(shape.height * shape.width * shape.channels * sampleBytes);

    const bool separate = planar == PLANARCONFIG_SEPARATE && channels > 1;
    const std::size_t planes = separate ? channels : 1;
    if (TIFFIsTiled(tiff)) {
        std::uint32_t tileWidth = 0, tileHeight = 0;
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileHeight);
        const tmsize_t tileBytes = TIFFTileSize(tiff);
        const std::size_t expected = std::size_t(tileWidth) * tileHeight * (separate ? 1 : channels) * sampleBytes;
        if (tileWidth == 0 || tileHeight == 0 || tileBytes <= 0 || std::size_t(tileBytes) < expected)
            throw corrupt("bad tile size");
        std::vector<unsigned char> tile(static_cast<std::size_t>(tileBytes));
        for (std::size_t plane = 0; plane < planes; ++plane)
            for (std::uint32_t y = 0; y < height; y += tileHeight)
                for (std::uint32_t x = 0; x < width; x += tileWidth) {
                    if (TIFFReadTile(tiff, tile.data(), x, y, 0, std::uint16_t(plane)) < 0)
                        throw corrupt("cannot read a tile");
                    placeBlock(tile.data(), tileWidth, tileHeight, x, y, plane, separate, shape, sampleBytes, pixels);
                }
    } else {
        const tmsize_t lineBytes = TIFFScanlineSize(tiff);
        const std::size_t expected = std::size_t(width) * (separate ? 1 : channels) * sampleBytes;
        if (lineBytes <= 0 || std::size_t(lineBytes) < expected)
            throw corrupt("bad scanline size");
        std::vector<unsigned char> line(static_cast<std::size_t>(lineBytes));
        for (std::size_t plane = 0; plane < planes; ++plane)
            for (std::uint32_t y = 0; y < height; ++y) {
                if (TIFFReadScanline(tiff, line.data(), y, std::uint16_t(plane)) < 0)
                    throw corrupt("cannot read a scanline");
                placeBlock(line.data(), width, 1, 0, y, plane, separate, shape, sampleBytes, pixels);
            }
    }

    ArrayPtr array = createArrayFor(name, kind->id, hostDimensions(shape));
    const std::size_t rowBytes = shape.width * shape.channels * sampleBytes;
    switch (kind->id) {
    case kaUINT8_CLASS: scatterImage<unsigned char>(pixels.data(), rowBytes, shape, array.get()); break;
    case kaUINT16_CLASS: scatterImage<unsigned short>(pixels.data(), rowBytes, shape, array.get()); break;
    case kaSINGLE_CLASS: scatterImage<float>(pixels.data(), rowBytes, shape, array.get()); break;
    default: scatterImage<double>(pixels.data(), rowBytes, shape, array.get()); break;
    }
    return array;
}

void checkTiffWritable(const kaArray_tag* array, const std::string& name)
{
    const kaClassID id = kaGetClassID(array);
    if (std::none_of(std::begin(sampleKinds), std::end(sampleKinds), [id](const SampleKind& k) { return k.id == id; }))
        throw HostFailure(name, "cannot write TIFF: only uint8, uint16, single and double arrays can be written");
    imageShapeOf(array, name, "TIFF");
}

namespace {

template <typename T>
bool writeRows(TIFF* tiff, const kaArray_tag* array, const ImageShape& shape)
{
    std::vector<T> row(shape.width * shape.channels);
    for (std::size_t y = 0; y < shape.height; ++y) {
        gatherRow(dataOf<T>(array), shape, y, row.data());
        if (TIFFWriteScanline(tiff, row.data(), std::uint32_t(y), 0) < 0)
            return false;
    }
    return true;
}

}  // namespace

void writeTiff(const kaArray_tag* array, int fd, const std::string& name)
{
    silenceGlobalHandlers();
    checkTiffWritable(array, name);
    const ImageShape shape = imageShapeOf(array, name, "TIFF");
    const kaClassID id = kaGetClassID(array);
    const SampleKind* kind = std::find_if(std::begin(sampleKinds), std::end(sampleKinds), [id](const SampleKind& k) { return k.id == id; });

    TiffErrorText error;
    TiffOptions options(&error);
    const std::size_t bytes = shape.height * shape.width * shape.channels * (kind->bits / 8);
    TiffHandle handle;
    handle.tiff = TIFFFdOpenExt(fd, name.c_str(), bytes > (std::size_t(1) << 31) ? "w8" : "w", options.options);
    if (handle.tiff == nullptr) {
        ::close(fd);
        throw HostFailure(name, std::string("cannot write TIFF: ") + error.text);
    }
    TIFF* tiff = handle.tiff;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, std::uint32_t(shape.width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, std::uint32_t(shape.height));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(shape.channels));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, kind->bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, kind->format);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, shape.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    if (shape.channels == 2 || shape.channels == 4) {
        const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, std::uint16_t(1), extra);
    }
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));

    bool written = false;
    switch (id) {
    case kaUINT8_CLASS: written = writeRows<unsigned char>(tiff, array, shape); break;
    case kaUINT16_CLASS: written = writeRows<unsigned short>(tiff, array, shape); break;
    case kaSINGLE_CLASS: written = writeRows<float>(tiff, array, shape); break;
    default: written = writeRows<double>(tiff, array, shape); break;
    }
    const bool closed = TIFFFlush(tiff) == 1;
    TIFFClose(tiff);
    handle.tiff = nullptr;
    if (!written || !closed)
        throw HostFailure(name, std::string("cannot write TIFF: ") + (error.text[0] ? error.text : "write failed"));
}

}  // namespace kahost
