// Parallel body mapping a uint8 or uint16 image through a tone curve.
//
// Each curve value v in [0, 1] is scaled back to the class range as
// trunc(v * maxValue + 0.5). When the curve has exactly maxValue + 1
// elements, pixel p reads curve element p; otherwise it reads element
// trunc(p * ratio + 0.5) with ratio = lastIndex / maxValue.
//
// A body can instead look every result up in a table of all pixel values'
// results that its caller filled once for the call (mapIntegerImage does
// so for large uint16 images over long curves).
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

    // Room for the result of every value of T. Its one spare element lets
    // a 32-bit load at the last value stay inside.
    struct PixelResults {
        alignas(64) T values[std::size_t(std::numeric_limits<T>::max()) + 2];
    };

    void operator()(const vrk::ColumnPiece<T>& piece) const
    {
        const T* in = piece.first.begin();
        T* out = piece.second.begin();
        const std::size_t count = static_cast<std::size_t>(piece.first.end() - in);
        if (pixelResults != nullptr)
            lookUp(in, out, count);
        else
            mapElements(in, out, count);
    }

    // Whether a uint16 image of `count` elements maps faster through a
    // table of every pixel value's result, built once per call, than
    // element by element. That holds for long curves, whose per-element
    // work reads a curve too large for the core's caches, once the image is
    // many times the table's size.
    bool pixelResultsPay(std::size_t count) const
    {
        return sizeof(T) == 2 && lastIndex > shortCurveMaxLastIndex && count >= pixelResultsMinCount;
    }

    // table.values[p] = the result for pixel value p, for every value of T:
    // the values mapped in order, a stack-sized run at a time.
    void fillPixelResults(PixelResults& table) const
    {
        constexpr std::size_t run = 1024, valueCount = std::size_t(std::numeric_limits<T>::max()) + 1;
        static_assert(valueCount % run == 0 || valueCount < run, "runs tile the values");
        T values[run];
        for (std::size_t first = 0; first < valueCount; first += run) {
            const std::size_t n = std::min(run, valueCount - first);
            for (std::size_t j = 0; j < n; ++j)
                values[j] = static_cast<T>(first + j);
            mapElements(values, table.values + first, n);
        }
        table.values[valueCount] = 0;
    }

    // The same mapping through a filled table, which must outlive the run,
    // for an image of `count` elements.
    ComputeFunctorUintArray withPixelResults(const PixelResults& table, std::size_t count) const
    {
        ComputeFunctorUintArray body = *this;
        body.pixelResults = table.values;
        body.streamOutput = count >= streamOutputMinCount;
        return body;
    }

private:
    // Curves up to this last index are scaled once per piece into a table
    // the size of the L1 cache or less; the vector loop's integer index is
    // exact up to here.
    static constexpr std::uint64_t shortCurveMaxLastIndex = 4095;
    static constexpr std::size_t pixelResultsMinCount = std::size_t(1) << 20;
    // From here on the output is written past the caches: at 16 MiB and
    // more it would mostly leave them again before anyone reads it.
    static constexpr std::size_t streamOutputMinCount = std::size_t(1) << 23;

    void lookUp(const T* in, T* out, std::size_t count) const
    {
        std::size_t done = 0;
#if defined(__x86_64__) && defined(__GNUC__)
        if constexpr (sizeof(T) == 2) {
            if (tonelut_detail::cpuHasAvx2())
                done = streamOutput ? tonelut_detail::lookupUint16Avx2<true>(in, out, count, pixelResults)
                                    : tonelut_detail::lookupUint16Avx2<false>(in, out, count, pixelResults);
        }
#endif
        for (std::size_t k = done; k < count; ++k)
            out[k] = pixelResults[in[k]];
    }

    void mapElements(const T* in, T* out, std::size_t count) const
    {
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
                if (!direct && lastIndex <= shortCurveMaxLastIndex && count >= 4 * (lastIndex + 1)) {
                    // A short curve is scaled once per piece, on the stack.
                    std::int32_t results[shortCurveMaxLastIndex + 1];
                    for (std::uint64_t i = 0; i <= lastIndex; ++i)
                        results[i] = resultAt(i);
                    done = tonelut_detail::mapUint16ShortCurveAvx2(in, out, count, results, lastIndex);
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
    const T* pixelResults = nullptr;  // a caller's PixelResults, or none
    bool streamOutput = false;        // with pixelResults: stores bypass the caches
};
