// Repeated calls of a module with their timings.
#pragma once

#include <vector>

#include "kahost/loader.h"

namespace kahost {

struct TimedCalls {
    CallResult first;      // warnings are reported from the first call
    CallResult last;       // the result that is kept
    std::vector<double> milliseconds;

    double median() const;
    double minimum() const;
};

// Makes `repeat` calls (at least one), each creating and dropping its own
// output but the last. Stops at the first call that raises an error.
TimedCalls callRepeatedly(const Module& module, int nOutputs, const std::vector<const kaArray_tag*>& inputs, int repeat);

}  // namespace kahost
