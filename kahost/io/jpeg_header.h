// JPEG headers checked against the file's size before the image library
// opens them: opening starts the decoder, which for a progressive JPEG
// allocates its whole-image coefficient buffers from the frame header alone.
#pragma once

#include <cstdint>
#include <string>

#include "io/read_only_file.h"

namespace kahost {

// Raises HostFailure naming `path` (open as `file`) when the file's frame header declares
// more samples than its `fileSize` bytes could decode to (4096 to 1, with
// 64 KiB to spare). Anything else, a file that is no JPEG among it, is left
// for the library to report.
void checkJpegHeader(const ReadOnlyFile& file, const std::string& path, std::uint64_t fileSize);

// The quality, 1 to 100, whose scaling of the standard luminance table of
// the IJG encoder comes closest to the file's luminance table (table 0), as
// the file's first tables before its first scan hold it; 0 when it has none.
int estimateJpegQuality(const ReadOnlyFile& file);

}  // namespace kahost
