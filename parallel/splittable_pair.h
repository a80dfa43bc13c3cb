// Two TBB ranges cut at the same places.
//
// Models TBB's Range. The pair is what parallel_for splits; the body reads
// `first` (the input image's piece) and writes `second` (the output's).
// Both members have the same shape, so a split cuts both at the same column.
#pragma once

#include <tbb/blocked_range.h>

namespace vrk {

template <typename A, typename B>
class SplittablePair {
public:
    SplittablePair(const A& first, const B& second) : first(first), second(second) {}

    SplittablePair(const SplittablePair&) = default;

    // Splits both members, first then second.
    SplittablePair(SplittablePair& other, tbb::split)
        : first(other.first, tbb::split()), second(other.second, tbb::split())
    {}

    // Either member has no element.
    bool empty() const { return first.empty() || second.empty(); }

    // Both members can be split.
    bool is_divisible() const { return first.is_divisible() && second.is_divisible(); }

    A first;
    B second;
};

}  // namespace vrk
