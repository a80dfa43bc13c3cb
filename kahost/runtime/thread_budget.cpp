#include "thread_budget.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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

// Workers' stacks under a limit: the bodies TBB runs are shallow, and
// TBB's default (4 MiB) would spend the address space four times over.
constexpr std::size_t stackUnderLimit = std::size_t(1) << 20;

// Set once as the library loads, before any worker exists: malloc's
// per-thread arenas (64 MiB of address space each) give way to one shared
// arena, which costs nothing here since threads of a call allocate next to
// nothing, and workers get small stacks.
struct SettingsUnderLimit {
    SettingsUnderLimit()
    {
        if (!addressSpaceLimit())
            return;
        ::mallopt(M_ARENA_MAX, 1);
        // Never destroyed, like the bound below.
        new tbb::global_control(tbb::global_control::thread_stack_size, stackUnderLimit);
    }
} settingsUnderLimit;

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
    // TBB makes its workers when it sees fit, possibly after the call has
    // returned and the host has allocated more; so the workers get at most
    // half of what is left, and at most an eighth of the limit.
    const std::size_t forWorkers = std::min(left / 2, *limit / 8);
    // The calling thread exists already; each worker more needs its share.
    const std::size_t threads = 1 + forWorkers / perThread;

    static std::mutex lock;
    // Never destroyed: lifting the bound at exit would only invite workers.
    static tbb::global_control* bound = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    // The new bound takes hold before the old one is let go.
    tbb::global_control* next = new tbb::global_control(tbb::global_control::max_allowed_parallelism, threads);
    delete std::exchange(bound, next);
}

}  // namespace kahost
