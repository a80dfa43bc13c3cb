// Parallel body mapping a uint8 or uint16 image through a tone curve.
//
// Each curve value v in [0, 1] is scaled back to the class range as
// trunc(v * maxValue + 0.5). When the curve has exactly maxValue + 1
// elements, pixel p reads curve element p; otherwise it reads element
// trunc(p * ratio + 0.5) with ratio = lastIndex / maxValue.
//
// A body as constructed maps element by element. plannedFor chooses, once
// per call, the loop its pieces run, whether they stream their stores, and
// fills the tables that loop reads (see map_image.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "mapping/avx2_kernels.h"
#include "mapping/instruction_set.h"
#include "mapping/integer_conversion.h"
#include "mapping/table_lookup.h"
#include "parallel/run_over_columns.h"

template <typename T>
class ComputeFunctorUintArray {
    static_assert(std::is_same<T, unsigned char>::value || std::is_same<T, unsigned short>::value,
                  "integer classes are uint8 and uint16");

    static constexpr std::size_t valueCount = std::size_t(std::numeric_limits<T>::max()) + 1;
    // Curves up to this last index are scaled once per call into a table
    // the size of the L1 cache or less; the vector loop's integer index is
    // exact up to here.
    static constexpr std::uint64_t shortCurveMaxLastIndex = 4095;
    // Curves up to this last index have byte-sized indices.
    static constexpr std::uint64_t byteCurveMaxLastIndex = 255;

public:
    ComputeFunctorUintArray(const double* lut, double maxValue, std::size_t lastIndex)
        : lut(lut), maxValue(maxValue), lastIndex(lastIndex)
    {
    }

    // The loops a piece can run.
    enum class Kernel {
        elements,        // the arithmetic, element by element
        pixelTable,      // every pixel value's result looked up, one at a time
        avx2ByteTable,   // uint8: the pixel table through byte shuffles
        avx2ShortCurve,  // uint16: integer index into the curve's scaled results
        avx2ByteCurve,   // uint16: the same index, results' bytes through byte shuffles
        avx2CurveLoads,  // uint16: the curve read with plain loads
    };
    static constexpr Kernel allKernels[] = {Kernel::elements, Kernel::pixelTable, Kernel::avx2ByteTable,
                                            Kernel::avx2ShortCurve, Kernel::avx2ByteCurve, Kernel::avx2CurveLoads};

    // What one call fills before its run. Its one spare pixel result lets
    // a 32-bit load at the last value stay inside.
    struct CallTables {
        alignas(64) T pixelResults[valueCount + 1];
        alignas(64) std::int32_t curveResults[sizeof(T) == 2 ? shortCurveMaxLastIndex + 1 : 1];
        // The results' low bytes, then their high bytes.
        alignas(64) std::uint8_t curveResultBytes[2 * (byteCurveMaxLastIndex + 1)];
    };

    void operator()(const vrk::ColumnPiece<T>& piece) const
    {
        const T* in = piece.first.begin();
        T* out = piece.second.begin();
        const std::size_t count = static_cast<std::size_t>(piece.first.end() - in);
        const double ratio = static_cast<double>(lastIndex) / maxValue;
        std::size_t done = 0;
        switch (kernel) {
        case Kernel::elements:
            break;
        case Kernel::pixelTable:
            done = withStores(in, out, count, ratio, [&](auto stream, std::size_t from) {
                return tonelut_detail::lookupTableWords<T, decltype(stream)::value>(in + from, out + from, count - from,
                                                                                  pixelResults);
            });
            break;
#if defined(__x86_64__) && defined(__GNUC__)
        case Kernel::avx2ByteTable:
            if constexpr (sizeof(T) == 1)
                done = tonelut_detail::lookupBytesAvx2(in, out, count, pixelResults);
            break;
        case Kernel::avx2ShortCurve:
            if constexpr (sizeof(T) == 2)
                done = withStores(in, out, count, ratio, [&](auto stream, std::size_t from) {
                    return tonelut_detail::mapUint16ShortCurveAvx2<decltype(stream)::value>(
                        in + from, out + from, count - from, curveResults, lastIndex);
                });
            break;
        case Kernel::avx2ByteCurve:
            if constexpr (sizeof(T) == 2)
                done = withStores(in, out, count, ratio, [&](auto stream, std::size_t from) {
                    return tonelut_detail::mapUint16ByteCurveAvx2<decltype(stream)::value>(
                        in + from, out + from, count - from, curveResultBytes, curveResultBytes + byteCurveMaxLastIndex + 1,
                        lastIndex);
                });
            break;
        case Kernel::avx2CurveLoads:
            if constexpr (sizeof(T) == 2)
                done = tonelut_detail::mapUint16Avx2(in, out, count, lut, maxValue, isDirect(), ratio, lastIndex);
            break;
#endif
        default:
            break;
        }
        mapElements(in, out, done, count, ratio);
    }

