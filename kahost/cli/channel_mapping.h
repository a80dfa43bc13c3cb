// One image through a curve per colour channel: each channel plane is lent
// to the module as an array of its own, and its result copied back over it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kahost/array.h"
#include "kahost/loader.h"

namespace kahost {

// A curve as given on the command line. Most are made once for every
// image; equalize is made again from each channel it maps.
class ChannelCurve {
public:
    // Parses `argument` (a curve form, a text curve file or an array file).
    // Raises HostFailure naming it.
    explicit ChannelCurve(const std::string& argument);

    // The curve made from one channel plane, or null when the curve is
    // fixed() and the same for every plane.
    ArrayPtr madeFrom(const kaArray_tag* plane) const;
    // The curve for every plane, or null for one made per plane.
    const kaArray_tag* fixed() const { return fixed_.get(); }

private:
    std::string argument_;
    ArrayPtr fixed_;
};

// Whether the image read from `path` keeps alpha in its last channel. For
// now an image file (not .npy) with 2 or 4 channels does.
bool lastChannelIsAlpha(const std::string& path, const kaArray_tag* image);

// Colour channels of an H x W or H x W x C image, alpha not counted.
std::size_t colourChannels(const kaArray_tag* image, bool hasAlpha);

struct MappedImage {
    ArrayPtr image;                // the result; null when the module refused
    std::vector<Message> warnings;
    std::optional<Message> error;  // the module's error, if it raised one
};

// Maps `image` through `curves`: one for every colour channel, or one per
// colour channel in order. Alpha, when `keepAlpha`, is left as it is. The
// image's own memory receives the result when the channels are mapped one
// by one. Raises HostFailure naming `name` when the curves do not fit.
MappedImage mapChannels(const Module& module, ArrayPtr image, const std::vector<ChannelCurve>& curves, bool keepAlpha,
                        const std::string& name);

}  // namespace kahost
