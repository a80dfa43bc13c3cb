// What a JPEG carries beside its pixels, taken from its header segments as
// the libvips codecs take it, so that a JPEG read by either library carries
// the same to a file the other writes.
#pragma once

#include <cstddef>
#include <string>

#include "io/codecs/jpeg_decoder.h"
#include "io/image_format.h"
#include "io/read_only_file.h"

namespace kahost {

// The file's bytes from its start-of-image marker to the end of its first
// scan's header, as the file holds them; empty where the segments before
// the scan are not laid out plainly (marker, length, contents), which
// libjpeg would have complained of.
std::string jpegHeaderSegments(const ReadOnlyFile& file, std::uint64_t fileSize);

// The EXIF block (from its TIFF header on), ICC profile and XMP packet of
// the APP1 and APP2 `segments`, picked as libvips's JPEG loader picks
// them: the first APP1 that starts "Exif"; the profile of the APP2
// "ICC_PROFILE" chunks numbered 1, 2, ... up to the first missing number,
// the last of a number counting; the packet after the namespace of the
// first APP1 that starts "http". The resolution is left unstated.
CarriedAttributes jpegCarriedOf(const JpegSegment* segments, std::size_t count);

}  // namespace kahost