    // The body planned for an image of `count` elements, on the calling
    // thread, with `tables` filled for its pieces; they must outlive the run.
    ComputeFunctorUintArray plannedFor(std::size_t count, CallTables& tables) const
    {
        const Kernel chosen = chooseKernel(count);
        const bool streams =
            chosen == Kernel::avx2ShortCurve || chosen == Kernel::avx2ByteCurve || chosen == Kernel::pixelTable;
        return plannedAs(chosen, streams && streamPays(count), tables);
    }

    // The plan's loop and whether its stores stream.
    Kernel plannedKernel() const { return kernel; }
    bool streamsOutput() const { return streamOutput; }

    // Whether a piece can run `kernel` for this curve on this processor.
    bool serves(Kernel kernel) const
    {
        const bool avx2 = tonelut_detail::chosenInstructionSet() == tonelut_detail::InstructionSet::avx2;
        switch (kernel) {
        case Kernel::elements:
        case Kernel::pixelTable:
            return true;
        case Kernel::avx2ByteTable:
            return avx2 && sizeof(T) == 1;
        case Kernel::avx2ShortCurve:
            return avx2 && sizeof(T) == 2 && !isDirect() && lastIndex <= shortCurveMaxLastIndex;
        case Kernel::avx2ByteCurve:
            return avx2 && sizeof(T) == 2 && !isDirect() && lastIndex <= byteCurveMaxLastIndex;
        case Kernel::avx2CurveLoads:
            return avx2 && sizeof(T) == 2 && lastIndex <= tonelut_detail::avx2MaxLastIndex;
        }
        return false;
    }

    // The body running `kernel`, which it must serve, with streaming stores
    // if `stream` and the kernel has them; `tables` filled as it needs.
    ComputeFunctorUintArray plannedAs(Kernel chosen, bool stream, CallTables& tables) const
    {
        ComputeFunctorUintArray body = *this;
        body.kernel = chosen;
        body.streamOutput = stream;
        if (chosen == Kernel::pixelTable || chosen == Kernel::avx2ByteTable) {
            fillPixelResults(tables.pixelResults);
            body.pixelResults = tables.pixelResults;
        }
        if (chosen == Kernel::avx2ShortCurve) {
            for (std::uint64_t i = 0; i <= lastIndex; ++i)
                tables.curveResults[i] = resultAt(i);
            body.curveResults = tables.curveResults;
        }
        if (chosen == Kernel::avx2ByteCurve) {
            for (std::uint64_t i = 0; i <= byteCurveMaxLastIndex; ++i) {
                const unsigned result = i <= lastIndex ? resultAt(i) : 0;
                tables.curveResultBytes[i] = static_cast<std::uint8_t>(result);
                tables.curveResultBytes[byteCurveMaxLastIndex + 1 + i] = static_cast<std::uint8_t>(result >> 8);
            }
            body.curveResultBytes = tables.curveResultBytes;
        }
        return body;
    }

private:
    // Measured on 1, 4 and 16 Mi-element images: the table of every uint16
    // pixel value's result broke even at 4 Mi and gained a sixth at 16 Mi,
    // for curves too long for the short-curve loop.
    static constexpr std::size_t pixelResultsMinCount = std::size_t(1) << 23;
    // A uint16 output of 16 MiB or more is written past the caches: it
    // would mostly leave them again before anyone reads it, and an ordinary
    // store first reads in the line it writes. (The uint8 loop, bound by its
    // shuffles, gains nothing from them.) For the table loop on 4096x4096
    // over a 65536-element curve: 1.28-1.35 ms against 1.40-1.52 on 15
    // threads, even on two.
    static constexpr std::size_t streamOutputMinBytes = std::size_t(1) << 24;

