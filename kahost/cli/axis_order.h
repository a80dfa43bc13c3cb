// Moving array data between row-major (C order, last index fastest) and
// column-major (Fortran order, first index fastest) layouts, in parallel on
// TBB, in cache-sized tiles.
//
// A row-major array of dimensions (d0, ..., dn-1) holds its elements exactly
// as a column-major array of (dn-1, ..., d0) does, so one operation serves
// both directions: reversing the order of the axes. Elements are copied as
// opaque bytes of a fixed size; nothing is converted.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/blocked_range2d.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kahost {

namespace axis_order_detail {

// A value of exactly `Size` bytes, copied by assignment.
template <std::size_t Size>
struct Element {
    unsigned char bytes[Size];
};
template <>
struct Element<1> {
    std::uint8_t value;
};
template <>
struct Element<2> {
    std::uint16_t value;
};
template <>
struct Element<4> {
    std::uint32_t value;
};
template <>
struct Element<8> {
    std::uint64_t value;
};

// Edge of a square tile in elements: one tile of the source and one of the
// destination stay in the first-level cache together.
template <std::size_t Size>
constexpr std::size_t tileEdge = Size <= 2 ? 64 : Size <= 8 ? 32 : 16;

// Bytes per piece of a parallel plain copy.
constexpr std::size_t copyGrain = std::size_t(1) << 20;

inline void parallelCopy(const unsigned char* from, unsigned char* to, std::size_t bytes)
{
    if (bytes <= copyGrain) {
        std::memcpy(to, from, bytes);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, bytes, copyGrain), [=](const tbb::blocked_range<std::size_t>& r) {
        std::memcpy(to + r.begin(), from + r.begin(), r.size());
    });
}

}  // namespace axis_order_detail

// Copies `from`, row-major over `dims`, into `to`, column-major over the
// same `dims` (equivalently: column-major over reversed dims into
// column-major over `dims`). The two blocks must not overlap and must each
// hold the product of `dims` elements of `Size` bytes. Axes of extent 1 do
// not change the layout and are skipped; with at most one longer axis left
// the copy is a plain one.
template <std::size_t Size>
void reverseAxes(const void* from, void* to, const std::vector<std::size_t>& dims)
{
    using Value = axis_order_detail::Element<Size>;
    std::vector<std::size_t> extents;
    std::size_t count = 1;
    for (std::size_t d : dims) {
        count *= d;
        if (d != 1)
            extents.push_back(d);
    }
    if (count == 0)
        return;
    if (extents.size() < 2) {
        axis_order_detail::parallelCopy(static_cast<const unsigned char*>(from), static_cast<unsigned char*>(to), count * Size);
        return;
    }

    // The source is a matrix of `rows` (the first axis) by `columns` (all
    // other axes together, contiguous). Each source column lands in the
    // destination as one contiguous run of `rows` elements, at a place given
    // by its index on the other axes read in column-major order; a tile
    // therefore reads and writes short contiguous runs only.
    const std::size_t rank = extents.size();
    const std::size_t rows = extents.front();
    const std::size_t columns = count / rows;
    const Value* source = static_cast<const Value*>(from);
    Value* target = static_cast<Value*>(to);
    constexpr std::size_t edge = axis_order_detail::tileEdge<Size>;

    // Destination offset of source column c.
    std::vector<std::size_t> strides(rank);
    for (std::size_t k = 1, stride = rows; k < rank; stride *= extents[k], ++k)
        strides[k] = stride;
    const auto columnStart = [&extents, &strides, rank, rows](std::size_t c) {
        if (rank == 2)
            return c * rows;
        std::size_t offset = 0;
        for (std::size_t k = rank; k-- > 1;) {
            offset += (c % extents[k]) * strides[k];
            c /= extents[k];
        }
        return offset;
    };

    tbb::parallel_for(tbb::blocked_range2d<std::size_t>(0, rows, edge, 0, columns, edge),
                      [&](const tbb::blocked_range2d<std::size_t>& r) {
                          std::size_t starts[edge];
                          for (std::size_t j0 = r.cols().begin(); j0 < r.cols().end(); j0 += edge) {
                              const std::size_t width = std::min(edge, r.cols().end() - j0);
                              for (std::size_t j = 0; j < width; ++j)
                                  starts[j] = columnStart(j0 + j);
                              for (std::size_t i0 = r.rows().begin(); i0 < r.rows().end(); i0 += edge) {
                                  const std::size_t i1 = std::min(i0 + edge, r.rows().end());
                                  for (std::size_t j = 0; j < width; ++j) {
                                      Value* run = target + starts[j];
                                      const Value* column = source + j0 + j;
                                      for (std::size_t i = i0; i < i1; ++i)
                                          run[i] = column[i * columns];
                                  }
                              }
                          }
                      });
}

// The same for an element size known only at run time: 1, 2, 4, 8 or 16
// bytes. Returns false, copying nothing, for any other size.
inline bool reverseAxes(const void* from, void* to, const std::vector<std::size_t>& dims, std::size_t elementSize)
{
    switch (elementSize) {
    case 1: reverseAxes<1>(from, to, dims); return true;
    case 2: reverseAxes<2>(from, to, dims); return true;
    case 4: reverseAxes<4>(from, to, dims); return true;
    case 8: reverseAxes<8>(from, to, dims); return true;
    case 16: reverseAxes<16>(from, to, dims); return true;
    default: return false;
    }
}

}  // namespace kahost
