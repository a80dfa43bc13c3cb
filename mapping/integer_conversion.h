// Double-to-integer conversions of the mapping bodies, free of undefined
// behaviour for every input.
#pragma once

#include <cstdint>

namespace tonelut_detail {

// Truncates toward zero into a signed 64-bit integer. NaN and values outside
// the int64 range give 0, whose low bits are what the hardware conversion's
// "integer indefinite" result would store.
inline std::int64_t truncateToInt64(double value)
{
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (value >= -limit && value < limit)
        return static_cast<std::int64_t>(value);
    return 0;
}

}  // namespace tonelut_detail
