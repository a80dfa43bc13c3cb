#include "io/half_float.h"

#include <cmath>
#include <cstring>

namespace kahost {

float singleOfHalf(std::uint16_t half)
{
    const std::uint32_t sign = std::uint32_t(half & 0x8000) << 16, exponent = (half >> 10) & 0x1f,
                        mantissa = half & 0x3ff;
    if (exponent == 0) {  // zero or subnormal: mantissa x 2^-24
        const float magnitude = std::ldexp(float(mantissa), -24);
        return sign != 0 ? -magnitude : magnitude;
    }
    const std::uint32_t bits =
        sign | (exponent == 0x1f ? 0x7f800000u : (exponent + 112) << 23) | mantissa << 13;  // 112: 127 - 15
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::uint16_t halfOfSingle(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const auto sign = std::uint16_t((bits >> 16) & 0x8000);
    const std::uint32_t magnitude = bits & 0x7fffffff;
    if (magnitude > 0x7f800000)  // NaN, kept quiet, with the top of its payload
        return std::uint16_t(sign | 0x7e00 | ((magnitude >> 13) & 0x1ff));
    if (magnitude >= 0x477ff000)  // 65520 and above: nearer infinity's step than 65504
        return std::uint16_t(sign | 0x7c00);
    if (magnitude < 0x38800000) {
        // Below the smallest normal half (2^-14): a multiple of 2^-24,
        // rounded to nearest even by the default rounding mode. A result
        // of 1024 is that smallest normal, whose bits follow on.
        const float steps = std::nearbyint(std::ldexp(std::fabs(value), 24));
        return std::uint16_t(sign | std::uint16_t(steps));
    }
    // 13 bits of mantissa dropped: up when above half of their step, or at
    // half with the kept bits odd; a carry moves into the exponent.
    const std::uint32_t rounded = magnitude + 0xfff + ((magnitude >> 13) & 1);
    return std::uint16_t(sign | ((rounded - 0x38000000) >> 13));  // exponent rebased from 127 to 15
}

ArrayPtr singleArrayOf(const kaArray_tag* half)
{
    ArrayPtr single = createArray(kaSINGLE_CLASS, dimensionsOf(half));
    const auto* from = dataOf<std::uint16_t>(half);
    float* to = dataOf<float>(single.get());
    for (std::size_t k = 0, n = kaGetNumberOfElements(half); k < n; ++k)
        to[k] = singleOfHalf(from[k]);
    return single;
}

ArrayPtr halfArrayOf(const kaArray_tag* single)
{
    ArrayPtr half = createArray(kaHALF_CLASS, dimensionsOf(single));
    const float* from = dataOf<float>(single);
    auto* to = dataOf<std::uint16_t>(half.get());
    for (std::size_t k = 0, n = kaGetNumberOfElements(single); k < n; ++k)
        to[k] = halfOfSingle(from[k]);
    return half;
}

}  // namespace kahost
