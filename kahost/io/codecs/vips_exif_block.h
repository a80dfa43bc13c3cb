// The EXIF block of an encoded JPEG, PNG or WebP, replaced by the one its source
// had. libvips rebuilds EXIF through libexif, which adds the tags a standard
// calls mandatory (a colour space among them) to every block it writes,
// even where the source had none: the source's block goes in as it was.
#pragma once

#include <string>

namespace kahost {

// `encoded` (a whole file, as `format` says: "jpeg", "png" or "webp")
// with its EXIF block replaced by `exif` (from its TIFF header on), or
// removed when `exif` is empty. Anything else is left as it was, and so is
// a file whose structure is not as expected or whose block would not fit;
// a JPEG without a JFIF segment gets one, of the resolution given.
std::string withExifBlock(const std::string& encoded, const std::string& format, const std::string& exif,
                          double xPerInch, double yPerInch);

}  // namespace kahost
