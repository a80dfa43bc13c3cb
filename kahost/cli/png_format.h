// PNG images as host arrays: H x W for gray, H x W x C with channels.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "kahost/array.h"

namespace kahost {

// Largest decoded image accepted, in bytes, so that a small compressed file
// cannot ask for unbounded memory.
constexpr std::size_t imageMaxDecodedBytes = std::size_t(1) << 32;

// Decodes a PNG file held in memory: 8- or 16-bit gray, gray+alpha, RGB or
// RGBA (palette and low bit depths are expanded to 8 bits) into uint8 or
// uint16. Raises HostFailure naming `name` for anything it cannot read.
ArrayPtr decodePng(const unsigned char* bytes, std::size_t size, const std::string& name,
                   std::size_t maxDecodedBytes = imageMaxDecodedBytes);

// Writes a uint8 or uint16 array of H x W or H x W x C (C from 1 to 4) as a
// PNG; refuses anything else before writing a byte.
void checkPngWritable(const kaArray_tag* array, const std::string& name);
void writePng(const kaArray_tag* array, std::FILE* file, const std::string& name);

}  // namespace kahost
