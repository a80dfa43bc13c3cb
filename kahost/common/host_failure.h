// A failure of the command-line host's own: a file, an argument or the
// environment at fault. Printed as "kahost: <subject>: <reason>".
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "kahost/array.h"
#include "kahost/error.h"

namespace kahost {

class HostFailure : public std::runtime_error {
public:
    HostFailure(std::string subject, const std::string& reason)
        : std::runtime_error(reason), subject_(std::move(subject))
    {}

    // The file or argument at fault.
    const std::string& subject() const { return subject_; }
    const char* reason() const { return what(); }

private:
    std::string subject_;
};

// The array a file decodes into; a host error creating it (too large, out
// of memory) becomes a failure naming the file.
inline ArrayPtr createArrayFor(const std::string& name, kaClassID id, const std::vector<std::size_t>& dims,
                               kaComplexity complexity = kaREAL)
{
    try {
        return createUninitArray(id, dims, complexity);
    } catch (const Error& e) {
        throw HostFailure(name, e.text());
    }
}

}  // namespace kahost
