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
            mapElements(in, out, count, streamOutput);
    }

    // The same mapping for an image of `count` elements. A uint16 output of
    // 16 MiB or more is written with streaming stores, past the caches: it
    // would mostly leave them again before anyone reads it, and an ordinary
    // store first reads in the line it writes. (The uint8 loop, bound by its
    // shuffles, gains nothing from them.)
    ComputeFunctorUintArray forImageOf(std::size_t count) const
    {
        ComputeFunctorUintArray body = *this;
        body.streamOutput = sizeof(T) == 2 && count >= streamOutputMinBytes / sizeof(T);
        return body;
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

    // table.values[p] = the result for pixel value p, for every value of T.
    // On the direct path that is the curve scaled element by element;
    // otherwise the values are mapped in order, a stack-sized run at a
    // time, with ordinary stores since the pieces read the table next.
    void fillPixelResults(PixelResults& table) const
    {
        constexpr std::size_t run = 1024, valueCount = std::size_t(std::numeric_limits<T>::max()) + 1;
        static_assert(valueCount % run == 0 || valueCount < run, "runs tile the values");
        table.values[valueCount] = 0;
        std::size_t first = 0;
        if (lastIndex == static_cast<std::uint64_t>(maxValue)) {
#if defined(__x86_64__) && defined(__GNUC__)
            if constexpr (sizeof(T) == 2) {
                if (tonelut_detail::cpuHasAvx2())
                    first = tonelut_detail::scaleCurveUint16Avx2(lut, table.values, valueCount, maxValue);
            }
#endif
            for (; first < valueCount; ++first)
                table.values[first] = resultAt(first);
        }
        T values[run];
        for (; first < valueCount; first += run) {
            const std::size_t n = std::min(run, valueCount - first);
            for (std::size_t j = 0; j < n; ++j)
                values[j] = static_cast<T>(first + j);
            mapElements(values, table.values + first, n, false);
        }
    }

    // The same mapping through a filled table, which must outlive the run.
    ComputeFunctorUintArray withPixelResults(const PixelResults& table) const
    {
        ComputeFunctorUintArray body = *this;
        body.pixelResults = table.values;
        return body;
    }

private:
    // Curves up to this last index are scaled once per piece into a table
    // the size of the L1 cache or less; the vector loop's integer index is
    // exact up to here.
    static constexpr std::uint64_t shortCurveMaxLastIndex = 4095;
    // Measured on 1, 4 and 16 Mi-element images: the table broke even at
    // 4 Mi and gained a sixth at 16 Mi.
    static constexpr std::size_t pixelResultsMinCount = std::size_t(1) << 23;
    static constexpr std::size_t streamOutputMinBytes = std::size_t(1) << 24;

    // Runs a vector loop, called as loop(tag, from) with tag std::true_type
    // for streaming stores or std::false_type for ordinary ones, and returns
    // how many leading elements are done. Streaming stores need out aligned
    // to 32 bytes, so scalar(0, head) maps the elements before that
    // boundary and the loop starts at head.
    template <typename VectorLoop, typename ScalarLoop>
    static std::size_t runVectorLoop(T* out, std::size_t count, bool stream, const VectorLoop& loop,
                                     const ScalarLoop& scalar)
    {
        if (!stream)
            return loop(std::false_type{}, 0);
        const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(out) % 32;
        const std::size_t head = misalignment == 0 ? 0 : std::min(count, (32 - misalignment) / sizeof(T));
        scalar(0, head);
        return head + loop(std::true_type{}, head);
    }

    void lookUp(const T* in, T* out, std::size_t count) const
    {
        const auto scalar = [&](std::size_t from, std::size_t to) {
            for (std::size_t k = from; k < to; ++k)
                out[k] = pixelResults[in[k]];
        };
        std::size_t done = 0;
#if defined(__x86_64__) && defined(__GNUC__)
        if constexpr (sizeof(T) == 2) {
            if (tonelut_detail::cpuHasAvx2()) {
                done = runVectorLoop(out, count, streamOutput, [&](auto stream, std::size_t from) {
                    return tonelut_detail::lookupUint16Avx2<decltype(stream)::value>(in + from, out + from, count - from,
                                                                                     pixelResults);
                }, scalar);
            }
        }
#endif
        scalar(done, count);
    }

    // `stream` is honoured by the uint16 loops only (see forImageOf).
    void mapElements(const T* in, T* out, std::size_t count, bool stream) const
    {
        if (count == 0)
            return;
        const bool direct = lastIndex == static_cast<std::uint64_t>(maxValue);
        const double ratio = static_cast<double>(lastIndex) / maxValue;
        std::size_t done = 0;

        if constexpr (sizeof(T) == 1) {
            // Every uint8 result fits one 256-entry table, so the loop is a
            // lookup and nothing else.
            T table[256];
            for (std::uint64_t p = 0; p < 256; ++p)
                table[p] = direct ? resultAt(p) : resultAt(scaledIndex(p, ratio));
            const auto scalar = [&](std::size_t from, std::size_t to) {
                for (std::size_t k = from; k < to; ++k)
                    out[k] = table[in[k]];
            };
#if defined(__x86_64__) && defined(__GNUC__)
            if (tonelut_detail::cpuHasAvx2())
                done = tonelut_detail::lookupBytesAvx2(in, out, count, table);
#endif
            scalar(done, count);
        } else {
            const auto scalar = [&](std::size_t from, std::size_t to) {
                for (std::size_t k = from; k < to; ++k)
                    out[k] = resultAt(direct ? in[k] : scaledIndex(in[k], ratio));
            };
#if defined(__x86_64__) && defined(__GNUC__)
            if (tonelut_detail::cpuHasAvx2() && lastIndex <= tonelut_detail::avx2MaxLastIndex) {
                if (!direct && lastIndex <= shortCurveMaxLastIndex && count >= 4 * (lastIndex + 1)) {
                    // A short curve is scaled once per piece, on the stack.
                    std::int32_t results[shortCurveMaxLastIndex + 1];
                    for (std::uint64_t i = 0; i <= lastIndex; ++i)
                        results[i] = resultAt(i);
                    done = runVectorLoop(out, count, stream, [&](auto streamed, std::size_t from) {
                        return tonelut_detail::mapUint16ShortCurveAvx2<decltype(streamed)::value>(
                            in + from, out + from, count - from, results, lastIndex);
                    }, scalar);
                } else {
                    // No streaming form: large images over long curves take
                    // the per-call table instead.
                    done = tonelut_detail::mapUint16Avx2(in, out, count, lut, maxValue, direct, ratio, lastIndex);
                }
            }
#endif
            scalar(done, count);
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
    bool streamOutput = false;        // stores bypass the caches (forImageOf)
};
