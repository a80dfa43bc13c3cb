// The EXIF block and resolution of an encoded JPEG, PNG or WebP, replaced
// by the ones its source had. libvips rebuilds EXIF through libexif, which
// adds the tags a standard calls mandatory (a colour space among them) to
// every block it writes, even where the source had none, and writes its
// resolution over the block's; its loaders take the resolution from EXIF
// over the file's own (a JPEG's JFIF density, a PNG's pHYs chunk), and its
// savers write 72 dpi where there is none: the source's block goes in as it
// was, and its resolution as the source's own format stated it.
#pragma once

#include <string>

#include "io/image_format.h"
#include "io/read_only_file.h"

namespace kahost {

// `encoded` (a whole JPEG, PNG or WebP file, as the function's name says)
// with its EXIF block replaced by `exif` (from its TIFF header on), or
// removed when `exif` is empty, and its resolution made `resolution`: a
// JPEG's JFIF segment, a PNG's pHYs chunk, none when not stated (a JPEG with
// EXIF then has no JFIF segment, one without has JFIF's "no unit, square
// pixels"). A WebP holds a resolution in its EXIF block only: one without a
// block gets a block of the resolution alone. Anything else is left as it
// was, and so is a file whose structure is not as expected or whose block
// would not fit.
std::string jpegWithCarried(const std::string& encoded, const std::string& exif, const ImageResolution& resolution);
std::string pngWithCarried(const std::string& encoded, const std::string& exif, const ImageResolution& resolution);
std::string webpWithCarried(const std::string& encoded, const std::string& exif, const ImageResolution& resolution);

// The resolution the JPEG or PNG file open as `file` states in its own format
// (JFIF density in inches or centimetres; pHYs), and for a JPEG whose JFIF
// segment gives no unit or which has none, what its EXIF block `exif`
// states, as readers of JPEG take it. (A WebP holds none of its own.)
ImageResolution jpegStatedResolution(const ReadOnlyFile& file, const std::string& exif);
ImageResolution pngStatedResolution(const ReadOnlyFile& file, const std::string& exif);

}  // namespace kahost
