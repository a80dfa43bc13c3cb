// Elements whose size is known only at run time: the type that moves one,
// and loops over them compiled once for each size an element can have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kahost {

// A value of exactly `Size` bytes, copied by assignment as a whole: one
// word where there is a word of that size.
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
