// .npy files on disk: read straight into the host array, written straight
// from it.
#pragma once

#include <cstdint>
#include <string>

#include "kahost/array.h"

namespace kahost {

// Reads the .npy file open at `fd` (a regular file of `fileSize` bytes):
// the header is read and checked first, then the declared data against the
// file's size, and only then is the array created and the data brought in.
// Raises HostFailure naming `path`.
ArrayPtr readNpyFile(int fd, std::uint64_t fileSize, const std::string& path);

// Writes the array as a .npy file to `fd`, from its own memory where the
// layouts agree, and has the disk start on the data as it goes. Returns the
// milliseconds spent asking the disk to start (which waits when its queue
// is full). Raises HostFailure naming `path`; does not flush.
double writeNpyFile(const kaArray_tag* array, int fd, const std::string& path);

}  // namespace kahost
