// The host's module loader.

#include "kahost/loader.h"

#include <dlfcn.h>

#include <utility>

#include "call_scope.h"
#include "kahost/error.h"
#include "module_file_check.h"
#include "thread_budget.h"

namespace kahost {

namespace {
constexpr int maxOutputSlots = 4096;
}

Module Module::load(const std::string& path)
{
    checkModuleFile(path);
    dlerror();
    // Modules stay mapped after their last close: a module's libraries (a
    // thread pool among them) may keep threads running in its code.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        const char* why = dlerror();
        throw Error("kahost:loader:cannotOpen", "cannot load module " + path + ": " + (why ? why : "unknown reason"));
    }
    void* symbol = dlsym(handle, "kaxFunction");
    if (symbol == nullptr) {
        dlclose(handle);
        throw Error("kahost:loader:noEntryPoint", "module " + path + " has no entry point kaxFunction");
    }
    return Module(path, handle, reinterpret_cast<EntryPoint>(symbol));
}

Module::Module(std::string path, void* handle, EntryPoint entry)
    : path_(std::move(path)), handle_(handle), entry_(entry)
{}

Module::Module(Module&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr))
{}

Module& Module::operator=(Module&& other) noexcept
{
    if (this != &other) {
        if (handle_ != nullptr)
            dlclose(handle_);
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, nullptr);
        entry_ = std::exchange(other.entry_, nullptr);
    }
    return *this;
}

Module::~Module()
{
    if (handle_ != nullptr)
        dlclose(handle_);
}

CallResult Module::call(int nOutputs, const std::vector<const kaArray_tag*>& inputs) const
{
    return call(nOutputs, inputs, nullptr);
}

CallResult Module::call(int nOutputs, const std::vector<const kaArray_tag*>& inputs, ArrayPtr output) const
{
    // Slot 0 exists whatever the caller asked for; the module fills it. Each
    // requested slot is real memory, so an absurd count is refused here.
    if (nOutputs > maxOutputSlots)
        throw Error("kahost:loader:tooManyOutputs", "cannot ask " + path_ + " for " + std::to_string(nOutputs) +
                                                        " outputs; the host allows at most " +
                                                        std::to_string(maxOutputSlots));
    std::vector<kaArray_tag*> outputs(nOutputs > 1 ? std::size_t(nOutputs) : 1, nullptr);
    std::vector<const kaArray_tag*> arguments = inputs;
    arguments.push_back(nullptr);  // keeps data() valid when there are no inputs

    CallResult result;
    CallScope scope;
    // Until the module creates its outputs, room for outputs as large as
    // its inputs is kept out of what threads may take.
    std::size_t inputBytes = 0;
    for (const kaArray_tag* input : inputs)
        if (input != nullptr)
            inputBytes += dataBytesOf(input);
    fitThreadsToAddressSpace(inputBytes);
    scope.presetOutput(std::move(output));
    try {
        entry_(nOutputs, outputs.data(), static_cast<int>(inputs.size()), arguments.data());
    } catch (const ModuleError& error) {
        result.error = Message{error.identifier(), error.text(), false};
    } catch (const Error& error) {
        result.error = Message{error.identifier(), error.text(), true};
    }
    result.warnings = std::move(scope.warnings());
    if (!result.error)
        result.output = scope.release(outputs[0]);
    return result;
}

}  // namespace kahost
