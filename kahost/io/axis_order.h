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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "io/element_size.h"

namespace kahost {

namespace axis_order_detail {

// Edge of a square tile in elements: one tile of the source and one of the
// destination stay in the first-level cache together.
template <std::size_t Size>
constexpr std::size_t tileEdge = Size <= 2   ? 64
                                 : Size <= 8 ? 32
                                             : 16;

#if defined(__SSE2__)
// Turns the square block of 16 / Size rows of one register each into its
// columns, in place: after the call, r[k] holds column k. Each stage
// interleaves pairs of registers at twice the width of the one before.
template <std::size_t Size>
void turnRegisters(__m128i* r)
{
    if constexpr (Size == 1) {
        __m128i a[16], b[16], c[16];
        for (int m = 0; m < 8; ++m) {  // row pairs
            a[2 * m] = _mm_unpacklo_epi8(r[2 * m], r[2 * m + 1]);
            a[2 * m + 1] = _mm_unpackhi_epi8(r[2 * m], r[2 * m + 1]);
        }
        for (int q = 0; q < 4; ++q) {  // row quads, four columns a register
            b[4 * q] = _mm_unpacklo_epi16(a[4 * q], a[4 * q + 2]);
            b[4 * q + 1] = _mm_unpackhi_epi16(a[4 * q], a[4 * q + 2]);
            b[4 * q + 2] = _mm_unpacklo_epi16(a[4 * q + 1], a[4 * q + 3]);
            b[4 * q + 3] = _mm_unpackhi_epi16(a[4 * q + 1], a[4 * q + 3]);
        }
        for (int o = 0; o < 2; ++o)  // row octets, two columns a register
            for (int g = 0; g < 4; ++g) {
                c[8 * o + 2 * g] = _mm_unpacklo_epi32(b[8 * o + g], b[8 * o + 4 + g]);
                c[8 * o + 2 * g + 1] = _mm_unpackhi_epi32(b[8 * o + g], b[8 * o + 4 + g]);
            }
        for (int h = 0; h < 8; ++h) {
            r[2 * h] = _mm_unpacklo_epi64(c[h], c[8 + h]);
            r[2 * h + 1] = _mm_unpackhi_epi64(c[h], c[8 + h]);
        }
    } else if constexpr (Size == 2) {
        const __m128i t0 = _mm_unpacklo_epi16(r[0], r[1]), t1 = _mm_unpackhi_epi16(r[0], r[1]);
        const __m128i t2 = _mm_unpacklo_epi16(r[2], r[3]), t3 = _mm_unpackhi_epi16(r[2], r[3]);
        const __m128i t4 = _mm_unpacklo_epi16(r[4], r[5]), t5 = _mm_unpackhi_epi16(r[4], r[5]);
        const __m128i t6 = _mm_unpacklo_epi16(r[6], r[7]), t7 = _mm_unpackhi_epi16(r[6], r[7]);
        const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
        const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
        const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
        const __m128i u6 = _mm_unpacklo_epi32(t5, t7), u7 = _mm_unpackhi_epi32(t5, t7);
        r[0] = _mm_unpacklo_epi64(u0, u4);
        r[1] = _mm_unpackhi_epi64(u0, u4);
        r[2] = _mm_unpacklo_epi64(u1, u5);
        r[3] = _mm_unpackhi_epi64(u1, u5);
        r[4] = _mm_unpacklo_epi64(u2, u6);
        r[5] = _mm_unpackhi_epi64(u2, u6);
        r[6] = _mm_unpacklo_epi64(u3, u7);
        r[7] = _mm_unpackhi_epi64(u3, u7);
    } else if constexpr (Size == 4) {
        const __m128i t0 = _mm_unpacklo_epi32(r[0], r[1]), t1 = _mm_unpackhi_epi32(r[0], r[1]);
        const __m128i t2 = _mm_unpacklo_epi32(r[2], r[3]), t3 = _mm_unpackhi_epi32(r[2], r[3]);
        r[0] = _mm_unpacklo_epi64(t0, t2);
        r[1] = _mm_unpackhi_epi64(t0, t2);
        r[2] = _mm_unpacklo_epi64(t1, t3);
        r[3] = _mm_unpackhi_epi64(t1, t3);
    } else {
        const __m128i t0 = _mm_unpacklo_epi64(r[0], r[1]), t1 = _mm_unpackhi_epi64(r[0], r[1]);
        r[0] = t0;
        r[1] = t1;
    }
}
#endif

// columnsOut[j][i] = rowsIn[i][j] over a whole tile.
template <std::size_t Size, std::size_t Edge = tileEdge<Size>>
void turnWholeTile(const Element<Size> (&rowsIn)[Edge][Edge], Element<Size> (&columnsOut)[Edge][Edge])
{
#if defined(__SSE2__)
    // Blocks of one register's width turn in registers (SSE2 is part of
    // every x86-64): far fewer loads and stores than one element at a time.
    if constexpr (Size <= 8 && Edge % (16 / Size) == 0) {
        constexpr std::size_t n = 16 / Size;
        for (std::size_t i0 = 0; i0 < Edge; i0 += n)
            for (std::size_t j0 = 0; j0 < Edge; j0 += n) {
                __m128i r[n];
                for (std::size_t k = 0; k < n; ++k)
                    r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&rowsIn[i0 + k][j0]));
                turnRegisters<Size>(r);
                for (std::size_t k = 0; k < n; ++k)
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(&columnsOut[j0 + k][i0]), r[k]);
            }
        return;
    }
