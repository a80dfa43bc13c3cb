// OpenEXR headers checked against the file's size before the image library
// reads them: it allocates what the header declares (an attribute's bytes,
// a table entry per chunk) before it reads any of it.
#pragma once

#include <cstdint>
#include <string>

#include "io/read_only_file.h"

namespace kahost {

// Raises HostFailure naming `path` (open as `file`) when an attribute of the file's header
// declares more bytes than the file holds, or its data window more chunks
// than the file could index. Anything else, a bad magic number among it, is
// left for the library to report.
void checkExrHeader(const ReadOnlyFile& file, const std::string& path, std::uint64_t fileSize);

}  // namespace kahost
