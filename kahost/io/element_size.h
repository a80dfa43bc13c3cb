// Loops over elements whose size is known only at run time, compiled once
// for each size an element can have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kahost {

namespace detail {

template <std::size_t Size>
struct ElementBytes {
    unsigned char bytes[Size];
};

}  // namespace detail

// The type that moves an element of `Size` bytes as a whole.
template <std::size_t Size>
using ElementType = std::conditional_t<
    Size == 1, std::uint8_t,
    std::conditional_t<Size == 2, std::uint16_t,
                       std::conditional_t<Size == 4, std::uint32_t,
                                          std::conditional_t<Size == 8, std::uint64_t, detail::ElementBytes<Size>>>>>;

// Calls f(std::integral_constant<std::size_t, size>{}) for an element of 1,
// 2, 4, 8 or 16 bytes (a complex double the largest); returns false,
// calling nothing, for any other size.
template <typename F>
bool withElementSize(std::size_t size, F&& f)
{
    switch (size) {
    case 1: f(std::integral_constant<std::size_t, 1>{}); return true;
    case 2: f(std::integral_constant<std::size_t, 2>{}); return true;
    case 4: f(std::integral_constant<std::size_t, 4>{}); return true;
    case 8: f(std::integral_constant<std::size_t, 8>{}); return true;
    case 16: f(std::integral_constant<std::size_t, 16>{}); return true;
    default: return false;
    }
}

}  // namespace kahost
