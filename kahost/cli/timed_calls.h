// Repeated calls of a module with their timings.
#pragma once

#include <cstdint>
#include <vector>

#include "kahost/loader.h"

namespace kahost {

// Call times in milliseconds, in bounded memory however many calls: all of
// them up to `capacity`, beyond that a uniform sample of that many (the
// minimum stays exact).
class TimingSample {
public:
    static constexpr std::size_t capacity = std::size_t(1) << 16;

    void add(double milliseconds);
    std::uint64_t count() const { return count_; }
    // Whether median() comes from a sample rather than every call.
    bool sampled() const { return count_ > kept_.size(); }
    double median() const;
    double minimum() const { return minimum_; }

private:
    std::vector<double> kept_;
    std::uint64_t count_ = 0;
    double minimum_ = 0;
    std::uint64_t random_ = 0x9e3779b97f4a7c15u;
};

struct TimedCalls {
    CallResult first;  // warnings are reported from the first call
    CallResult last;   // the result that is kept
    TimingSample timings;

    double median() const { return timings.median(); }
    double minimum() const { return timings.minimum(); }
};

// Makes `repeat` calls (at least one), each creating and dropping its own
// output but the last. Stops at the first call that raises an error. Memory
// the host cannot have during a call is raised as an Error naming the
// module.
TimedCalls callRepeatedly(const Module& module, int nOutputs, const std::vector<const kaArray_tag*>& inputs,
                          int repeat);

}  // namespace kahost