#endif
    for (std::size_t j = 0; j < Edge; ++j)
        for (std::size_t i = 0; i < Edge; ++i)
            columnsOut[j][i] = rowsIn[i][j];
}

// columnsOut[j][i] = rowsIn[i][j] over the leading height x width of a tile.
template <std::size_t Size, std::size_t Edge = tileEdge<Size>>
void turnTile(const Element<Size> (&rowsIn)[Edge][Edge], Element<Size> (&columnsOut)[Edge][Edge], std::size_t height,
              std::size_t width)
{
    if (width == Edge && height == Edge) {
        turnWholeTile<Size>(rowsIn, columnsOut);
        return;
    }
    for (std::size_t j = 0; j < width; ++j)
        for (std::size_t i = 0; i < height; ++i)
            columnsOut[j][i] = rowsIn[i][j];
}

// Bytes per piece of a parallel plain copy.
constexpr std::size_t copyGrain = std::size_t(1) << 20;

inline void parallelCopy(const unsigned char* from, unsigned char* to, std::size_t bytes)
{
    if (bytes <= copyGrain) {
        std::memcpy(to, from, bytes);
        return;
    }
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, bytes, copyGrain),
        [=](const tbb::blocked_range<std::size_t>& r) { std::memcpy(to + r.begin(), from + r.begin(), r.size()); });
}

}  // namespace axis_order_detail

// How a row-major array over some dims maps onto the column-major array
// over the same dims. Axes of extent 1 do not change the layout and are
// left out. Seen from the source, the array is a matrix of `rows` (the
// first axis) by `columns` (all other axes together, contiguous); each
// source column lands in the destination as one contiguous run of `rows`
// elements, at an offset given by its index on the other axes read in
// column-major order. A tile of that matrix therefore reads and writes
// short contiguous runs only.
class AxisReversal {
public:
    explicit AxisReversal(const std::vector<std::size_t>& dims)
    {
        for (std::size_t d : dims) {
            count_ *= d;
            if (d != 1)
                extents_.push_back(d);
        }
        rows_ = extents_.empty() || count_ == 0 ? 1 : extents_.front();
        columns_ = count_ / rows_;
        strides_.assign(extents_.size(), 0);
        for (std::size_t k = 1, stride = rows_; k < extents_.size(); stride *= extents_[k], ++k)
            strides_[k] = stride;
    }

    std::size_t count() const { return count_; }
    std::size_t rows() const { return rows_; }
    std::size_t columns() const { return columns_; }
    // Whether the two layouts are the same bytes (at most one axis longer than 1).
    bool isPlainCopy() const { return extents_.size() < 2; }

    // Destination offset, in elements, of source column c.
    std::size_t columnStart(std::size_t c) const
    {
        if (extents_.size() == 2)
            return c * rows_;
        std::size_t offset = 0;
        for (std::size_t k = extents_.size(); k-- > 1;) {
            offset += (c % extents_[k]) * strides_[k];
            c /= extents_[k];
        }
        return offset;
    }

