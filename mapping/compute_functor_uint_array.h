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

#include "mapping/integer_conversion.h"
#include "parallel/run_over_columns.h"

template <typename T>
class ComputeFunctorUintArray {
public:
    ComputeFunctorUintArray(const double* lut, double maxValue, std::size_t lastIndex)
        : lut(lut), maxValue(maxValue), lastIndex(lastIndex)
    {
    }

    void operator()(const vrk::ColumnPiece<T>& piece) const
    {
        const T* in = piece.first.begin();
        const T* const inEnd = piece.first.end();
        T* out = piece.second.begin();
        const std::uint64_t count = static_cast<std::uint64_t>(inEnd - in);
        const std::uint64_t m = static_cast<std::uint64_t>(maxValue);
        const bool direct = lastIndex == m;
        const double ratio = static_cast<double>(lastIndex) / maxValue;

        // A piece with more elements than the class has values is cheaper
        // as one table of every result followed by a plain gather.
        if (count > tableSize) {
            T table[tableSize];
            for (std::uint64_t p = 0; p < tableSize; ++p)
                table[p] = direct ? resultAt(p) : resultAt(scaledIndex(p, ratio));
            for (std::uint64_t k = 0; k < count; ++k)
                out[k] = table[in[k]];
            return;
        }
        if (direct) {
            for (std::uint64_t k = 0; k < count; ++k)
                out[k] = resultAt(in[k]);
        } else {
            for (std::uint64_t k = 0; k < count; ++k)
                out[k] = resultAt(scaledIndex(in[k], ratio));
        }
    }

private:
    static constexpr std::uint64_t tableSize = std::uint64_t(std::numeric_limits<T>::max()) + 1;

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