    bool isDirect() const { return lastIndex == static_cast<std::uint64_t>(maxValue); }

    bool streamPays(std::size_t count) const { return sizeof(T) == 2 && count >= streamOutputMinBytes / sizeof(T); }

    Kernel chooseKernel(std::size_t count) const
    {
        if constexpr (sizeof(T) == 1) {
            // Every uint8 result fits one 256-entry table, so the loop is a
            // lookup and nothing else.
            return serves(Kernel::avx2ByteTable) ? Kernel::avx2ByteTable : Kernel::pixelTable;
        } else {
            // Plain loads from the table outran gathers from it (4096x4096
            // on two threads: 6.3-7.3 ms against 7.2-8.7 with the gathers,
            // whose streaming stores only made them slower).
            if (lastIndex > shortCurveMaxLastIndex && count >= pixelResultsMinCount)
                return Kernel::pixelTable;
            // Scaling a short curve pays once the image is a few times longer.
            if (serves(Kernel::avx2ByteCurve) && count >= 4 * (lastIndex + 1))
                return Kernel::avx2ByteCurve;
            if (serves(Kernel::avx2ShortCurve) && count >= 4 * (lastIndex + 1))
                return Kernel::avx2ShortCurve;
            return serves(Kernel::avx2CurveLoads) ? Kernel::avx2CurveLoads : Kernel::elements;
        }
    }

    // results[p] = the result for pixel value p, for every value of T. On
    // the direct path that is the curve scaled element by element;
    // otherwise the values are mapped in order, a stack-sized run at a
    // time, with ordinary stores since the pieces read the table next.
    void fillPixelResults(T* results) const
    {
        constexpr std::size_t run = 1024;
        static_assert(valueCount % run == 0 || valueCount < run, "runs tile the values");
        results[valueCount] = 0;
        const bool avx2 = tonelut_detail::chosenInstructionSet() == tonelut_detail::InstructionSet::avx2;
        std::size_t first = 0;
        if (isDirect()) {
#if defined(__x86_64__) && defined(__GNUC__)
            if constexpr (sizeof(T) == 2) {
                if (avx2)
                    first = tonelut_detail::scaleCurveUint16Avx2(lut, results, valueCount, maxValue);
            }
#endif
            for (; first < valueCount; ++first)
                results[first] = resultAt(first);
            return;
        }
        const double ratio = static_cast<double>(lastIndex) / maxValue;
        T values[run];
        for (; first < valueCount; first += run) {
            const std::size_t n = std::min(run, valueCount - first);
            for (std::size_t j = 0; j < n; ++j)
                values[j] = static_cast<T>(first + j);
            std::size_t done = 0;
#if defined(__x86_64__) && defined(__GNUC__)
            if constexpr (sizeof(T) == 2) {
                if (avx2 && lastIndex <= tonelut_detail::avx2MaxLastIndex)
                    done = tonelut_detail::mapUint16Avx2(values, results + first, n, lut, maxValue, false, ratio, lastIndex);
            }
#endif
            mapElements(values, results + first, done, n, ratio);
        }
    }

    // Runs a vector loop with the plan's stores (see withStreamHead); the
    // elements before the stream boundary are mapped by the arithmetic.
    template <typename VectorLoop>
    std::size_t withStores(const T* in, T* out, std::size_t count, double ratio, const VectorLoop& loop) const
    {
        return tonelut_detail::withStreamHead(
            streamOutput, out, count, [&](std::size_t head) { mapElements(in, out, 0, head, ratio); }, loop);
    }

    // Elements from `from` to `to`, by the arithmetic itself.
    void mapElements(const T* in, T* out, std::size_t from, std::size_t to, double ratio) const
    {
        if (isDirect()) {
            for (std::size_t k = from; k < to; ++k)
                out[k] = resultAt(in[k]);
        } else {
            for (std::size_t k = from; k < to; ++k)
                out[k] = resultAt(scaledIndex(in[k], ratio));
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
    // The plan (plannedAs); a body as constructed maps element by element.
    Kernel kernel = Kernel::elements;
    bool streamOutput = false;
    const T* pixelResults = nullptr;
    const std::int32_t* curveResults = nullptr;
    const std::uint8_t* curveResultBytes = nullptr;
};
