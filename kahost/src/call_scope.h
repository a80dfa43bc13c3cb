// The host's bookkeeping for one module call on one thread: arrays the call
// created and warnings it raised.
#pragma once

#include <vector>

#include "kahost/array.h"
#include "kahost/loader.h"

namespace kahost {

class CallScope {
public:
    CallScope();
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    // The scope of the call running on this thread, or null.
    static CallScope* current();

    kaArray_tag* adopt(ArrayPtr array);
    // Hands back the created array at `array`, or null if the call did not
    // create it. Everything else is freed with the scope.
    ArrayPtr release(kaArray_tag* array);

    std::vector<Message>& warnings() { return warnings_; }

private:
    CallScope* previous_;
    std::vector<ArrayPtr> created_;
    std::vector<Message> warnings_;
};

}  // namespace kahost
