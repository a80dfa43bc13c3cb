// A log of the host functions a module calls, for tests that check which
// host calls a call makes and in which order.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/ka_array.h"

namespace kahost {

// One call of a host function, as the log keeps it.
struct HostCall {
    std::string function;      // the host function's name
    const kaArray_tag* array;  // the array asked about or created, or null
    std::string result;        // a count, "true"/"false", a class code, the
                               // creation's arguments or a message identifier
    std::thread::id thread = std::this_thread::get_id();

    // Same function, array and result; the thread is compared apart.
    bool operator==(const HostCall& other) const
    {
        return function == other.function && array == other.array && result == other.result;
    }
};

// While an object of this class lives, every call of the host functions
// that modules use (element and column counts, emptiness, the class getter,
// the creation, the error and warning functions) is appended to its log,
// from whichever thread it comes. One log at a time, and it must outlive
// the calls it records; when none is open the host functions only test
// one flag.
class HostCallLog {
public:
    HostCallLog();
    ~HostCallLog();
    HostCallLog(const HostCallLog&) = delete;
    HostCallLog& operator=(const HostCallLog&) = delete;

    // The calls so far, in the order they were made.
    std::vector<HostCall> calls() const;

    // Called by the host functions; appends when a log is open.
    static void record(const char* function, const kaArray_tag* array, std::string result);

private:
    mutable std::mutex lock_;
    std::vector<HostCall> calls_;
};

}  // namespace kahost
