// Parallel body mapping a uint8 or uint16 image through a tone curve.
//
// Each curve value v in [0, 1] is scaled back to the class range as
// trunc(v * maxValue + 0.5). When the curve has exactly maxValue + 1
// elements, pixel p reads curve element p; otherwise it reads element
// trunc(p * ratio + 0.5) with ratio = lastIndex / maxValue.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "mapping/avx2_kernels.h"
#include "mapping/cpu_features.h"
#include "mapping/integer_conversion.h"
#include "parallel/run_over_columns.h"

template <typename T>
class ComputeFunctorUintArray {
    static_assert(std::is_same<T, unsigned char>::value || std::is_same<T, unsigned short>::value,
                  "integer classes are uint8 and uint16");

public:
    ComputeFunctorUintArray(const double* lut, double maxValue, std::size_t lastIndex)
        : lut(lut), maxValue(maxValue), lastIndex(lastIndex)
    {
    }

    void operator()(const vrk::ColumnPiece<T>& piece) const
    {
        const T* in = piece.first.begin();
        T* out = piece.second.begin();
        const std::size_t count = static_cast<std::size_t>(piece.first.end() - in);
        if (count == 0)
            return;
        const bool direct = lastIndex == static_cast<std::uint64_t>(maxValue);
        const double ratio = static_cast<double>(lastIndex) / maxValue;

        if constexpr (sizeof(T) == 1) {
            // Every uint8 result fits one 256-entry table, so the loop is a
            // lookup and nothing else.
            T table[256];
            for (std::uint64_t p = 0; p < 256; ++p)
                table[p] = direct ? resultAt(p) : resultAt(scaledIndex(p, ratio));
            std::size_t done = 0;
#if defined(__x86_64__) && defined(__GNUC__)
            if (tonelut_detail::cpuHasAvx2())
                done = tonelut_detail::lookupBytesAvx2(in, out, count, table);
#endif
            for (std::size_t k = done; k < count; ++k)
                out[k] = table[in[k]];
        } else {
            std::size_t done = 0;
#if defined(__x86_64__) && defined(__GNUC__)
            if (tonelut_detail::cpuHasAvx2() && lastIndex <= tonelut_detail::avx2MaxLastIndex) {
                if (!direct && lastIndex < scaledCurveMaxLength && count >= 4 * (lastIndex + 1)) {
                    // A short curve is scaled once per piece, on the stack.
                    T results[scaledCurveMaxLength];
                    for (std::uint64_t i = 0; i <= lastIndex; ++i)
                        results[i] = resultAt(i);
                    done = tonelut_detail::mapUint16ScaledAvx2(in, out, count, results, ratio, lastIndex);
                } else {
                    done = tonelut_detail::mapUint16Avx2(in, out, count, lut, maxValue, direct, ratio, lastIndex);
                }
            }
#endif
            if (direct) {
                for (std::size_t k = done; k < count; ++k)
                    out[k] = resultAt(in[k]);
            } else {
                for (std::size_t k = done; k < count; ++k)
                    out[k] = resultAt(scaledIndex(in[k], ratio));
            }
        }
    }

private:
    static constexpr std::uint64_t scaledCurveMaxLength = 4096;

    // Nearest curve index for pixel p: ratio formed first, then p * ratio + 0.5.
    std::uint64_t scaledIndex(std::uint64_t p, double ratio) const
    {
        const std::int64_t i = tonelut_detail::truncateToInt64(static_cast<double>(p) * ratio + 0.5);
        return std::min(static_cast<std::uint64_t>(i), lastIndex);
    }

    // Curve element i scaled to the class range, stored as its low bits.
    T resultAt(std::uint64_t i) const
    {
        return static_cast<T>(tonelut_detail::truncateToInt64(lut[i] * maxValue + 0.5));
    }

    const double* lut;
    double maxValue;
    std::uint64_t lastIndex;
};
