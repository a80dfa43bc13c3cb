// What a TIFF page's fields carry to a file of another format, and what a
// file of another format carries to a TIFF, as fields of its directory:
// shared by the codec libraries that read or write TIFF.
#pragma once

#include <cstdint>
#include <memory>

#include "io/codecs/tiff_tags.h"
#include "io/image_format.h"

namespace kahost {

// What a TIFF page carries to a file the other libraries write, as the file
// holds it: its EXIF tags (main directory, Exif and GPS directories) as one
// block, unless it has none but the resolution; its profile, XMP packet and
// resolution.
std::shared_ptr<const CarriedAttributes> carriedOf(const TiffDirectory& fields);

// The fields of page `page` of the TIFF open as `descriptor`, but for its
// layout and tifffile's description of its array; null where the page's
// directory cannot be read.
std::shared_ptr<const TiffDirectory> tiffFieldsOf(int descriptor, std::uint64_t fileSize, int page);

// The fields of a TIFF written from what another library read: the main,
// Exif and GPS directories of its EXIF block, its profile, XMP and resolution.
TiffDirectory tiffFieldsOfCarried(const CarriedAttributes& carried);

}  // namespace kahost
