#include "kahost/host_calls.h"

#include <atomic>
#include <utility>

#include "host_call_recording.h"
#include "kahost/error.h"

namespace kahost {

namespace detail {
std::atomic<bool> hostCallLogOpen{false};
}

namespace {
std::atomic<HostCallLog*> openLog{nullptr};
}

HostCallLog::HostCallLog()
{
    HostCallLog* expected = nullptr;
    if (!openLog.compare_exchange_strong(expected, this))
        throw Error("kahost:hostCalls:alreadyOpen", "Only one host call log can be open at a time.");
    detail::hostCallLogOpen.store(true);
}

HostCallLog::~HostCallLog()
{
    detail::hostCallLogOpen.store(false);
    openLog.store(nullptr);
}

std::vector<HostCall> HostCallLog::calls() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
}

void HostCallLog::record(const char* function, const kaArray_tag* array, std::string result)
{
    HostCallLog* log = openLog.load(std::memory_order_acquire);
    if (log == nullptr)
        return;
    std::lock_guard<std::mutex> guard(log->lock_);
    log->calls_.push_back(HostCall{function, array, std::move(result)});
}

}  // namespace kahost
