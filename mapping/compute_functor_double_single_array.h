// Parallel body mapping a double or single image through a tone curve.
//
// Image value x in [0, 1] reads the curve element nearest to x * lastIndex;
// values above 1 read the last element, values below 0 and NaN the first.
// A double result is the curve element's bits unchanged; a single result is
// the element rounded to float.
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
#include <cstring>
#include <iterator>
#include <type_traits>

#include "mapping/avx2_kernels.h"
#include "mapping/instruction_set.h"
#include "mapping/kernel_row.h"
#include "parallel/run_over_columns.h"

template <typename T>
class ComputeFunctorDoubleSingleArray : private tonelut_detail::KernelRowWords {
    static_assert(std::is_same<T, double>::value || std::is_same<T, float>::value,
                  "floating classes are double and single");

    static constexpr bool single = std::is_same<T, float>::value;
    // Curves up to this length are rounded to float once per call, so that
    // the single loop gathers floats from a table half the curve's size: at
    // 65536 elements that table stays in a core's 512 KiB L2 where the
    // curve did not (docs/performance.md).
    static constexpr std::uint64_t floatCurveMaxLength = 65536;

public:
    ComputeFunctorDoubleSingleArray(const double* lut, std::size_t lastIndex) : lut(lut), lastIndex(lastIndex) {}

    // The table a call may fill before its run.
    enum class Table {
        none,
        floatCurve  // single: the curve rounded to float
    };
    using Kernel = tonelut_detail::KernelRow<ComputeFunctorDoubleSingleArray, T, Table>;

    // What one call fills before its run: a short curve as floats.
    struct CallTables {
        alignas(64) float curve[single ? floatCurveMaxLength : 1];
    };

    void operator()(const vrk::ColumnPiece<T>& piece) const
    {
        const T* in = piece.first.begin();
        T* out = piece.second.begin();
        const std::size_t count = static_cast<std::size_t>(piece.first.end() - in);
        const T scale = static_cast<T>(lastIndex);
        const std::size_t done =
            tonelut_detail::runKernel(*kernel, streamOutput, *this, in, out, count, [&](std::size_t head) {
                for (std::size_t k = 0; k < head; ++k)
                    store(out + k, indexOf(in[k], scale));
            });
        for (std::size_t k = done; k < count; ++k)
            store(out + k, indexOf(in[k], scale));
    }

    // The body planned for an image of `count` elements, on the calling
    // thread, with `tables` filled for its pieces; they must outlive the run.
    ComputeFunctorDoubleSingleArray plannedFor(std::size_t count, CallTables& tables) const
    {
        return plannedAs(chooseKernel(count), count >= streamOutputMinBytes / sizeof(T), tables);
    }

    // The plan's loop and whether its stores stream.
    const Kernel& plannedKernel() const { return *kernel; }
    bool streamsOutput() const { return streamOutput; }

    // Whether a piece can run `kernel` for this curve on this processor.
    bool serves(const Kernel& kernel) const { return kernel.serves(*this); }

    // The body running `kernel`, which it must serve, with streaming stores
    // if `stream` and the kernel has them; `tables` filled as it needs.
    ComputeFunctorDoubleSingleArray plannedAs(const Kernel& chosen, bool stream, CallTables& tables) const
    {
        ComputeFunctorDoubleSingleArray body = *this;
        body.kernel = &chosen;
        body.streamOutput = stream && chosen.streams();
        switch (chosen.table) {
        case Table::none: break;
        case Table::floatCurve:
            for (std::uint64_t i = 0; i <= lastIndex; ++i)
                tables.curve[i] = static_cast<float>(lut[i]);
            body.floatCurve = tables.curve;
            break;
        }
        return body;
    }

private:
    // An output of 16 MiB or more is written past the caches, and its input
    // fetched past them, so that the curve stays in L2 while the image
    // streams through; streaming stores alone gained nothing
    // (docs/performance.md).
    static constexpr std::size_t streamOutputMinBytes = std::size_t(1) << 24;

    // The first row, in the table's order, that serves this curve and pays
    // for an image of `count` elements.
    const Kernel& chooseKernel(std::size_t count) const
    {
        return tonelut_detail::firstServingRow(kernels, *this,
                                               [&](const Kernel& row) { return row.pays(*this, count); });
    }

    // The last row, the arithmetic itself: it serves every curve.
    static const Kernel& arithmetic() { return kernels[std::size(kernels) - 1]; }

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
    // The plan (plannedAs); a body as constructed maps element by element.
    const Kernel* kernel = &arithmetic();
    bool streamOutput = false;
    const float* floatCurve = nullptr;

    using Body = ComputeFunctorDoubleSingleArray;

public:
    // The loops a piece can run, in the order a plan prefers them: each
    // row's name, the instruction set it needs, whether its stores can
    // stream, the table it reads, the curves it serves, the images it pays
    // for, and its loop (see kernel_row.h). The vector loops' indices are
    // 32-bit; for single, the last index as a float must stay below 2^31
    // too.
    static constexpr Kernel kernels[] = {
        // double: eight indices at a time, bits copied.
        {"avx2Double", avx2, mayStream, Table::none,
         [](const Body& b) { return !single && b.lastIndex <= tonelut_detail::avx2MaxLastIndex; }, always,
         [](auto stream, const Body& b, const T* in, T* out, std::size_t count) -> std::size_t {
             if constexpr (!single)
                 return tonelut_detail::mapDoubleAvx2<decltype(stream)::value>(in, out, count, b.lut, b.lastIndex);
             return 0;
         }},
        // single: the curve rounded to float once per call and gathered,
        // which pays once the image is a few times longer than the curve.
        {"avx2FloatCurve", avx2, mayStream, Table::floatCurve,
         [](const Body& b) { return single && b.lastIndex < floatCurveMaxLength; },
         [](const Body& b, std::size_t count) { return count >= 4 * (b.lastIndex + 1); },
         [](auto stream, const Body& b, const T* in, T* out, std::size_t count) -> std::size_t {
             if constexpr (single)
                 return tonelut_detail::mapSingleAvx2<decltype(stream)::value>(in, out, count, b.floatCurve,
                                                                               b.lastIndex);
             return 0;
         }},
        // single: the double curve read and rounded.
        {"avx2SingleCurve", avx2, mayStream, Table::none,
         [](const Body& b) { return single && b.lastIndex <= tonelut_detail::avx2SingleMaxLastIndex; }, always,
         [](auto stream, const Body& b, const T* in, T* out, std::size_t count) -> std::size_t {
             if constexpr (single)
                 return tonelut_detail::mapSingleAvx2<decltype(stream)::value>(in, out, count, b.lut, b.lastIndex);
             return 0;
         }},
        // The arithmetic, element by element.
        {"elements", baseline, ordinary, Table::none, always, always,
         [](auto, const Body&, const T*, T*, std::size_t) -> std::size_t { return 0; }},
    };
};
