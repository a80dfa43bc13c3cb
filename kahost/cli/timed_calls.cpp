#include "cli/timed_calls.h"

#include <algorithm>
#include <new>

#include "common/elapsed.h"
#include "kahost/error.h"

namespace kahost {

void TimingSample::add(double milliseconds)
{
    minimum_ = count_ == 0 ? milliseconds : std::min(minimum_, milliseconds);
    ++count_;
    if (kept_.size() < capacity) {
        kept_.push_back(milliseconds);
        return;
    }
    // Reservoir sampling: the n-th time replaces a kept one with
    // probability capacity / n, which keeps every call equally likely.
    random_ ^= random_ << 13;
    random_ ^= random_ >> 7;
    random_ ^= random_ << 17;
    const std::uint64_t slot = random_ % count_;
    if (slot < capacity)
        kept_[slot] = milliseconds;
}

double TimingSample::median() const
{
    if (kept_.empty())
        return 0;
    std::vector<double> sorted = kept_;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

TimedCalls callRepeatedly(const Module& module, int nOutputs, const std::vector<const kaArray_tag*>& inputs, int repeat)
{
    TimedCalls calls;
    for (int k = 0; k < std::max(repeat, 1); ++k) {
        // The previous output goes before the next call, not after it, so
        // that the call gets that output's block back from the host's cache:
        // two outputs alternating would need twice the memory, and on a large
        // image push the input and output out of the last-level cache.
        calls.last = CallResult{};
        const auto start = Clock::now();
        CallResult result;
        try {
            result = module.call(nOutputs, inputs);
        } catch (const std::bad_alloc&) {
            throw Error("kahost:loader:outOfMemory", "out of memory during the call of " + module.path());
        }
        const auto stop = Clock::now();
        calls.timings.add(millisecondsBetween(start, stop));
        const bool failed = result.error.has_value();
        if (k == 0) {
            calls.first.warnings = result.warnings;
            calls.first.error = result.error;
        }
        calls.last = std::move(result);
        if (failed)
            break;
    }
    return calls;
}

}  // namespace kahost
