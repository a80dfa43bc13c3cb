#include "thread_budget.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include <tbb/global_control.h>

namespace kahost {

namespace {

// A thread's guard page, TLS and TBB's bookkeeping, over its stack.
constexpr std::size_t threadOverhead = std::size_t(256) << 10;
// Room kept for the host's own small allocations during a call.
constexpr std::size_t hostMargin = std::size_t(16) << 20;

std::optional<std::size_t> addressSpaceLimit()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return std::size_t(limit.rlim_cur);
}

std::size_t addressSpaceInUse()
{
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm != nullptr) {
        if (std::fscanf(statm, "%lu", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    return std::size_t(pages) * std::size_t(::sysconf(_SC_PAGESIZE));
}

// Under a limit, malloc's per-thread arenas (64 MiB of address space
// each) would take what the data needs; one shared arena costs nothing
// here, since threads of a call allocate next to nothing.
struct SharedArenaUnderLimit {
    SharedArenaUnderLimit()
    {
        if (addressSpaceLimit())
            ::mallopt(M_ARENA_MAX, 1);
    }
} sharedArenaUnderLimit;

}  // namespace

void fitThreadsToAddressSpace(std::size_t reserveBytes)
{
    const std::optional<std::size_t> limit = addressSpaceLimit();
    if (!limit)
        return;
    const std::size_t perThread =
        tbb::global_control::active_value(tbb::global_control::thread_stack_size) + threadOverhead;
    const std::size_t taken = addressSpaceInUse() + reserveBytes + hostMargin;
    const std::size_t left = *limit > taken ? *limit - taken : 0;
    // The calling thread exists already; each worker more needs its share.
    const std::size_t threads = 1 + left / perThread;

    static std::mutex lock;
    // Never destroyed: lifting the bound at exit would only invite workers.
    static tbb::global_control* bound = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    // The new bound takes hold before the old one is let go.
    tbb::global_control* next = new tbb::global_control(tbb::global_control::max_allowed_parallelism, threads);
    delete std::exchange(bound, next);
}

}  // namespace kahost
