// The host's error: raised by kaErrMsgId for a module and by the host for
// its own failures, caught where the host called in.
#pragma once

#include <stdexcept>
#include <string>

namespace kahost {

class Error : public std::runtime_error {
public:
    Error(std::string identifier, const std::string& text)
        : std::runtime_error(text), identifier_(std::move(identifier))
    {}

    // Text form of the identifier, "component:area:name".
    const std::string& identifier() const { return identifier_; }
    const char* text() const { return what(); }

private:
    std::string identifier_;
};

// The error a module raises through kaErrMsgId, told apart from the host's
// own failures (no memory for an array) that reach the same caller.
class ModuleError : public Error {
public:
    using Error::Error;
};

}  // namespace kahost
