// Files cut short, found from their own structure before any library
// decodes them: decoders hand over what they could not read as 0 or gray
// pixels, and not all of them say so.
#pragma once

#include <cstdint>
#include <string>

#include "io/read_only_file.h"

namespace kahost {

// Each raises HostFailure naming `path`, open as `file`, when the file of `fileSize` bytes
// ends before the data its structure declares; anything else (a file that
// is not of the format, a malformed header) is left for the decoder.

// A JPEG's segments and scans up to its end-of-image marker. Reads the whole
// file, in small pieces.
void checkJpegComplete(const ReadOnlyFile& file, const std::string& path, std::uint64_t fileSize);

// A PNG's chunks, each of the length it declares, up to IEND.
void checkPngComplete(const ReadOnlyFile& file, const std::string& path, std::uint64_t fileSize);

// The strips or tiles of page `page` (counted from 0) of a TIFF or BigTIFF,
// each inside the file.
void checkTiffComplete(const ReadOnlyFile& file, const std::string& path, std::uint64_t fileSize, int page);

}  // namespace kahost
