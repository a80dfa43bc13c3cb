// PBM, PGM and PPM files, binary (P4, P5, P6) and text (P1, P2, P3), read
// and written here rather than by an image library: the format is a header
// of a few numbers and the samples, and the library's reader gave 16-bit
// samples back one too low for half of their values and refused most binary
// PBMs, while its writer chose the flavour by the channels rather than by
// the extension.
//
// Samples come as the file holds them: uint8 up to a maximum value of 255,
// uint16 above it, never rescaled. PBM's bits come as uint8 0 (black) and
// 255 (white), as a 1-bit PNG is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "io/read_only_file.h"
#include "kahost/array.h"

namespace kahost {

// Decodes page 0 of a PNM file of `fileSize` bytes, open as `file`; raises
// HostFailure naming `path` for a malformed, truncated or too large file, checked from
// its header before any sample is read, and for a page past 0. `maxValue`
// receives the file's maximum value (0 for a PBM, whose bits come as 0 and
// 255).
ArrayPtr readPnmFile(const ReadOnlyFile& file, const std::string& path, std::uint64_t fileSize,
                     std::size_t maxDecodedBytes, int page, unsigned& maxValue);

// Writes a uint8 or uint16 H x W (P5) or H x W x 3 (P6) array to the
// descriptor, with the maximum value `maxValue` (its source's) where every
// sample fits under it and it needs the array's sample size, else the
// largest of the array's class; a failed write raises HostFailure naming
// `name`.
void writePnmFile(const kaArray_tag* array, int descriptor, const std::string& name, unsigned maxValue);

}  // namespace kahost
