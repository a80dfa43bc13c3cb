// Runs a mapping body over a whole image with one plan for the call: the
// body chooses its loop, its stores and its tables here, on the calling
// thread, fills the tables into this frame, and the pieces then only
// execute that plan.
#pragma once

#include <cstddef>

#include "host/ka_array.h"
#include "parallel/run_over_columns.h"

// Body must provide a CallTables type and
// `Body plannedFor(std::size_t count, CallTables& tables) const`, the body
// planned for an image of `count` elements, whose pieces read `tables`.
template <typename T, typename Body>
void mapImage(const kaArray_tag* image, kaArray_tag* output, const Body& body)
{
    // The ranges carry the image's element count, so planning asks the
    // host nothing more.
    const vrk::ColumnPiece<T> whole = vrk::wholeColumns<T>(image, output);
    const std::size_t count = static_cast<std::size_t>(whole.first.end() - whole.first.begin());
    // On this thread's stack (256 KiB for single, 144 KiB for uint16): the
    // pieces read it
    // while this frame waits for the run, and it is gone with the call.
    typename Body::CallTables tables;
    vrk::runPieces(whole, body.plannedFor(count, tables));
}
