// Reference arithmetic for the mapping, written independently of the
// module's bodies: integer index rounding, floor instead of truncating casts.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace reference {

// Curve value scaled to [0, maxValue], rounded half up; NaN gives 0.
inline std::uint64_t scaledValue(double v, double maxValue)
{
    if (std::isnan(v))
        return 0;
    return static_cast<std::uint64_t>(std::floor(v * maxValue + 0.5));
}

// Curve index of integer image value p of a class with maximum m: the
// nearest integer to p * last / m, computed exactly; m is odd, so no tie.
inline std::uint64_t integerIndex(std::uint64_t p, std::uint64_t m, std::uint64_t last)
{
    return (last == m) ? p : (2 * p * last + m) / (2 * m);
}

// Integer image value p of a class with maximum m, through curve `lut`.
inline std::uint64_t integerResult(std::uint64_t p, std::uint64_t m, const std::vector<double>& lut)
{
    return scaledValue(lut[integerIndex(p, m, lut.size() - 1)], double(m));
}

inline std::uint64_t doubleIndex(double x, std::uint64_t last)
{
    if (x >= 0 && x <= 1)
        return std::min<std::uint64_t>(last, std::uint64_t(std::floor(double(last) * x + 0.5)));
    return x > 1 ? last : 0;
}

inline std::uint64_t singleIndex(float x, std::uint64_t last)
{
    if (x >= 0 && x <= 1) {
        volatile float product = float(last) * x;  // rounded to float, never fused
        return std::min<std::uint64_t>(last, std::uint64_t(std::floor(double(product) + 0.5)));
    }
    return x > 1 ? last : 0;
}

inline std::uint64_t bitsOf(double v)
{
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

inline std::uint32_t bitsOf(float v)
{
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

}  // namespace reference
