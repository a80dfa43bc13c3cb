// Parallel body mapping a double or single image through a tone curve.
//
// Image value x in [0, 1] reads the curve element nearest to x * lastIndex;
// values above 1 read the last element, values below 0 and NaN the first.
// A double result is the curve element's bits unchanged; a single result is
// the element rounded to float.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "mapping/avx2_kernels.h"
#include "mapping/cpu_features.h"
#include "parallel/run_over_columns.h"

template <typename T>
class ComputeFunctorDoubleSingleArray {
    static_assert(std::is_same<T, double>::value || std::is_same<T, float>::value,
                  "floating classes are double and single");

public:
    ComputeFunctorDoubleSingleArray(const double* lut, std::size_t lastIndex) : lut(lut), lastIndex(lastIndex) {}

    void operator()(const vrk::ColumnPiece<T>& piece) const
    {
        const T* in = piece.first.begin();
        const T* const inEnd = piece.first.end();
        T* out = piece.second.begin();
        const std::uint64_t count = static_cast<std::uint64_t>(inEnd - in);
        const T scale = static_cast<T>(lastIndex);
        std::uint64_t done = 0;
#if defined(__x86_64__) && defined(__GNUC__)
        if (tonelut_detail::cpuHasAvx2()) {
            if constexpr (std::is_same<T, double>::value) {
                if (lastIndex <= tonelut_detail::avx2MaxLastIndex)
                    done = tonelut_detail::mapDoubleAvx2(in, out, count, lut, lastIndex);
            } else {
                if (lastIndex <= tonelut_detail::avx2SingleMaxLastIndex)
                    done = mapSingle(in, out, count);
            }
        }
#endif
        for (std::uint64_t k = done; k < count; ++k)
            store(out + k, indexOf(in[k], scale));
    }

private:
    // Short curves are rounded to float once per piece, on the stack, so
    // that the loop reads floats.
    static constexpr std::uint64_t floatCurveMaxLength = 4096;

#if defined(__x86_64__) && defined(__GNUC__)
    std::uint64_t mapSingle(const float* in, float* out, std::uint64_t count) const
    {
        if (lastIndex < floatCurveMaxLength && count >= 4 * (lastIndex + 1)) {
            float curve[floatCurveMaxLength];
            for (std::uint64_t i = 0; i <= lastIndex; ++i)
                curve[i] = static_cast<float>(lut[i]);
            return tonelut_detail::mapSingleAvx2(in, out, count, curve, lastIndex);
        }
        return tonelut_detail::mapSingleAvx2(in, out, count, lut, lastIndex);
    }
#endif

    // The product is formed in T's precision, then 0.5 is added in double.
    // The clamp matters only for single with curves of 2^24 + 3 elements or
    // more, where lastIndex can round upward on conversion to float.
    std::uint64_t indexOf(T x, T scale) const
    {
        if (x >= T(0) && x <= T(1)) {
            const T product = scale * x;
            const double position = static_cast<double>(product) + 0.5;
            return std::min(static_cast<std::uint64_t>(static_cast<std::int64_t>(position)), lastIndex);
        }
        if (x > T(1))
            return lastIndex;
        return 0;
    }

    void store(T* target, std::uint64_t i) const
    {
        if constexpr (std::is_same<T, double>::value)
            std::memcpy(target, lut + i, sizeof(double));  // bit for bit, NaN payloads included
        else
            *target = static_cast<float>(lut[i]);
    }

    const double* lut;
    std::uint64_t lastIndex;
};
