// Parallel body mapping a uint8 or uint16 image through a tone curve.
//
// Each curve value v in [0, 1] is scaled back to the class range as
// trunc(v * maxValue + 0.5). When the curve has exactly maxValue + 1
// elements, pixel p reads curve element p; otherwise it reads element
// trunc(p * ratio + 0.5) with ratio = lastIndex / maxValue.
//
// A body as constructed maps element by element. plannedFor takes, once
// per call, the first row of the body's kernel table (`kernels`, at the
// end of the class) that serves the curve and pays for the image, whether
// its stores stream, and fills the table its loop reads (see map_image.h
// and kernel_row.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <type_traits>

#include "mapping/avx2_kernels.h"
#include "mapping/instruction_set.h"
#include "mapping/integer_conversion.h"
#include "mapping/kernel_row.h"
#include "mapping/table_lookup.h"
#include "parallel/run_over_columns.h"

template <typename T>
class ComputeFunctorUintArray : private tonelut_detail::KernelRowWords {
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
    {}

    // The tables a call may fill before its run, one per kind of loop.
    enum class Table {
        none,
        pixelResults,     // every pixel value's result
        curveResults,     // uint16: every curve element's result, as int32
        curveResultBytes  // uint16: the same, low bytes then high bytes
    };
    using Kernel = tonelut_detail::KernelRow<ComputeFunctorUintArray, T, Table>;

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
        mapRun(in, piece.second.begin(), static_cast<std::size_t>(piece.first.end() - in));
    }

    // The body planned for an image of `count` elements, on the calling
    // thread, with `tables` filled for its pieces; they must outlive the run.
    ComputeFunctorUintArray plannedFor(std::size_t count, CallTables& tables) const
    {
        return plannedAs(chooseKernel(count), streamPays(count), tables);
    }

    // The plan's loop and whether its stores stream.
    const Kernel& plannedKernel() const { return *kernel; }
    bool streamsOutput() const { return streamOutput; }

    // Whether a piece can run `kernel` for this curve on this processor.
    bool serves(const Kernel& kernel) const { return kernel.serves(*this); }

    // The body running `kernel`, which it must serve, with streaming stores
    // if `stream` and the kernel has them; `tables` filled as it needs.
    ComputeFunctorUintArray plannedAs(const Kernel& chosen, bool stream, CallTables& tables) const
    {
        ComputeFunctorUintArray body = running(chosen, stream);
        switch (chosen.table) {
        case Table::none: break;
        case Table::pixelResults:
            fillPixelResults(tables.pixelResults);
            body.pixelResults = tables.pixelResults;
            break;
        case Table::curveResults:
            for (std::uint64_t i = 0; i <= lastIndex; ++i)
                tables.curveResults[i] = resultAt(i);
            body.curveResults = tables.curveResults;
            break;
        case Table::curveResultBytes:
            for (std::uint64_t i = 0; i <= byteCurveMaxLastIndex; ++i) {
                const unsigned result = i <= lastIndex ? resultAt(i) : 0;
                tables.curveResultBytes[i] = static_cast<std::uint8_t>(result);
                tables.curveResultBytes[byteCurveMaxLastIndex + 1 + i] = static_cast<std::uint8_t>(result >> 8);
            }
            body.curveResultBytes = tables.curveResultBytes;
            break;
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
    // shuffles, gains nothing from them.) The table loop gains on many
    // threads and loses nothing on two (docs/performance.md).
    static constexpr std::size_t streamOutputMinBytes = std::size_t(1) << 24;

    bool isDirect() const { return lastIndex == static_cast<std::uint64_t>(maxValue); }

    // The curve indices per pixel step on the scaled path.
    double indexRatio() const { return static_cast<double>(lastIndex) / maxValue; }

    bool streamPays(std::size_t count) const { return sizeof(T) == 2 && count >= streamOutputMinBytes / sizeof(T); }

    // The first row, in the table's order, that serves this curve and pays
    // for an image of `count` elements.
    const Kernel& chooseKernel(std::size_t count) const
    {
        return tonelut_detail::firstServingRow(kernels, *this,
                                               [&](const Kernel& row) { return row.pays(*this, count); });
    }

    // The last row, the arithmetic itself: it serves every curve.
    static const Kernel& arithmetic() { return kernels[std::size(kernels) - 1]; }

    // This body running `chosen`; its tables are left to plannedAs.
    ComputeFunctorUintArray running(const Kernel& chosen, bool stream) const
    {
        ComputeFunctorUintArray body = *this;
        body.kernel = &chosen;
        body.streamOutput = stream && chosen.streams();
        return body;
    }

    // results[p] = the result for pixel value p, for every value of T. On
    // the direct path that is the curve scaled element by element;
    // otherwise the values are mapped in order, a stack-sized run at a
    // time, by the first row that serves this curve without a table of its
    // own, with ordinary stores since the pieces read the table next.
    void fillPixelResults(T* results) const
    {
        constexpr std::size_t run = 1024;
        static_assert(valueCount % run == 0 || valueCount < run, "runs tile the values");
        results[valueCount] = 0;
        std::size_t first = 0;
        if (isDirect()) {
            if constexpr (sizeof(T) == 2) {
                if (tonelut_detail::runsHere(tonelut_detail::InstructionSet::avx2))
                    first = tonelut_detail::scaleCurveUint16Avx2(lut, results, valueCount, maxValue);
            }
            for (; first < valueCount; ++first)
                results[first] = resultAt(first);
            return;
        }
        const Kernel& withoutTable =
            tonelut_detail::firstServingRow(kernels, *this, [](const Kernel& row) { return row.table == Table::none; });
        const ComputeFunctorUintArray filler = running(withoutTable, false);
        T values[run];
        for (; first < valueCount; first += run) {
            const std::size_t n = std::min(run, valueCount - first);
            for (std::size_t j = 0; j < n; ++j)
                values[j] = static_cast<T>(first + j);
            filler.mapRun(values, results + first, n);
        }
    }

    // `count` elements by the plan: its loop from the start, the
    // arithmetic for the rest and for the elements before a stream boundary.
    void mapRun(const T* in, T* out, std::size_t count) const
    {
        const double ratio = indexRatio();
        const std::size_t done =
            tonelut_detail::runKernel(*kernel, streamOutput, *this, in, out, count,
                                      [&](std::size_t head) { mapElements(in, out, 0, head, ratio); });
        mapElements(in, out, done, count, ratio);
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
    const Kernel* kernel = &arithmetic();
    bool streamOutput = false;
    const T* pixelResults = nullptr;
    const std::int32_t* curveResults = nullptr;
    const std::uint8_t* curveResultBytes = nullptr;

    using Body = ComputeFunctorUintArray;

public:
    // The loops a piece can run, in the order a plan prefers them: each
    // row's name, the instruction set it needs, whether its stores can
    // stream, the table it reads, the curves it serves, the images it pays
    // for, and its loop (see kernel_row.h).
    static constexpr Kernel kernels[] = {
        // uint8: every result fits one 256-entry table, so the loop is a
        // lookup and nothing else.
        {"avx2ByteTable", avx2, ordinary, Table::pixelResults, [](const Body&) { return sizeof(T) == 1; }, always,
         [](auto, const Body& b, const T* in, T* out, std::size_t count) -> std::size_t {
             if constexpr (sizeof(T) == 1)
                 return tonelut_detail::lookupBytesAvx2(in, out, count, b.pixelResults);
             return 0;
         }},
        // Every pixel value's result looked up, one at a time: for uint16
        // over curves too long for the short-curve loops, plain loads from
        // it outran gathers from it, whose streaming stores only made them
        // slower (docs/performance.md).
        {"pixelTable", baseline, mayStream, Table::pixelResults, always,
         [](const Body& b, std::size_t count) {
             return sizeof(T) == 1 || (b.lastIndex > shortCurveMaxLastIndex && count >= pixelResultsMinCount);
         },
         [](auto stream, const Body& b, const T* in, T* out, std::size_t count) -> std::size_t {
             return tonelut_detail::lookupTableWords<T, decltype(stream)::value>(in, out, count, b.pixelResults);
         }},
        // uint16: the integer index of avx2ShortCurve, the results' bytes
        // through byte shuffles. Scaling a short curve pays once the image
        // is a few times longer.
        {"avx2ByteCurve", avx2, mayStream, Table::curveResultBytes,
         [](const Body& b) { return sizeof(T) == 2 && !b.isDirect() && b.lastIndex <= byteCurveMaxLastIndex; },
         [](const Body& b, std::size_t count) { return count >= 4 * (b.lastIndex + 1); },
         [](auto stream, const Body& b, const T* in, T* out, std::size_t count) -> std::size_t {
             if constexpr (sizeof(T) == 2)
                 return tonelut_detail::mapUint16ByteCurveAvx2<decltype(stream)::value>(
                     in, out, count, b.curveResultBytes, b.curveResultBytes + byteCurveMaxLastIndex + 1, b.lastIndex);
             return 0;
         }},
        // uint16: an integer index into the curve's scaled results.
        {"avx2ShortCurve", avx2, mayStream, Table::curveResults,
         [](const Body& b) { return sizeof(T) == 2 && !b.isDirect() && b.lastIndex <= shortCurveMaxLastIndex; },
         [](const Body& b, std::size_t count) { return count >= 4 * (b.lastIndex + 1); },
         [](auto stream, const Body& b, const T* in, T* out, std::size_t count) -> std::size_t {
             if constexpr (sizeof(T) == 2)
                 return tonelut_detail::mapUint16ShortCurveAvx2<decltype(stream)::value>(in, out, count, b.curveResults,
                                                                                         b.lastIndex);
             return 0;
         }},
        // uint16: the curve read with plain loads.
        {"avx2CurveLoads", avx2, ordinary, Table::none,
         [](const Body& b) { return sizeof(T) == 2 && b.lastIndex <= tonelut_detail::avx2MaxLastIndex; }, always,
         [](auto, const Body& b, const T* in, T* out, std::size_t count) -> std::size_t {
             if constexpr (sizeof(T) == 2)
                 return tonelut_detail::mapUint16Avx2(in, out, count, b.lut, b.maxValue, b.isDirect(), b.indexRatio(),
                                                      b.lastIndex);
             return 0;
         }},
        // The arithmetic, element by element.
        {"elements", baseline, ordinary, Table::none, always, always,
         [](auto, const Body&, const T*, T*, std::size_t) -> std::size_t { return 0; }},
    };
};
