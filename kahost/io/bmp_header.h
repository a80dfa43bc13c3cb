// BMP headers checked before the image library opens the file: it decodes
// a run-length coded BMP whole as it opens it, into a buffer sized from the
// header alone, and reads an uncompressed one cut short without a word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "io/read_only_file.h"

namespace kahost {

// Raises HostFailure naming `path` (open as `file`) when the header declares more pixels than
// `maxDecodedBytes` allow (a byte a pixel at least) or than the file's
// `fileSize` bytes could decode to (4096 to 1 for run-length coding, with
// 64 KiB to spare), or uncompressed rows running past the end of the file.
// Anything else, a file that is no BMP among it, is left for the library.
void checkBmpHeader(const ReadOnlyFile& file, const std::string& path, std::uint64_t fileSize,
                    std::size_t maxDecodedBytes);

}  // namespace kahost
