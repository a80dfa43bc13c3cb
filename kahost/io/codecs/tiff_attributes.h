// What a TIFF read through libtiff holds beside its pixels, kept for a TIFF
// written from it: its fields but for the layout, its compression, and
// whether its alpha is associated (colours multiplied by it).
#pragma once

#include <cstdint>

#include "io/codecs/tiff_tags.h"

namespace kahost {

struct TiffAttributes {
    TiffDirectory fields;
    std::uint16_t compression = 1;  // COMPRESSION_NONE, LZW, ADOBE_DEFLATE or PACKBITS
    bool associatedAlpha = false;
};

}  // namespace kahost
