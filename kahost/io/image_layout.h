// Conversion between bands of interleaved rows, as image libraries hand
// them over, and the host's H x W x C column-major arrays: pixel (x, y)
// channel c of an image is element y + x H + c H W.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include <tbb/blocked_range2d.h>
#include <tbb/parallel_for.h>

#include "io/axis_order.h"
#include "io/element_size.h"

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

// Rows read or written at a time: a band of a few MiB, so that the copy
// between the file's layout and the array's stays in cache and the buffer
// stays small.
inline std::size_t bandRows(const ImageShape& shape, std::size_t sampleSize)
{
    const std::size_t rowBytes = shape.width * shape.channels * sampleSize;
    return std::max<std::size_t>(1, std::min(shape.height, (std::size_t(4) << 20) / rowBytes));
}

namespace detail {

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

// The same rows of the planes into the row-major band. Seen from the band,
// its W x C samples of a row are the rows of a matrix whose columns are the
// band's rows: tiles of it are gathered from the planes' columns, turned
// as axis_order.h turns them, and stored as runs of the band's rows.
template <std::size_t Size>
void gatherRows(const void* planes, const ImageShape& shape, std::size_t first, std::size_t count, void* band)
{
    using Value = Element<Size>;
    constexpr std::size_t edge = axis_order_detail::tileEdge<Size>;
    const std::size_t samples = shape.width * shape.channels;  // of one row
    const auto* from = static_cast<const Value*>(planes);
    auto* to = static_cast<Value*>(band);
    const ImageShape s = shape;
    tbb::parallel_for(tbb::blocked_range2d<std::size_t>(0, samples, edge, 0, count, edge),
                      [=](const tbb::blocked_range2d<std::size_t>& r) {
                          Value rowsIn[edge][edge];
                          Value columnsOut[edge][edge];
                          for (std::size_t k0 = r.rows().begin(); k0 < r.rows().end(); k0 += edge) {
                              const std::size_t height = std::min(edge, r.rows().end() - k0);
                              for (std::size_t j0 = r.cols().begin(); j0 < r.cols().end(); j0 += edge) {
                                  const std::size_t width = std::min(edge, r.cols().end() - j0);
                                  for (std::size_t i = 0; i < height; ++i) {
                                      const std::size_t x = (k0 + i) / s.channels, c = (k0 + i) % s.channels;
                                      std::memcpy(rowsIn[i], from + (c * s.width + x) * s.height + first + j0,
                                                  width * Size);
                                  }
                                  axis_order_detail::turnTile<Size>(rowsIn, columnsOut, height, width);
                                  for (std::size_t j = 0; j < width; ++j)
                                      std::memcpy(to + (j0 + j) * samples + k0, columnsOut[j], height * Size);
                              }
                          }
                      });
}

}  // namespace detail

// Rows first .. first+count-1 of an image, interleaved in `band`, into the
// host array's planes.
inline void scatterBand(const unsigned char* band, const ImageShape& shape, std::size_t first, std::size_t count,
                        std::size_t sampleSize, unsigned char* planes)
{
    withElementSize(sampleSize,
                    [&](auto size) { detail::scatterRows<decltype(size)::value>(band, shape, first, count, planes); });
}

// The same rows of the host array's planes, interleaved into `band`.
inline void gatherBand(const unsigned char* planes, const ImageShape& shape, std::size_t first, std::size_t count,
                       std::size_t sampleSize, unsigned char* band)
{
    withElementSize(sampleSize,
                    [&](auto size) { detail::gatherRows<decltype(size)::value>(planes, shape, first, count, band); });
}

}  // namespace kahost
