// Row-major to column-major by the plain loop over every index, the
// reference for the host's tiled reordering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

inline std::size_t elementCountOf(const std::vector<std::size_t>& dims)
{
    std::size_t count = 1;
    for (std::size_t d : dims)
        count *= d;
    return count;
}

// `count` elements of `size` bytes, each different from its neighbours in
// every byte.
inline std::string distinctElements(std::size_t count, std::size_t size)
{
    std::string bytes(count * size, '\0');
    for (std::size_t k = 0; k < count; ++k) {
        std::uint64_t v = (k + 1) * 0x9E3779B97F4A7C15ull;
        for (std::size_t b = 0; b < size; ++b)
            bytes[k * size + b] = char((v >> (8 * (b % 8))) + b);
    }
    return bytes;
}

inline std::string columnMajorOf(const std::string& rowMajor, const std::vector<std::size_t>& dims, std::size_t size)
{
    const std::size_t count = elementCountOf(dims);
    std::string out(count * size, '\0');
    std::vector<std::size_t> index(dims.size(), 0);
    for (std::size_t target = 0; target < count; ++target) {
        std::size_t source = 0;
        for (std::size_t k = 0; k < dims.size(); ++k)
            source = source * dims[k] + index[k];
        out.replace(target * size, size, rowMajor, source * size, size);
        for (std::size_t k = 0; k < dims.size() && ++index[k] == dims[k]; ++k)
            index[k] = 0;
    }
    return out;
}

}  // namespace testing_support
