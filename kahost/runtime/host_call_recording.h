// How the host functions feed an open HostCallLog. The test is one load of
// a library-local flag, inlined into each host function, so that calls
// cost nothing extra while no log is open; the result text is formed only
// when one is.
#pragma once

#include <atomic>
#include <string>

#include "kahost/host_calls.h"

namespace kahost {
namespace detail {

extern __attribute__((visibility("hidden"))) std::atomic<bool> hostCallLogOpen;

// Out of line, so that the host function itself stays a leaf that saves
// no registers.
template <typename Describe>
__attribute__((noinline, cold)) void recordOpenHostCall(const char* function, const kaArray_tag* array,
                                                        const Describe& describe)
{
    HostCallLog::record(function, array, describe());
}

template <typename Describe>
inline void recordHostCall(const char* function, const kaArray_tag* array, const Describe& describe)
{
    if (__builtin_expect(hostCallLogOpen.load(std::memory_order_relaxed), false))
        recordOpenHostCall(function, array, describe);
}

}  // namespace detail
}  // namespace kahost
