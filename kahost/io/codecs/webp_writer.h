// Lossy WebP files encoded by libwebp as it is called here: the rows come a
// band at a time and are converted into the encoder's YUV 4:2:0 picture as
// they come, in pieces on TBB's threads (no RGB copy of the whole image is
// held), then the picture is encoded once the last row is in, the encoder
// given a thread of its own for its analysis pass. Everything in the file
// besides the picture's bitstream (the extended header, ICC profile, EXIF
// and XMP chunks) is taken as it is from a WebP of the same metadata that
// another writer made, where a one-pixel image is enough: the file is then
// the one that writer would have made of the whole image with libwebp's
// default preset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "io/image_layout.h"

namespace kahost {

// How the encoder is set: quality 1 to 100 of the default preset, libwebp's
// default method (4) and a lossless alpha quality; `ownThread` lets it run
// a thread of its own beside the caller's, which changes nothing in the
// file but its time.
struct WebpSettings {
    int quality = 100;
    bool ownThread = true;
};

// Receives the file's bytes at offsets: all of it once, in no set order
// (the header, which holds the file's size, is given last).
using WebpSink = std::function<void(std::uint64_t offset, const unsigned char* bytes, std::size_t size)>;

// The largest side libwebp encodes.
constexpr std::size_t webpMostSide = 16383;

// A WebP of an RGB image of 8-bit samples, written a band of rows at a time:
// each band is rows x W x 3 samples, interleaved. The file is the same
// however the rows are cut into bands. Throws std::runtime_error for a
// shape WebP cannot hold, a `layout` that is not a lossy WebP, or a failure
// of the encoder; the sink's own exceptions come through as they were.
class WebpRowWriter {
public:
    WebpRowWriter(const std::string& layout, const ImageShape& shape, const WebpSettings& settings, WebpSink write);
    ~WebpRowWriter();
    WebpRowWriter(const WebpRowWriter&) = delete;
    WebpRowWriter& operator=(const WebpRowWriter&) = delete;

    // The next `rows` rows (no more than are left).
    void write(std::size_t rows, const unsigned char* band);
    // After the last row: encodes the picture and writes the file.
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kahost
