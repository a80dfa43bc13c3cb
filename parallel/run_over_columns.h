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

// Calls body on every final piece of the pair (input, output), on the
// calling thread and TBB's workers, and returns when all are done. The
// ranges are built here, on the calling thread, which is the last point at
// which the host is called.
template <typename T, typename Body>
void runOverColumns(const kaArray_tag* input, kaArray_tag* output, const Body& body)
{
    const SplittableArrayWrapper<T> inputRange(input, columnGrainSize);
    const SplittableArrayWrapper<T> outputRange(output, columnGrainSize);
    tbb::parallel_for(ColumnPiece<T>(inputRange, outputRange), body, tbb::auto_partitioner());
}

}  // namespace vrk
