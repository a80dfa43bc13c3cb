// The planes of an H x W x C image lent to a module as arrays of their own,
// and its result written back over them: the one way the commands map some
// channels of an image and leave the others (its alpha) as they were.
#pragma once

#include <cstddef>
#include <string>

#include "curves/curves.h"
#include "kahost/array.h"

namespace kahost {

// Channel `channel` of an H x W or H x W x C image, lent as an H x W array
// over the image's own memory. The image must outlive the result.
ArrayPtr lendPlane(const kaArray_tag* image, std::size_t channel);

// The leading planes of an H x W x C image, all but its last
// `alphaChannels`, lent the same way (H x W when one plane is left).
ArrayPtr colourPlanes(const kaArray_tag* image, std::size_t alphaChannels);

// Copies `mapped` over `planes` (an array lent over an image) when it has
// their class, complexity and shape, so that the image holds the result;
// false, copying nothing, otherwise.
bool copyOver(const kaArray_tag* mapped, const kaArray_tag* planes);

// An image or array file read as match's reference (the curves'
// ReferenceReader): its colour planes are what is counted.
ReferenceImage readReferenceImage(const std::string& path);

}  // namespace kahost
