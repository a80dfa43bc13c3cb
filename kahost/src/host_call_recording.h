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

template <typename Describe>
inline void recordHostCall(const char* function, const kaArray_tag* array, const Describe& describe)
{
    if (hostCallLogOpen.load(std::memory_order_relaxed))
        HostCallLog::record(function, array, describe());
}

}  // namespace detail
}  // namespace kahost
