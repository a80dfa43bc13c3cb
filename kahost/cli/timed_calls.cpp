#include "timed_calls.h"

#include <algorithm>

#include "elapsed.h"

namespace kahost {

double TimedCalls::median() const
{
    std::vector<double> sorted = milliseconds;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

double TimedCalls::minimum() const { return *std::min_element(milliseconds.begin(), milliseconds.end()); }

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
        CallResult result = module.call(nOutputs, inputs);
        const auto stop = Clock::now();
        calls.milliseconds.push_back(millisecondsBetween(start, stop));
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
