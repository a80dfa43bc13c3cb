// The line that reports a failure the host caught: "kahost: <subject>: <why>".
#pragma once

#include <exception>
#include <string>

#include "common/printable_text.h"

namespace kahost {

// Describes the exception `failure` holds. `subject` names the file or
// argument being worked on, for exceptions that do not name their own.
std::string failureLine(std::exception_ptr failure, const std::string& subject);

}  // namespace kahost
