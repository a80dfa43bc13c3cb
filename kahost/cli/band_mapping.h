// A module called on the bands of an image that the pipeline of io
// (band_pipeline.h) carries: each band lent to the module as an array of its
// own, or, where some channels keep their values (alpha) or each has a
// curve of its own, each group of channels gathered from the band, mapped,
// and scattered back. Every element is mapped through the same curve as in
// one call on the whole image, so the output is the same.
#pragma once

#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "io/band_pipeline.h"
#include "kahost/array.h"
#include "kahost/loader.h"

namespace kahost {

// Whether the module at `modulePath` may be called on an image's bands in
// place of the whole image: tonelut's calls map each pixel on its own, so
// its bands give the whole call's output; any other module gets whole
// images.
bool callableOnBands(const std::string& modulePath);

// Channels `first` .. `first` + `count` - 1 of every pixel, handed to the
// module as its first input with `rest` after it.
struct ChannelGroup {
    std::size_t first;
    std::size_t count;
    std::vector<const kaArray_tag*> rest;
};

class BandCalls {
public:
    // Calls of `module` asking for `nOutputs` on bands of `image`; channels
    // in no group are copied through as they are.
    BandCalls(const Module& module, int nOutputs, const BandedImage& image, std::vector<ChannelGroup> groups,
              std::string moduleName);

    // The pipeline's mapping: false once the module raised an error.
    BandMapping mapping();

    // The warnings of the calls on the image's first band, the calls on
    // every band raising the same ones, and the error of the first band
    // that raised one.
    const std::vector<Message>& warnings() const { return warnings_; }
    const std::optional<Message>& error() const { return error_; }

private:
    bool map(std::size_t first, std::size_t rows, const void* in, void* out);

    const Module& module_;
    int nOutputs_;
    BandedImage image_;
    std::size_t sampleSize_;
    std::vector<ChannelGroup> groups_;
    std::string moduleName_;
    std::mutex mutex_;
    std::vector<Message> warnings_;
    std::optional<Message> error_;
    std::size_t errorBand_ = std::numeric_limits<std::size_t>::max();
};

}  // namespace kahost
