// A failure of the command-line host's own: a file, an argument or the
// environment at fault. Printed as "kahost: <subject>: <reason>".
#pragma once

#include <stdexcept>
#include <string>

namespace kahost {

class HostFailure : public std::runtime_error {
public:
    HostFailure(std::string subject, const std::string& reason)
        : std::runtime_error(reason), subject_(std::move(subject))
    {
    }

    // The file or argument at fault.
    const std::string& subject() const { return subject_; }
    const char* reason() const { return what(); }

private:
    std::string subject_;
};

}  // namespace kahost
