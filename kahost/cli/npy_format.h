// The .npy array file format: version 1 to 3 headers, the numeric dtypes
// the host has classes for, either storage order.
#pragma once

#include <cstddef>
#include <string>

#include "kahost/array.h"

namespace kahost {

// Longest header accepted; real files stay far below.
constexpr std::size_t npyMaxHeaderLength = 1 << 16;

// Decodes a whole .npy file held in memory. `name` is what failures name.
// Raises HostFailure for anything malformed or unsupported.
ArrayPtr decodeNpy(const unsigned char* bytes, std::size_t size, const std::string& name);

// Refuses an array that has no .npy dtype.
void checkNpyWritable(const kaArray_tag* array, const std::string& name);

// The .npy encoding of an array, Fortran order, dimensions as the host has them.
std::string encodeNpy(const kaArray_tag* array, const std::string& name);

}  // namespace kahost
