#include "io/codecs/png_writer.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>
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

// One row as PNG stores it: a filter byte and the row's big-endian samples
// less the ones a pixel to the left. `swapped` holds a 16-bit row on the way.
void filterRow(const unsigned char* in, std::size_t rowBytes, std::size_t pixelBytes, std::size_t sampleSize,
               std::vector<unsigned char>& swapped, unsigned char* out)
{
    if (sampleSize == 2) {
        swapped.resize(rowBytes);
        for (std::size_t i = 0; i < rowBytes; i += 2) {
            swapped[i] = in[i + 1];
            swapped[i + 1] = in[i];
        }
        in = swapped.data();
    }
    out[0] = subFilter;
    std::memcpy(out + 1, in, pixelBytes);
    for (std::size_t i = pixelBytes; i < rowBytes; ++i)
        out[1 + i] = static_cast<unsigned char>(in[i] - in[i - pixelBytes]);
}

// Room for a chunk's length and type before its data, and its CRC after.
constexpr std::size_t chunkHead = 8, chunkTail = 4;

// The compressed piece made an IDAT chunk in its own block.
void frameAsChunk(const CompressedPiece& piece)
{
    unsigned char* chunk = piece.block.get();
    putBig32(chunk, std::uint32_t(piece.size));
    std::memcpy(chunk + 4, "IDAT", 4);
    putBig32(chunk + chunkHead + piece.size, std::uint32_t(crc32(0, chunk + 4, uInt(piece.size + 4))));
}

void writeString(const PngSink& write, const std::string& bytes)
{
    write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace

struct PngRowWriter::State {
    State(Frame f, const ImageShape& s, std::size_t size, std::size_t perPiece, std::size_t pieces, int level,
          PngSink sink)
        : frame(std::move(f)),
          shape(s),
          sampleSize(size),
          rowBytes(s.width * s.channels * size),
          rowsPerPiece(perPiece),
          stream(pieces, level, chunkHead, chunkTail),
          write(std::move(sink))
    {}
    Frame frame;
    ImageShape shape;
    std::size_t sampleSize;
    std::size_t rowBytes;  // of a row as the image has it
    std::size_t rowsPerPiece;
    PieceStream stream;
    PngSink write;
    std::size_t rowsTaken = 0;        // rows handed over so far
    std::vector<unsigned char> held;  // the rows of the piece not yet complete
    std::size_t heldRows = 0;
    tbb::enumerable_thread_specific<std::vector<unsigned char>> swapped;
};

namespace {

void checkShape(const ImageShape& shape, std::size_t sampleSize)
{
    if (shape.channels < 1 || shape.channels > 4 || (sampleSize != 1 && sampleSize != 2) || shape.width == 0 ||
        shape.height == 0 || shape.width > mostSide || shape.height > mostSide)
        throw std::runtime_error("no PNG holds an image of this shape");
}

std::size_t rowsPerPieceOf(const ImageShape& shape, std::size_t sampleSize)
{
    return std::max<std::size_t>(1, pngPieceBytes / (shape.width * shape.channels * sampleSize + 1));
}

}  // namespace

PngRowWriter::PngRowWriter(const std::string& layout, const ImageShape& shape, std::size_t sampleSize, int level,
                           PngSink write)
{
    checkShape(shape, sampleSize);
    const std::size_t rowsPerPiece = rowsPerPieceOf(shape, sampleSize);
    const std::size_t pieces = (shape.height + rowsPerPiece - 1) / rowsPerPiece;
    state_.reset(new State(frameOf(layout, PngPixels{nullptr, shape, sampleSize}), shape, sampleSize, rowsPerPiece,
                           pieces, level, std::move(write)));
    writeString(state_->write, state_->frame.before);
}

PngRowWriter::~PngRowWriter() = default;

void PngRowWriter::write(std::size_t rows, const unsigned char* band)
{
    State& s = *state_;
    if (rows > s.shape.height - s.rowsTaken)
        throw std::runtime_error("more rows than the image has");
    s.rowsTaken += rows;
    // Row r of those at hand: the held ones first, then the band's.
    const std::size_t atHand = s.heldRows + rows;
    const auto row = [&](std::size_t r) {
        return r < s.heldRows ? s.held.data() + r * s.rowBytes : band + (r - s.heldRows) * s.rowBytes;
    };
    const bool last = s.rowsTaken == s.shape.height;
    const std::size_t pieces = last ? (atHand + s.rowsPerPiece - 1) / s.rowsPerPiece : atHand / s.rowsPerPiece;
    const std::size_t pixelBytes = s.shape.channels * s.sampleSize;
    std::vector<CompressedPiece> idat = s.stream.next(pieces, [&](std::size_t i, std::vector<unsigned char>& data) {
        const std::size_t first = i * s.rowsPerPiece, count = std::min(s.rowsPerPiece, atHand - first);
        data.resize(count * (s.rowBytes + 1));
        std::vector<unsigned char>& swapped = s.swapped.local();
        for (std::size_t r = 0; r < count; ++r)
            filterRow(row(first + r), s.rowBytes, pixelBytes, s.sampleSize, swapped,
                      data.data() + r * (s.rowBytes + 1));
    });
    // One IDAT a piece, each checksummed on its own thread.
    tbb::parallel_for(std::size_t(0), idat.size(), [&](std::size_t i) { frameAsChunk(idat[i]); });
    for (CompressedPiece& chunk : idat) {
        s.write(chunk.block.get(), chunkHead + chunk.size + chunkTail);
        s.stream.recycle(std::move(chunk));
    }
    // The rows of the next piece wait for the rest of it.
    const std::size_t used = std::min(atHand, pieces * s.rowsPerPiece);
    std::vector<unsigned char> left((atHand - used) * s.rowBytes);
    for (std::size_t r = used; r < atHand; ++r)
        std::memcpy(left.data() + (r - used) * s.rowBytes, row(r), s.rowBytes);
    s.held.swap(left);
    s.heldRows = atHand - used;
}

void PngRowWriter::finish()
{
    State& s = *state_;
    if (s.rowsTaken != s.shape.height || !s.stream.done())
        throw std::runtime_error("the image's rows are not all written");
    writeString(s.write, s.frame.after);
}

void writePng(const std::string& layout, const PngPixels& pixels, int level, const PngSink& write)
{
    checkShape(pixels.shape, pixels.sampleSize);
    PngRowWriter writer(layout, pixels.shape, pixels.sampleSize, level, write);
    // Bands of several pieces each, so that every core has a piece to deflate.
    const std::size_t rows =
        std::max(bandRows(pixels.shape, pixels.sampleSize), rowsPerPieceOf(pixels.shape, pixels.sampleSize) * 64);
    std::vector<unsigned char> band;
    for (std::size_t y = 0; y < pixels.shape.height; y += rows) {
        const std::size_t count = std::min(rows, pixels.shape.height - y);
        band.resize(count * pixels.shape.width * pixels.shape.channels * pixels.sampleSize);
        gatherBand(pixels.planes, pixels.shape, y, count, pixels.sampleSize, band.data());
        writer.write(count, band.data());
    }
    writer.finish();
}

}  // namespace kahost
