// Conversion between bands of interleaved rows, as image libraries hand
// them over, and the host's H x W x C column-major arrays: pixel (x, y)
// channel c of an image is element y + x H + c H W.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <tbb/blocked_range2d.h>
#include <tbb/parallel_for.h>

#include "formats/axis_order.h"

namespace kahost {

struct ImageShape {
    std::size_t height;
    std::size_t width;
    std::size_t channels;
};

// The host dimensions of an image: H x W for one channel, H x W x C otherwise.
inline std::vector<std::size_t> hostDimensions(const ImageShape& shape)
{
    if (shape.channels == 1)
        return {shape.height, shape.width};
    return {shape.height, shape.width, shape.channels};
}

namespace detail {

// Rows of a tile, and bytes of each of its rows: a tile of the band then
// fills a quarter of a core's L1 cache, and each of its columns in the
// planes is one cache line of uint8 samples.
constexpr std::size_t tileRows = 64;
constexpr std::size_t tileRowBytes = 256;

// Copies `count` rows from row `first` on between the interleaved band and
// the planes, in the direction `toPlanes` says, tiles in parallel. T is
// only a carrier of the sample's bytes.
template <typename T, bool toPlanes>
void transposeBand(T* band, const ImageShape& shape, std::size_t first, std::size_t count, T* planes)
{
    const std::size_t plane = shape.height * shape.width;
    const std::size_t C = shape.channels;
    const std::size_t rowStride = shape.width * C;
    const std::size_t tileColumns = std::max<std::size_t>(1, tileRowBytes / (C * sizeof(T)));
    const tbb::blocked_range2d<std::size_t> whole(0, count, tileRows, 0, shape.width, tileColumns);
    const std::size_t height = shape.height;
    // Captured by value: stores of byte-sized samples could alias anything
    // reached through a reference, and the loop would reload it each time.
    tbb::parallel_for(whole, [=](const tbb::blocked_range2d<std::size_t>& part) {
        for (std::size_t r0 = part.rows().begin(); r0 < part.rows().end(); r0 += tileRows) {
            const std::size_t r1 = std::min(part.rows().end(), r0 + tileRows);
            for (std::size_t x0 = part.cols().begin(); x0 < part.cols().end(); x0 += tileColumns) {
                const std::size_t x1 = std::min(part.cols().end(), x0 + tileColumns);
                for (std::size_t c = 0; c < C; ++c)
                    for (std::size_t x = x0; x < x1; ++x) {
                        T* __restrict column = planes + c * plane + x * height + first;
                        T* __restrict sample = band + x * C + c;
                        if (toPlanes)
                            for (std::size_t r = r0; r < r1; ++r)
                                column[r] = sample[r * rowStride];
                        else
                            for (std::size_t r = r0; r < r1; ++r)
                                sample[r * rowStride] = column[r];
                    }
            }
        }
    });
}

// Band rows first .. first+count-1, row-major over H x W x C, into their
// place in the column-major planes: the rows of the whole image's axis
// reversal that the band holds, in the same register-turned tiles.
template <std::size_t Size>
void scatterRows(const void* band, const ImageShape& shape, std::size_t first, std::size_t count, void* planes)
{
    const std::vector<std::size_t> dims = {shape.height, shape.width, shape.channels};
    if (count == shape.height) {
        reverseAxes<Size>(band, planes, dims);
        return;
    }
    // A band short of the whole image has more than one row, so the
    // reversal's first axis is the image's height.
    const AxisReversal reversal(dims);
    const std::size_t columns = reversal.columns();
    constexpr std::size_t edge = axis_order_detail::tileEdge<Size>;
    tbb::parallel_for(tbb::blocked_range2d<std::size_t>(first, first + count, edge, 0, columns, edge),
                      [&](const tbb::blocked_range2d<std::size_t>& r) {
                          const auto* tile = static_cast<const unsigned char*>(band) +
                                             ((r.rows().begin() - first) * columns + r.cols().begin()) * Size;
                          reversal.copyTile<Size>(tile, columns, r.rows().begin(), r.rows().end(), r.cols().begin(),
                                                  r.cols().end(), planes);
                      });
}

// The same rows of a one-channel image's plane into the row-major band. The
// plane, read row-major, is W x H, and the band holds its columns first ..
// first+count-1 as the column-major W x count matrix.
template <std::size_t Size>
void gatherGrayRows(const void* plane, const ImageShape& shape, std::size_t first, std::size_t count, void* band)
{
    const AxisReversal reversal({shape.width, count});
    constexpr std::size_t edge = axis_order_detail::tileEdge<Size>;
    const auto* from = static_cast<const unsigned char*>(plane) + first * Size;
    tbb::parallel_for(tbb::blocked_range2d<std::size_t>(0, shape.width, edge, 0, count, edge),
                      [&](const tbb::blocked_range2d<std::size_t>& r) {
                          const auto* tile = from + (r.rows().begin() * shape.height + r.cols().begin()) * Size;
                          reversal.copyTile<Size>(tile, shape.height, r.rows().begin(), r.rows().end(), r.cols().begin(),
                                                  r.cols().end(), band);
                      });
}

template <typename T>
T* carrier(const void* bytes)
{
    return static_cast<T*>(const_cast<void*>(bytes));
}

}  // namespace detail

// Rows first .. first+count-1 of an image, interleaved in `band`, into the
// host array's planes.
inline void scatterBand(const unsigned char* band, const ImageShape& shape, std::size_t first, std::size_t count,
                        std::size_t sampleSize, unsigned char* planes)
{
    switch (sampleSize) {
    case 1: detail::scatterRows<1>(band, shape, first, count, planes); break;
    case 2: detail::scatterRows<2>(band, shape, first, count, planes); break;
    case 4: detail::scatterRows<4>(band, shape, first, count, planes); break;
    default: detail::scatterRows<8>(band, shape, first, count, planes); break;
    }
}

// The same rows of the host array's planes, interleaved into `band`.
inline void gatherBand(const unsigned char* planes, const ImageShape& shape, std::size_t first, std::size_t count,
                       std::size_t sampleSize, unsigned char* band)
{
    using namespace detail;
    if (shape.channels == 1 && shape.width == 1) {
        std::memcpy(band, planes + first * sampleSize, count * sampleSize);
        return;
    }
    // Samples of any type, moved through a same-sized integer; both sides
    // come from allocations aligned for every sample type.
    const bool gray = shape.channels == 1;
    switch (sampleSize) {
    case 1: gray ? gatherGrayRows<1>(planes, shape, first, count, band)
                 : transposeBand<std::uint8_t, false>(carrier<std::uint8_t>(band), shape, first, count, carrier<std::uint8_t>(planes)); break;
    case 2: gray ? gatherGrayRows<2>(planes, shape, first, count, band)
                 : transposeBand<std::uint16_t, false>(carrier<std::uint16_t>(band), shape, first, count, carrier<std::uint16_t>(planes)); break;
    case 4: gray ? gatherGrayRows<4>(planes, shape, first, count, band)
                 : transposeBand<std::uint32_t, false>(carrier<std::uint32_t>(band), shape, first, count, carrier<std::uint32_t>(planes)); break;
    default: gray ? gatherGrayRows<8>(planes, shape, first, count, band)
                  : transposeBand<std::uint64_t, false>(carrier<std::uint64_t>(band), shape, first, count, carrier<std::uint64_t>(planes)); break;
    }
}

}  // namespace kahost
