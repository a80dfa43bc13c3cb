// Whole .npy files held in memory, decoded and encoded through the same
// steps the host's file reader and writer take piece by piece: oracles for
// the tests and the fuzzer, which compare against them.
#pragma once

#include <cstddef>
#include <string>

#include "io/npy_format.h"
#include "kahost/array.h"

namespace testing_support {

// Decodes a whole .npy file. `name` is what failures name. Raises
// kahost::HostFailure for anything malformed or unsupported.
inline kahost::ArrayPtr decodeNpy(const unsigned char* bytes, std::size_t size, const std::string& name)
{
    const kahost::NpyLayout layout = kahost::parseNpyHeader(bytes, size, name);
    kahost::checkNpyDataSize(layout, size, name);
    kahost::ArrayPtr array = kahost::createNpyArray(layout, name);
    kahost::decodeNpyData(layout, bytes + layout.dataOffset, array.get());
    return array;
}

// The .npy encoding of an array: its header, then its data.
inline std::string encodeNpy(const kaArray_tag* array, const std::string& name)
{
    std::string out = kahost::npyHeaderOf(array, name);
    kahost::forEachNpyDataPiece(array, [&out](const char* data, std::size_t size) { out.append(data, size); });
    return out;
}

}  // namespace testing_support
