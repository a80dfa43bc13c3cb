#include "call_scope.h"

#include <algorithm>

#include "thread_budget.h"

namespace kahost {

namespace {
thread_local CallScope* currentScope = nullptr;
}

CallScope::CallScope() : previous_(currentScope) { currentScope = this; }

CallScope::~CallScope() { currentScope = previous_; }

CallScope* CallScope::current() { return currentScope; }

kaArray_tag* CallScope::adopt(ArrayPtr array)
{
    created_.push_back(std::move(array));
    // What the new array took is no longer there for threads.
    fitThreadsToAddressSpace(0);
    return created_.back().get();
}

ArrayPtr CallScope::release(kaArray_tag* array)
{
    auto found =
        std::find_if(created_.begin(), created_.end(), [array](const ArrayPtr& a) { return a.get() == array; });
    if (array == nullptr || found == created_.end())
        return nullptr;
    ArrayPtr owned = std::move(*found);
    created_.erase(found);
    return owned;
}

ArrayPtr CallScope::takePresetOutput(kaClassID id, const std::vector<std::size_t>& shape, kaComplexity complexity)
{
    if (preset_ == nullptr || complexity != kaREAL || kaIsComplex(preset_.get()) || kaGetClassID(preset_.get()) != id ||
        dimensionsOf(preset_.get()) != shape)
        return nullptr;
    return std::move(preset_);
}

}  // namespace kahost
