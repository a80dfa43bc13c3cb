// Each channel of a strided image through a curve of its own, a band of
// pixels at a time: a channel of the band is gathered into a small
// contiguous buffer, mapped there by an ordinary call of the module, and
// scattered into the output while the band's memory is still in the core's
// cache. The image is read from memory once and the output written once,
// however its channels are interleaved.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "kahost/array.h"
#include "kahost/loader.h"

namespace tonelut_python {

// Where one array's elements are: byte strides, any sign, of each pixel axis
// and of the channel axis, from channel 0 of the first pixel.
struct ChannelLayout {
    char* first;
    std::vector<std::ptrdiff_t> pixelStrides;
    std::ptrdiff_t channelStride;
};

struct ChannelBands {
    kaClassID classId;
    std::size_t elementSize;  // 1, 2, 4 or 8 bytes
    std::vector<std::size_t> pixelShape;
    ChannelLayout image;
    ChannelLayout out;                       // may be the image itself, never a part of it
    std::vector<const kaArray_tag*> curves;  // one per channel
    std::size_t bandPixels;
};

struct BandsResult {
    std::vector<kahost::Message> warnings;  // each message once, in the order first raised
    std::optional<kahost::Message> error;   // the first error a call raised; later bands then do not run
};

// Runs the bands on TBB's thread pool; call it without the GIL. Raises the
// host's Error when it cannot have memory for the buffers.
BandsResult mapChannelsInBands(const kahost::Module& module, const ChannelBands& bands);

}  // namespace tonelut_python