    // Copies the source tile of rows [rowBegin, rowEnd) and columns
    // [columnBegin, columnEnd) to its place in `to`. `tile` points at the
    // tile's first element; `tileRowStride` elements separate its rows.
    template <std::size_t Size>
    void copyTile(const void* tile, std::size_t tileRowStride, std::size_t rowBegin, std::size_t rowEnd,
                  std::size_t columnBegin, std::size_t columnEnd, void* to) const
    {
        using Value = Element<Size>;
        constexpr std::size_t edge = axis_order_detail::tileEdge<Size>;
        const Value* source = static_cast<const Value*>(tile);
        Value* target = static_cast<Value*>(to);
        // Rows or columns a power of two apart share cache sets, so strided
        // access to the arrays themselves would thrash; the tile goes
        // through two small buffers instead, where it is turned, and the
        // arrays are only read and written in contiguous runs.
        Value rowsIn[edge][edge];
        Value columnsOut[edge][edge];
        for (std::size_t j0 = columnBegin; j0 < columnEnd; j0 += edge) {
            const std::size_t width = std::min(edge, columnEnd - j0);
            for (std::size_t i0 = rowBegin; i0 < rowEnd; i0 += edge) {
                const std::size_t height = std::min(edge, rowEnd - i0);
                const Value* first = source + (i0 - rowBegin) * tileRowStride + (j0 - columnBegin);
                // Runs of a whole edge have a size known here, and copy as a
                // few vector moves rather than a call or a string instruction.
                if (width == edge)
                    for (std::size_t i = 0; i < height; ++i)
                        std::memcpy(rowsIn[i], first + i * tileRowStride, edge * Size);
                else
                    for (std::size_t i = 0; i < height; ++i)
                        std::memcpy(rowsIn[i], first + i * tileRowStride, width * Size);
                axis_order_detail::turnTile<Size>(rowsIn, columnsOut, height, width);
                if (height == edge)
                    for (std::size_t j = 0; j < width; ++j)
                        std::memcpy(target + columnStart(j0 + j) + i0, columnsOut[j], edge * Size);
                else
                    for (std::size_t j = 0; j < width; ++j)
                        std::memcpy(target + columnStart(j0 + j) + i0, columnsOut[j], height * Size);
            }
        }
    }

private:
    std::vector<std::size_t> extents_;
    std::vector<std::size_t> strides_;  // column-major strides of extents_, from the second on
    std::size_t count_ = 1;
    std::size_t rows_ = 1;
    std::size_t columns_ = 1;
};

// Copies `from`, row-major over `dims`, into `to`, column-major over the
// same `dims` (equivalently: column-major over reversed dims into
// column-major over `dims`). The two blocks must not overlap and must each
// hold the product of `dims` elements of `Size` bytes.
template <std::size_t Size>
void reverseAxes(const void* from, void* to, const std::vector<std::size_t>& dims)
{
    const AxisReversal reversal(dims);
    if (reversal.count() == 0)
        return;
    if (reversal.isPlainCopy()) {
        axis_order_detail::parallelCopy(static_cast<const unsigned char*>(from), static_cast<unsigned char*>(to),
                                        reversal.count() * Size);
        return;
    }
    constexpr std::size_t edge = axis_order_detail::tileEdge<Size>;
    const std::size_t columns = reversal.columns();
    tbb::parallel_for(tbb::blocked_range2d<std::size_t>(0, reversal.rows(), edge, 0, columns, edge),
                      [&](const tbb::blocked_range2d<std::size_t>& r) {
                          const auto* tile = static_cast<const unsigned char*>(from) +
                                             (r.rows().begin() * columns + r.cols().begin()) * Size;
                          reversal.copyTile<Size>(tile, columns, r.rows().begin(), r.rows().end(), r.cols().begin(),
                                                  r.cols().end(), to);
                      });
}

// The same for an element size known only at run time: 1, 2, 4, 8 or 16
// bytes. Returns false, copying nothing, for any other size.
inline bool reverseAxes(const void* from, void* to, const std::vector<std::size_t>& dims, std::size_t elementSize)
{
    return withElementSize(elementSize, [&](auto size) { reverseAxes<decltype(size)::value>(from, to, dims); });
}

// The other direction: `from`, column-major over `dims`, into `to`,
// row-major over the same `dims` (what row-major file formats write).
inline bool columnMajorToRowMajor(const void* from, void* to, const std::vector<std::size_t>& dims,
                                  std::size_t elementSize)
{
    return reverseAxes(from, to, std::vector<std::size_t>(dims.rbegin(), dims.rend()), elementSize);
}

}  // namespace kahost
