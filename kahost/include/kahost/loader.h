// The host's module loader: opens an extension module file and calls its
// entry point the way the host's own code would.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kahost/array.h"

namespace kahost {

// File suffix the host expects of extension modules.
constexpr const char* moduleSuffix = ".kax";

struct Message {
    std::string identifier;
    std::string text;
    // For a call's error: the host's own failure during the call (no
    // memory for an array the module asked for), not the module's error.
    bool fromHost = false;
};

struct CallResult {
    ArrayPtr output;                // output slot 0, owned by the caller now
    std::vector<Message> warnings;  // in the order raised
    std::optional<Message> error;   // set when the call raised an error (see Message::fromHost)
};

class Module {
public:
    // Opens the module file. Raises Error naming the path when it cannot be
    // loaded or has no entry point.
    static Module load(const std::string& path);

    Module(Module&& other) noexcept;
    Module& operator=(Module&& other) noexcept;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    ~Module();

    // One call of the entry point. An error raised by the module comes back
    // in the result; any other exception passes through (the host's own
    // Error too, for an output count above 4096). Either way, every
    // array the call created but did not hand back is freed. Safe to call
    // from several threads at once.
    CallResult call(int nOutputs, const std::vector<const kaArray_tag*>& inputs) const;

    // The same call with `output` (a real array, usually lent over the
    // caller's memory) handed to the module in place of the first array it
    // creates with that class and host shape. When the module puts it in
    // slot 0, the result's output is that record; otherwise it is freed with
    // the call like any array the call does not hand back.
    CallResult call(int nOutputs, const std::vector<const kaArray_tag*>& inputs, ArrayPtr output) const;

    const std::string& path() const { return path_; }

private:
    using EntryPoint = void (*)(int, kaArray_tag*[], int, const kaArray_tag*[]);
    Module(std::string path, void* handle, EntryPoint entry);

    std::string path_;
    void* handle_ = nullptr;
    EntryPoint entry_ = nullptr;
};

}  // namespace kahost
