// An image's colour channels apart from its alpha channel, so that a module
// maps the colours and the alpha comes through as it was.
#pragma once

#include <cstddef>

#include <string>

#include "curves/curves.h"
#include "kahost/array.h"

namespace kahost {

// The leading planes of an H x W x C image, all but its last
// `alphaChannels`, as an array lent over the image's own memory (H x W when
// one plane is left). The image must outlive the result.
ArrayPtr colourPlanes(const kaArray_tag* image, std::size_t alphaChannels);

// The mapped colour planes followed by the image's alpha planes, as a new
// H x W x C array; null when `mapped` is not of the colour planes' class
// and shape, so there is nothing to put the alpha beside.
ArrayPtr withAlphaOf(const kaArray_tag* mapped, const kaArray_tag* image, std::size_t alphaChannels);

// An image or array file read as match's reference (the curves'
// ReferenceReader): its colour planes are what is counted.
ReferenceImage readReferenceImage(const std::string& path);

}  // namespace kahost
