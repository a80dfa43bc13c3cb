// Sizes that a file declares, multiplied without wrapping around.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace kahost {

// Product of the factors, or 0 when it does not fit in 64 bits.
inline std::uint64_t checkedProduct(std::initializer_list<std::uint64_t> factors)
{
    std::uint64_t product = 1;
    for (std::uint64_t f : factors)
        if (__builtin_mul_overflow(product, f, &product))
            return 0;
    return product;
}

}  // namespace kahost
