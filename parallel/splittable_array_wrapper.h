// A TBB range over one host array, cut only between whole columns.
//
// Models TBB's Range: copyable, empty(), is_divisible() and a splitting
// constructor taking tbb::split. A piece is `columns` consecutive columns,
// that is `count` = `rows` x `columns` contiguous elements from `start` on,
// so every piece is one block of memory.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>

#include <tbb/blocked_range.h>

#include "host/ka_array.h"

namespace vrk {

template <typename T>
class SplittableArrayWrapper {
public:
    // The whole array as one piece. Reads the host record on the calling
    // thread; nothing after construction calls the host.
    SplittableArrayWrapper(const kaArray_tag* array, std::size_t grainSize)
        : array(array),
          data(static_cast<T*>(kaGetData(array))),
          start(data),
          count(kaGetNumberOfElements(array)),
          rows(array->get_dimensions()[0]),
          columns(kaGetN(array)),
          grainSize(grainSize)
    {}

    SplittableArrayWrapper(const SplittableArrayWrapper&) = default;

    // Takes the trailing half of other's columns (rounded down); other keeps
    // the leading ones.
    SplittableArrayWrapper(SplittableArrayWrapper& other, tbb::split)
        : array(other.array), data(other.data), rows(other.rows), grainSize(other.grainSize)
    {
        takeTrailingHalf(other);
    }

    // No element in the piece.
    bool empty() const { return count == 0; }

    // A split would leave at least grainSize elements and one whole column
    // on each side.
    bool is_divisible() const
    {
        const std::uint64_t moved = rows * (columns / 2);
        const std::uint64_t kept = count - moved;
        return moved >= grainSize && kept >= grainSize && moved >= rows && kept >= rows;
    }

    // First element of the piece.
    T* begin() const { return start; }
    // One past the last element of the piece.
    T* end() const { return start + count; }

private:
    void takeTrailingHalf(SplittableArrayWrapper& other)
    {
        const std::uint64_t before = other.count;
        columns = other.columns / 2;
        other.columns -= columns;
        start = other.start + other.rows * other.columns;
        count = rows * columns;
        other.count -= count;
        // The two pieces tile the old one exactly.
        assert(other.count + count == before && other.start + other.count == start);
        (void)before;
    }

    const kaArray_tag* array;
    T* data;
    T* start;
    std::uint64_t count;
    std::uint64_t rows;
    std::uint64_t columns;
    std::uint64_t grainSize;
};

}  // namespace vrk
