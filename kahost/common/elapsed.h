// Wall-clock intervals as the host reports them.
#pragma once

#include <chrono>

namespace kahost {

using Clock = std::chrono::steady_clock;

inline double millisecondsBetween(Clock::time_point start, Clock::time_point stop)
{
    return std::chrono::duration<double, std::milli>(stop - start).count();
}

}  // namespace kahost
