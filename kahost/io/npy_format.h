// The .npy array file format: version 1 to 3 headers, the numeric dtypes
// the host has classes for, either storage order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kahost/array.h"

namespace kahost {

// Longest header accepted; real files stay far below.
constexpr std::size_t npyMaxHeaderLength = 1 << 16;

// Bytes a writer is handed at a time when the file's layout differs from
// the host's (complex parts interleaved).
constexpr std::size_t npyWritePieceBytes = std::size_t(1) << 20;

// What a header declares, everything checked that can be without the data.
struct NpyLayout {
    std::size_t dataOffset = 0;   // where the data starts in the file
    std::uint64_t dataBytes = 0;  // what the shape and dtype need
    std::uint64_t elementCount = 0;
    kaClassID id = kaUNKNOWN_CLASS;
    bool complex = false;
    std::size_t fileElementBytes = 0;  // both parts, for complex
    bool byteSwapped = false;          // big-endian multi-byte elements
    bool fortranOrder = false;
    std::vector<std::uint64_t> shape;  // as the file gives it
};

// Where the data of a file of `fileSize` bytes starts, from the first
// `size` bytes of it (12 are enough for any version). Checks the magic, the
// version and the header length. Raises HostFailure naming `name`.
std::size_t npyDataOffset(const unsigned char* prefix, std::size_t size, std::uint64_t fileSize,
                          const std::string& name);

// Reads the header from `bytes`, which must reach at least to the end of
// the header; no data is needed. Raises HostFailure for anything malformed
// or unsupported.
NpyLayout parseNpyHeader(const unsigned char* bytes, std::size_t size, const std::string& name);

// Refuses a file whose size is not exactly the header plus the declared data.
void checkNpyDataSize(const NpyLayout& layout, std::uint64_t fileSize, const std::string& name);

// Whether the file's data bytes are the host array's data bytes as they stand.
bool npyDataIsHostLayout(const NpyLayout& layout);

// The uninitialised array the data decodes into; a failure to create it
// names the file.
ArrayPtr createNpyArray(const NpyLayout& layout, const std::string& name);

// Places the file's elements, taken in the file's order a stretch at a
// time, at their column-major places in `array` (made by createNpyArray),
// splitting complex parts and swapping bytes: the way for the layouts that
// are not a plain reordering of whole elements.
class NpyElementPlacer {
public:
    NpyElementPlacer(const NpyLayout& layout, kaArray_tag* array);

    // The next `count` elements of the file, `fileElementBytes` each.
    void place(const unsigned char* data, std::uint64_t count);

private:
    struct Axis {
        std::uint64_t extent, index, stride;
    };
    const NpyLayout& layout_;
    std::size_t part_;
    unsigned char* real_;
    unsigned char* imag_;
    std::vector<Axis> axes_;  // file order is last axis fastest; strides are the host's
    std::uint64_t placed_ = 0;
    std::uint64_t target_ = 0;  // host position of the next element
};

// Fills `array`, made by createNpyArray, from the file's `dataBytes` bytes of
// data; C-order data is reordered in parallel.
void decodeNpyData(const NpyLayout& layout, const unsigned char* data, kaArray_tag* array);

// Refuses an array that has no .npy dtype.
void checkNpyWritable(const kaArray_tag* array, const std::string& name);

// The header of the array's .npy file: Fortran order, dimensions as the
// host has them, padded so that the data starts on a 64-byte boundary.
std::string npyHeaderOf(const kaArray_tag* array, const std::string& name);

// Hands the file's data bytes to `sink` in order: the array's own block
// when it already is the file's layout, bounded pieces otherwise.
void forEachNpyDataPiece(const kaArray_tag* array, const std::function<void(const char*, std::size_t)>& sink);

}  // namespace kahost
