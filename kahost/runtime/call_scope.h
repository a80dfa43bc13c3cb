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

    // A record the caller supplies for the call's output: the first real
    // array the module creates with its class and host shape is this record
    // instead of new memory, so the result lands where the caller wants it.
    void presetOutput(ArrayPtr array) { preset_ = std::move(array); }
    // The preset record when it matches the creation asked for, else null.
    ArrayPtr takePresetOutput(kaClassID id, const std::vector<std::size_t>& shape, kaComplexity complexity);

private:
    CallScope* previous_;
    ArrayPtr preset_;
    std::vector<ArrayPtr> created_;
    std::vector<Message> warnings_;
};

}  // namespace kahost
