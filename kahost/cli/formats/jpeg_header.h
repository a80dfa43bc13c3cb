// JPEG headers checked against the file's size before the image library
// opens them: opening starts the decoder, which for a progressive JPEG
// allocates its whole-image coefficient buffers from the frame header alone.
#pragma once

#include <cstdint>
#include <string>

namespace kahost {

// Raises HostFailure naming `path` when the file's frame header declares
// more samples than its `fileSize` bytes could decode to (4096 to 1, with
// 64 KiB to spare). Anything else, a file that is no JPEG among it, is left
// for the library to report.
void checkJpegHeader(const std::string& path, std::uint64_t fileSize);

}  // namespace kahost
