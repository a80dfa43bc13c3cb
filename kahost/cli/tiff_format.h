// TIFF images as host arrays: 8- and 16-bit unsigned and 32- and 64-bit
// floating samples, 1 to 4 per pixel, laid out as for PNG.
#pragma once

#include <cstddef>
#include <string>

#include "kahost/array.h"
#include "png_format.h"

namespace kahost {

// Decodes the first image of a TIFF file held in memory. Strips or tiles,
// contiguous or separate planes. Raises HostFailure naming `name`.
ArrayPtr decodeTiff(const unsigned char* bytes, std::size_t size, const std::string& name,
                    std::size_t maxDecodedBytes = imageMaxDecodedBytes);

// Refuses an array that has no TIFF form, before anything is written.
void checkTiffWritable(const kaArray_tag* array, const std::string& name);

// Writes the array as an uncompressed TIFF to the open descriptor, which
// it closes.
void writeTiff(const kaArray_tag* array, int fd, const std::string& name);

}  // namespace kahost
