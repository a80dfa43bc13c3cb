// One image through a curve per colour channel: each channel plane is lent
// to the module as an array of its own, and its result copied back over it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "curves/curves.h"
#include "kahost/array.h"
#include "kahost/loader.h"

namespace kahost {

// A curve as given on the command line, or one column of a curve file.
// Most are made up front, a curve given without a length once for uint8
// images (256 elements) and once for all others (65536); equalize is made
// again from each channel it maps. With `bits` (--bits B), the curve is
// defined on [0, 2^B - 1] and handed over as its full-range equivalent
// (curve_bits.h), and only uint8 and uint16 images are mapped.
class ChannelCurve {
public:
    // Parses `argument` (a curve form or an array file). Raises HostFailure
    // naming it.
    ChannelCurve(const std::string& argument, unsigned bits);
    // A curve already read, such as one column of a curve file.
    ChannelCurve(const std::string& argument, ArrayPtr curve, unsigned bits);
    // A curve already made at both lengths, for uint8 and int8 images
    // (`narrow`) and for all others (`wide`), without --bits.
    ChannelCurve(const std::string& argument, ArrayPtr narrow, ArrayPtr wide);

    // The curve for `plane`, colour channel `channel` of its image: made
    // from it into `made` for equalize, stretch and match (whose reference's
    // own channel `channel` it matches, when the reference has colour
    // channels), else the one made up front for its class. Raises
    // HostFailure naming `name` when --bits does not fit the plane's class.
    const kaArray_tag* curveFor(const kaArray_tag* plane, std::size_t channel, ArrayPtr& made,
                                const std::string& name) const;
    // Whether the curve is made from each plane (equalize, stretch, match).
    bool madePerPlane() const { return wide_ == nullptr; }

private:
    void keep(ArrayPtr curve);

    std::string argument_;
    unsigned bits_;
    std::shared_ptr<kaArray_tag> narrow_;  // for 8-bit classes
    std::shared_ptr<kaArray_tag> wide_;    // for every other class
    // match's reference, read once.
    std::shared_ptr<ReferenceImage> reference_;
};

// The curves of one -c argument: one, or one a column of a curve file.
std::vector<ChannelCurve> channelCurvesOf(const std::string& argument, unsigned bits);

// Colour channels of an H x W or H x W x C image, alpha not counted.
std::size_t colourChannels(const kaArray_tag* image, bool hasAlpha);

struct MappedImage {
    ArrayPtr image;  // the result; null when the module refused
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
