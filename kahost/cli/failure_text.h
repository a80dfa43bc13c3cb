// The line that reports a failure the host caught: "kahost: <subject>: <why>".
#pragma once

#include <exception>
#include <string>

#include "common/printable_text.h"
#include "kahost/loader.h"

namespace kahost {

// Describes the exception `failure` holds. `subject` names the file or
// argument being worked on, for exceptions that do not name their own.
std::string failureLine(std::exception_ptr failure, const std::string& subject);

// Whether an error that came back from a call is the host's own (no memory
// for the call's arrays) rather than the module's.
bool isHostError(const Message& error);

}  // namespace kahost
