// Maps an image into an output of the same shape on TBB's thread pool.
#pragma once

#include <cstddef>

#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "host/ka_array.h"
#include "parallel/splittable_array_wrapper.h"
#include "parallel/splittable_pair.h"

namespace vrk {

// Smallest number of elements a split may leave on either side.
constexpr std::size_t columnGrainSize = 10000;

template <typename T>
using ColumnPiece = SplittablePair<SplittableArrayWrapper<T>, SplittableArrayWrapper<T>>;

// The whole of input and output as one pair, the input's wrapper built
// first. These are the run's only host calls, made on the calling thread.
template <typename T>
ColumnPiece<T> wholeColumns(const kaArray_tag* input, kaArray_tag* output)
{
    const SplittableArrayWrapper<T> inputRange(input, columnGrainSize);
    const SplittableArrayWrapper<T> outputRange(output, columnGrainSize);
    return ColumnPiece<T>(inputRange, outputRange);
}

// Calls body on every final piece of `whole`, on the calling thread and
// TBB's workers, and returns when all are done.
template <typename T, typename Body>
void runPieces(const ColumnPiece<T>& whole, const Body& body)
{
    tbb::parallel_for(whole, body, tbb::auto_partitioner());
}

// Calls body on every final piece of the pair (input, output). The ranges
// are built here, on the calling thread, which is the last point at which
// the host is called.
template <typename T, typename Body>
void runOverColumns(const kaArray_tag* input, kaArray_tag* output, const Body& body)
{
    runPieces(wholeColumns<T>(input, output), body);
}

}  // namespace vrk
