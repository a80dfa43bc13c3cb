// Where array data lives. Large blocks are kept for reuse when freed, as a
// host's memory manager does, so that an array created again and again
// (every call's output) does not take fresh pages from the kernel each
// time; fresh pages are zeroed by the kernel on first touch, which costs
// more than the mapping itself.
#pragma once

#include <cstddef>

namespace kahost {

struct DataBlock {
    void* data;
    std::size_t capacity;
};

// A block of at least `bytes` bytes, 64-byte aligned, contents unspecified.
// Returns a null data pointer when the memory cannot be had.
DataBlock acquireDataBlock(std::size_t bytes);

void releaseDataBlock(DataBlock block);

}  // namespace kahost
