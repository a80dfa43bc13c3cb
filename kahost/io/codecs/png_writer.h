// PNG files written with their pixel data compressed on every core: the
// rows, each filtered with "sub" (the difference to the sample one pixel to
// the left), are deflated in pieces of a few hundred KiB on TBB's threads
// and joined into the file's one zlib stream (see deflate_pieces.h), one
// IDAT chunk a piece. Everything else in the file is taken as it is from a
// PNG of the same metadata that another writer made (a one-pixel image is
// enough), so that the chunks besides the pixels stay exactly its own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/image_layout.h"

namespace kahost {

// The host's column-major planes of an image of 1 to 4 channels (gray,
// gray and alpha, RGB, RGBA) of 8- or 16-bit samples.
struct PngPixels {
    const unsigned char* planes;
    ImageShape shape;
    std::size_t sampleSize;  // 1 or 2
};

// The filtered data a piece holds at most, unless one row is more.
constexpr std::size_t pngPieceBytes = std::size_t(256) << 10;

// Receives a file's bytes, in order.
using PngSink = std::function<void(const unsigned char* bytes, std::size_t size)>;

// A PNG at zlib's `level` written a band of rows at a time, as they come:
// each band is rows x W x C samples, interleaved and of the machine's own
// byte order (image_bands.h). The pieces are cut from the top of the image
// whatever the bands, so the file is the same however it is fed; only the
// rows of a piece not yet complete are held between bands. The chunks
// before the pixel data are written as it is made, the rest by finish().
class PngRowWriter {
public:
    // Throws std::runtime_error for a shape no PNG holds or a `layout`
    // that is not a PNG of its channels and bit depth (see writePng).
    PngRowWriter(const std::string& layout, const ImageShape& shape, std::size_t sampleSize, int level, PngSink write);
    ~PngRowWriter();
    PngRowWriter(const PngRowWriter&) = delete;
    PngRowWriter& operator=(const PngRowWriter&) = delete;

    // The next `rows` rows (no more than are left).
    void write(std::size_t rows, const unsigned char* band);
    // After the last row: the chunks that follow the pixel data.
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A PNG of `pixels` at zlib's `level`, not interlaced, given to `write` in
// parts: its chunks are those of `layout` (a whole PNG file of the same
// channels and bit depth) with the size in its IHDR made the image's and
// its IDAT chunks replaced by the new pixel data, where they were. Only the
// compressed pixel data is held, never a second copy of the file. Throws
// std::runtime_error for a `layout` that is no such PNG.
void writePng(const std::string& layout, const PngPixels& pixels, int level, const PngSink& write);

}  // namespace kahost
