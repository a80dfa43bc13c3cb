// A row of a mapping body's kernel table: one loop a piece can run, with
// everything a plan needs to know of it. A body keeps its rows in one
// array, `kernels`, in the order its plans prefer them; its plan takes the
// first row that serves the curve and pays for the image, so the last row,
// the arithmetic itself, must serve and pay always. A new loop is one row.
//
// A loop maps whole vectors (or words) from the start of the elements it
// is given and returns how many it did; the body maps the rest with its
// scalar arithmetic. It is called with std::false_type for ordinary stores
// or std::true_type for streaming ones, which bypass the caches and need
// `out` aligned to 32 bytes; a row written as a generic lambda over that
// tag gives both forms at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "mapping/instruction_set.h"

namespace tonelut_detail {

// Whether a row's loop has a streaming form.
enum class Stores { ordinary, mayStream };

// The words a body's rows are written in, for the body to inherit: what a
// loop needs, whether it streams, and the test of a row that serves every
// curve or pays for every image.
struct KernelRowWords {
    static constexpr InstructionSet avx2 = InstructionSet::avx2;
    static constexpr InstructionSet baseline = InstructionSet::baseline;
    static constexpr Stores mayStream = Stores::mayStream;
    static constexpr Stores ordinary = Stores::ordinary;
    template <typename Body>
    static bool always(const Body&)
    {
        return true;
    }
    template <typename Body>
    static bool always(const Body&, std::size_t)
    {
        return true;
    }
};

// Body is the mapping body, T its element type, Table the body's names for
// the tables a call fills.
template <typename Body, typename T, typename Table>
struct KernelRow {
    using Serves = bool (*)(const Body& body);
    using Pays = bool (*)(const Body& body, std::size_t count);
    using OrdinaryLoop = std::size_t (*)(std::false_type, const Body& body, const T* in, T* out, std::size_t count);
    using StreamingLoop = std::size_t (*)(std::true_type, const Body& body, const T* in, T* out, std::size_t count);

    template <typename Loop>
    constexpr KernelRow(const char* name, InstructionSet needs, Stores stores, Table table, Serves servesCurve,
                        Pays pays, Loop loop)
        : name(name),
          needs(needs),
          table(table),
          servesCurve(servesCurve),
          pays(pays),
          ordinary(loop),
          streaming(stores == Stores::mayStream ? StreamingLoop(loop) : nullptr)
    {}

    // Whether its loop can run in this process and is exact for `body`'s curve.
    bool serves(const Body& body) const { return runsHere(needs) && servesCurve(body); }
    bool streams() const { return streaming != nullptr; }

    const char* name;      // for test messages and benchmark names
    InstructionSet needs;  // what its loop is compiled for
    Table table;           // what the plan fills for it before the run
    Serves servesCurve;    // whether its loop is exact for the body's curve
    Pays pays;             // whether a plan for `count` elements takes it, where it serves
    OrdinaryLoop ordinary;
    StreamingLoop streaming;  // null where its stores never stream
};

// The first row of a body's `kernels` that serves `body` and is accepted
// by accept(row), or the last row, the arithmetic itself, where none is.
template <typename Row, std::size_t N, typename Body, typename Accept>
inline const Row& firstServingRow(const Row (&kernels)[N], const Body& body, const Accept& accept)
{
    for (const Row& row : kernels)
        if (row.serves(body) && accept(row))
            return row;
    return kernels[N - 1];
}

// How many of `count` elements at `out` lie before the 32-byte boundary
// that streaming stores need.
template <typename T>
inline std::size_t elementsBeforeStreamBoundary(const T* out, std::size_t count)
{
    const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(out) % 32;
    return misalignment == 0 ? 0 : std::min(count, (32 - misalignment) / sizeof(T));
}

// Runs `kernel`'s loop for `body` over `count` elements and returns how many
// leading elements are done. With `stream` (for a row that streams), the
// elements before the stream boundary go to mapHead(head) first and the
// loop starts after them.
template <typename Body, typename T, typename Table, typename MapHead>
inline std::size_t runKernel(const KernelRow<Body, T, Table>& kernel, bool stream, const Body& body, const T* in,
                             T* out, std::size_t count, const MapHead& mapHead)
{
    if (!stream)
        return kernel.ordinary(std::false_type{}, body, in, out, count);
    const std::size_t head = elementsBeforeStreamBoundary(out, count);
    mapHead(head);
    return head + kernel.streaming(std::true_type{}, body, in + head, out + head, count - head);
}

}  // namespace tonelut_detail
