// Parallel body mapping a double or single image through a tone curve.
//
// Image value x in [0, 1] reads the curve element nearest to x * lastIndex;
// values above 1 read the last element, values below 0 and NaN the first.
// A double result is the curve element's bits unchanged; a single result is
// the element rounded to float.
//
// A body as constructed maps element by element. plannedFor chooses, once
// per call, the loop its pieces run, whether they stream, and fills the
// table that loop reads (see map_image.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "mapping/avx2_kernels.h"
#include "mapping/instruction_set.h"
#include "parallel/run_over_columns.h"

template <typename T>
class ComputeFunctorDoubleSingleArray {
    static_assert(std::is_same<T, double>::value || std::is_same<T, float>::value,
                  "floating classes are double and single");

    static constexpr bool single = std::is_same<T, float>::value;
    // Curves up to this length are rounded to float once per call, so that
    // the single loop gathers floats from a table half the curve's size: at
    // 65536 elements that table stays in a core's 512 KiB L2 where the
    // curve did not, and a 4096x4096 map on one thread went from 21-26 ms
    // to 15-18 ms.
    static constexpr std::uint64_t floatCurveMaxLength = 65536;

public:
    ComputeFunctorDoubleSingleArray(const double* lut, std::size_t lastIndex) : lut(lut), lastIndex(lastIndex) {}

    // The loops a piece can run.
    enum class Kernel {
        elements,          // the arithmetic, element by element
        avx2Double,        // double: eight indices at a time, bits copied
        avx2SingleCurve,   // single: the double curve read and rounded
        avx2FloatCurve,    // single: the curve rounded to float once per call, gathered
    };
    static constexpr Kernel allKernels[] = {Kernel::elements, Kernel::avx2Double, Kernel::avx2SingleCurve,
                                            Kernel::avx2FloatCurve};

    // What one call fills before its run: a short curve as floats.
    struct CallTables {
        alignas(64) float curve[single ? floatCurveMaxLength : 1];
    };

    void operator()(const vrk::ColumnPiece<T>& piece) const
    {
        const T* in = piece.first.begin();
        const T* const inEnd = piece.first.end();
        T* out = piece.second.begin();
        const std::uint64_t count = static_cast<std::uint64_t>(inEnd - in);
        const T scale = static_cast<T>(lastIndex);
        std::uint64_t done = 0;
#if defined(__x86_64__) && defined(__GNUC__)
        if (kernel != Kernel::elements)
            done = tonelut_detail::withStreamHead(
                streamOutput, out, count,
                [&](std::size_t head) {
                    for (std::uint64_t k = 0; k < head; ++k)
                        store(out + k, indexOf(in[k], scale));
                },
                [&](auto stream, std::size_t from) {
                    return vectorLoop<decltype(stream)::value>(in + from, out + from, count - from);
                });
#endif
        for (std::uint64_t k = done; k < count; ++k)
            store(out + k, indexOf(in[k], scale));
    }

    // The body planned for an image of `count` elements, on the calling
    // thread, with `tables` filled for its pieces; they must outlive the run.
    ComputeFunctorDoubleSingleArray plannedFor(std::size_t count, CallTables& tables) const
    {
        Kernel chosen = Kernel::elements;
        if (serves(Kernel::avx2Double))
            chosen = Kernel::avx2Double;
        else if (serves(Kernel::avx2FloatCurve) && count >= 4 * (lastIndex + 1))
            chosen = Kernel::avx2FloatCurve;
        else if (serves(Kernel::avx2SingleCurve))
            chosen = Kernel::avx2SingleCurve;
        return plannedAs(chosen, chosen != Kernel::elements && count >= streamOutputMinBytes / sizeof(T), tables);
    }

    // The plan's loop and whether its stores stream.
    Kernel plannedKernel() const { return kernel; }
    bool streamsOutput() const { return streamOutput; }

    // Whether a piece can run `kernel` for this curve on this processor.
    // The vector loops' indices are 32-bit; for single, the last index as
    // a float must stay below 2^31 too.
    bool serves(Kernel kernel) const
    {
        const bool avx2 = tonelut_detail::chosenInstructionSet() == tonelut_detail::InstructionSet::avx2;
        switch (kernel) {
        case Kernel::elements:
            return true;
        case Kernel::avx2Double:
            return avx2 && !single && lastIndex <= tonelut_detail::avx2MaxLastIndex;
        case Kernel::avx2SingleCurve:
            return avx2 && single && lastIndex <= tonelut_detail::avx2SingleMaxLastIndex;
        case Kernel::avx2FloatCurve:
            return avx2 && single && lastIndex < floatCurveMaxLength;
        }
        return false;
    }

    // The body running `kernel`, which it must serve, with streaming stores
    // if `stream` and the kernel has them; `tables` filled as it needs.
    ComputeFunctorDoubleSingleArray plannedAs(Kernel chosen, bool stream, CallTables& tables) const
    {
        ComputeFunctorDoubleSingleArray body = *this;
        body.kernel = chosen;
        body.streamOutput = stream && chosen != Kernel::elements;
        if (chosen == Kernel::avx2FloatCurve) {
            for (std::uint64_t i = 0; i <= lastIndex; ++i)
                tables.curve[i] = static_cast<float>(lut[i]);
            body.floatCurve = tables.curve;
        }
        return body;
    }

private:
    // An output of 16 MiB or more is written past the caches, and its input
    // fetched past them, so that the curve stays in L2 while the image
    // streams through. 4096x4096 double over a 65536-element curve, two
    // threads: 12.6-16.3 ms against 15.1-20.2 with ordinary loads and
    // stores (a copy of the same bytes 11.4-13.3); streaming stores alone
    // gained nothing.
    static constexpr std::size_t streamOutputMinBytes = std::size_t(1) << 24;

#if defined(__x86_64__) && defined(__GNUC__)
    // The planned vector loop over whole vectors; returns how many it did.
    template <bool Stream>
    std::uint64_t vectorLoop(const T* in, T* out, std::uint64_t count) const
    {
        if constexpr (single) {
            if (kernel == Kernel::avx2SingleCurve)
                return tonelut_detail::mapSingleAvx2<Stream>(in, out, count, lut, lastIndex);
            if (kernel == Kernel::avx2FloatCurve)
                return tonelut_detail::mapSingleAvx2<Stream>(in, out, count, floatCurve, lastIndex);
        } else {
            if (kernel == Kernel::avx2Double)
                return tonelut_detail::mapDoubleAvx2<Stream>(in, out, count, lut, lastIndex);
        }
        return 0;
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
    // The plan (plannedAs); a body as constructed maps element by element.
    Kernel kernel = Kernel::elements;
    bool streamOutput = false;
    const float* floatCurve = nullptr;
};
