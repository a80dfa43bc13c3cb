// Conversion between interleaved row-major pixels, as image files store
// them, and the host's H x W x C column-major arrays.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include "host_failure.h"
#include "kahost/array.h"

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

// The image shape of a host array that can be written as an image, or a
// HostFailure saying why not.
inline ImageShape imageShapeOf(const kaArray_tag* array, const std::string& name, const char* format)
{
    const std::vector<std::size_t> dims = dimensionsOf(array);
    const std::string prefix = std::string("cannot write ") + format + ": ";
    if (kaIsComplex(array))
        throw HostFailure(name, prefix + "the array is complex");
    if (dims.size() > 3 || (dims.size() == 3 && (dims[2] < 1 || dims[2] > 4)))
        throw HostFailure(name, prefix + "expected H x W or H x W x C with C from 1 to 4");
    const ImageShape shape{dims[0], dims[1], dims.size() == 3 ? dims[2] : 1};
    if (shape.height == 0 || shape.width == 0)
        throw HostFailure(name, prefix + "the array is empty");
    if (shape.height > 0x7fffffff || shape.width > 0x7fffffff)
        throw HostFailure(name, prefix + "the image is too large");
    return shape;
}

// Row `row` of an interleaved image, T per sample, into the host array.
template <typename T>
void scatterRow(const T* pixels, const ImageShape& shape, std::size_t row, T* host)
{
    const std::size_t plane = shape.height * shape.width;
    for (std::size_t x = 0; x < shape.width; ++x)
        for (std::size_t c = 0; c < shape.channels; ++c)
            host[row + x * shape.height + c * plane] = pixels[x * shape.channels + c];
}

// A whole interleaved image, its rows `rowBytes` apart in `pixels`, into
// the host array. Each row is copied out first, so `pixels` needs no
// alignment for T.
template <typename T>
void scatterImage(const unsigned char* pixels, std::size_t rowBytes, const ImageShape& shape, kaArray_tag* array)
{
    std::vector<T> row(shape.width * shape.channels);
    for (std::size_t y = 0; y < shape.height; ++y) {
        std::memcpy(row.data(), pixels + y * rowBytes, row.size() * sizeof(T));
        scatterRow(row.data(), shape, y, dataOf<T>(array));
    }
}

// Row `row` of the host array, interleaved.
template <typename T>
void gatherRow(const T* host, const ImageShape& shape, std::size_t row, T* pixels)
{
    const std::size_t plane = shape.height * shape.width;
    for (std::size_t x = 0; x < shape.width; ++x)
        for (std::size_t c = 0; c < shape.channels; ++c)
            pixels[x * shape.channels + c] = host[row + x * shape.height + c * plane];
}

}  // namespace kahost
