#include "io/codecs/png_writer.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "io/codecs/deflate_pieces.h"

namespace kahost {

namespace {

const char pngSignature[] = "\x89PNG\r\n\x1a\n";
constexpr std::size_t signatureSize = 8;
constexpr unsigned char subFilter = 1;
constexpr std::uint32_t mostSide = 0x7fffffff;  // PNG's limit on either side

std::uint32_t big32(const std::string& bytes, std::size_t at)
{
    return std::uint32_t(std::uint8_t(bytes[at])) << 24 | std::uint32_t(std::uint8_t(bytes[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(bytes[at + 2])) << 8 | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

void putBig32(unsigned char* to, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        to[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

// A chunk's length, type, data and CRC at `to` (12 + `size` bytes).
void putChunk(unsigned char* to, const char* type, const void* data, std::size_t size)
{
    putBig32(to, std::uint32_t(size));
    std::memcpy(to + 4, type, 4);
    if (size != 0)
        std::memcpy(to + 8, data, size);
    putBig32(to + 8 + size, std::uint32_t(crc32(0, to + 4, uInt(size + 4))));
}

// PNG's colour type for 1 to 4 channels.
unsigned char colourType(std::size_t channels)
{
    static const unsigned char types[] = {0, 4, 2, 6};  // gray, gray+alpha, RGB, RGBA
    return types[channels - 1];
}

// The layout's chunks, in the pieces that frame the new pixel data.
struct Frame {
    std::string before;  // signature, IHDR (of the new size) and what precedes the first IDAT
    std::string after;   // what follows the last IDAT, IEND among it
};

Frame frameOf(const std::string& layout, const PngPixels& pixels)
{
    if (layout.size() < signatureSize || layout.compare(0, signatureSize, pngSignature, signatureSize) != 0)
        throw std::runtime_error("the layout is no PNG");
    Frame frame;
    frame.before = layout.substr(0, signatureSize);
    bool seenData = false, seenEnd = false;
    for (std::size_t at = signatureSize; at < layout.size();) {
        if (at + 12 > layout.size() || big32(layout, at) > layout.size() - at - 12)
            throw std::runtime_error("the layout's chunks are cut short");
        const std::size_t size = big32(layout, at);
        const std::string type = layout.substr(at + 4, 4);
        std::string chunk = layout.substr(at, size + 12);
        at += size + 12;
        if (type == "IHDR") {
            const auto* ihdr = reinterpret_cast<const unsigned char*>(chunk.data()) + 8;
            if (size != 13 || ihdr[8] != pixels.sampleSize * 8 || ihdr[9] != colourType(pixels.shape.channels) ||
                ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] != 0)
                throw std::runtime_error("the layout's header is not of this image");
            unsigned char fresh[13];
            std::memcpy(fresh, ihdr, 13);
            putBig32(fresh, std::uint32_t(pixels.shape.width));
            putBig32(fresh + 4, std::uint32_t(pixels.shape.height));
            chunk.resize(25);
            putChunk(reinterpret_cast<unsigned char*>(&chunk[0]), "IHDR", fresh, 13);
        }
        if (type == "IDAT") {
            seenData = true;
            continue;
        }
        seenEnd = seenEnd || type == "IEND";
        (seenData ? frame.after : frame.before) += chunk;
    }
    if (frame.before.size() == signatureSize || !seenData || !seenEnd)
        throw std::runtime_error("the layout has no header, pixel data or end");
    return frame;
}

// Rows `first` .. `first` + `count` - 1 as PNG stores them: each a filter
// byte and the row's big-endian samples less the ones a pixel to the left.
// `rows` holds them as the image has them on the way.
void filteredRows(const PngPixels& pixels, std::size_t first, std::size_t count, std::vector<unsigned char>& rows,
                  std::vector<unsigned char>& data)
{
    const std::size_t rowBytes = pixels.shape.width * pixels.shape.channels * pixels.sampleSize;
    const std::size_t pixelBytes = pixels.shape.channels * pixels.sampleSize;
    rows.resize(count * rowBytes);
    gatherBand(pixels.planes, pixels.shape, first, count, pixels.sampleSize, rows.data());
    if (pixels.sampleSize == 2)
        for (std::size_t i = 0; i < rows.size(); i += 2) {
            std::uint16_t sample;
            std::memcpy(&sample, &rows[i], 2);
            rows[i] = static_cast<unsigned char>(sample >> 8);
            rows[i + 1] = static_cast<unsigned char>(sample & 0xff);
        }
    data.resize(count * (rowBytes + 1));
    for (std::size_t r = 0; r < count; ++r) {
        const unsigned char* in = rows.data() + r * rowBytes;
        unsigned char* out = data.data() + r * (rowBytes + 1);
        out[0] = subFilter;
        std::memcpy(out + 1, in, pixelBytes);
        for (std::size_t i = pixelBytes; i < rowBytes; ++i)
            out[1 + i] = static_cast<unsigned char>(in[i] - in[i - pixelBytes]);
    }
}

// `data` made a whole chunk of `type` around itself.
void makeChunk(const char* type, std::string& data)
{
    const std::size_t size = data.size();
    data.insert(0, 8, '\0');
    data.append(4, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(&data[0]);
    putBig32(bytes, std::uint32_t(size));
    std::memcpy(bytes + 4, type, 4);
    putBig32(bytes + 8 + size, std::uint32_t(crc32(0, bytes + 4, uInt(size + 4))));
}

}  // namespace

void writePng(const std::string& layout, const PngPixels& pixels, int level, const PngSink& write)
{
    const ImageShape& shape = pixels.shape;
    if (shape.channels < 1 || shape.channels > 4 || (pixels.sampleSize != 1 && pixels.sampleSize != 2) ||
        shape.width == 0 || shape.height == 0 || shape.width > mostSide || shape.height > mostSide)
        throw std::runtime_error("no PNG holds an image of this shape");
    const Frame frame = frameOf(layout, pixels);
    const std::size_t rowBytes = shape.width * shape.channels * pixels.sampleSize + 1;
    const std::size_t rowsPerPiece = std::max<std::size_t>(1, pngPieceBytes / rowBytes);
    const std::size_t pieces = (shape.height + rowsPerPiece - 1) / rowsPerPiece;
    tbb::enumerable_thread_specific<std::vector<unsigned char>> rows;
    std::vector<std::string> idat =
        deflateInPieces(pieces, level, [&](std::size_t i, std::vector<unsigned char>& data) {
            const std::size_t first = i * rowsPerPiece;
            filteredRows(pixels, first, std::min(rowsPerPiece, shape.height - first), rows.local(), data);
        });
    // One IDAT a piece, each checksummed on its own thread.
    tbb::parallel_for(std::size_t(0), pieces, [&](std::size_t i) { makeChunk("IDAT", idat[i]); });
    write(frame.before);
    for (std::string& chunk : idat) {
        write(chunk);
        std::string().swap(chunk);  // freed as it goes
    }
    write(frame.after);
}

}  // namespace kahost
