// Runs a mapping body over a whole image with one plan for the call: the
// body chooses its loop, its stores and its tables here, on the calling
// thread, fills the tables, and the pieces then only execute that plan.
#pragma once

#include <cstddef>

#include <tbb/task_arena.h>

#include "host/ka_array.h"
#include "parallel/run_over_columns.h"

// Body must provide a CallTables type and
// `Body plannedFor(std::size_t count, CallTables& tables) const`, the body
// planned for an image of `count` elements, whose pieces read `tables`.
//
// `tables` are the caller's to place (the largest are hundreds of KiB, so
// not on a thread's stack); nothing else may write them until this
// returns. The pieces, on TBB's workers and this thread, read them while
// this thread waits for the run.
template <typename T, typename Body>
void mapImage(const kaArray_tag* image, kaArray_tag* output, const Body& body, typename Body::CallTables& tables)
{
    // The ranges carry the image's element count, so planning asks the
    // host nothing more.
    const vrk::ColumnPiece<T> whole = vrk::wholeColumns<T>(image, output);
    const std::size_t count = static_cast<std::size_t>(whole.first.end() - whole.first.begin());
    const Body planned = body.plannedFor(count, tables);
    // While it waits, a thread may run other tasks of its arena. Isolated,
    // it runs only this run's pieces, which plan nothing: never a task in
    // which a host, calling from TBB tasks of its own, starts another call
    // on this thread and fills the same tables while these pieces read them.
    tbb::this_task_arena::isolate([&] { vrk::runPieces(whole, planned); });
}
