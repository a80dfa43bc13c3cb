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

template <bool toPlanes, typename Band, typename Planes>
void transposeBySize(Band* band, const ImageShape& shape, std::size_t first, std::size_t count, std::size_t sampleSize,
                     Planes* planes)
{
    // Memory of any sample type, accessed through a same-sized integer;
    // both sides come from allocations aligned for every sample type.
    auto* b = const_cast<void*>(static_cast<const void*>(band));
    auto* p = const_cast<void*>(static_cast<const void*>(planes));
    switch (sampleSize) {
    case 1: transposeBand<std::uint8_t, toPlanes>(static_cast<std::uint8_t*>(b), shape, first, count, static_cast<std::uint8_t*>(p)); break;
    case 2: transposeBand<std::uint16_t, toPlanes>(static_cast<std::uint16_t*>(b), shape, first, count, static_cast<std::uint16_t*>(p)); break;
    case 4: transposeBand<std::uint32_t, toPlanes>(static_cast<std::uint32_t*>(b), shape, first, count, static_cast<std::uint32_t*>(p)); break;
    default: transposeBand<std::uint64_t, toPlanes>(static_cast<std::uint64_t*>(b), shape, first, count, static_cast<std::uint64_t*>(p)); break;
    }
}

}  // namespace detail

// Rows first .. first+count-1 of an image, interleaved in `band`, into the
// host array's planes.
inline void scatterBand(const unsigned char* band, const ImageShape& shape, std::size_t first, std::size_t count,
                        std::size_t sampleSize, unsigned char* planes)
{
    detail::transposeBySize<true>(band, shape, first, count, sampleSize, planes);
}

// The same rows of the host array's planes, interleaved into `band`.
inline void gatherBand(const unsigned char* planes, const ImageShape& shape, std::size_t first, std::size_t count,
                       std::size_t sampleSize, unsigned char* band)
{
    detail::transposeBySize<false>(band, shape, first, count, sampleSize, planes);
}

}  // namespace kahost
