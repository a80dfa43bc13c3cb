// The line that reports a failure the host caught: "kahost: <subject>: <why>".
#pragma once

#include <exception>
#include <string>

#include "kahost/loader.h"

namespace kahost {

// Text as it may be printed on a terminal: control characters and bytes that
// are not UTF-8 as \xNN, the rest as it is. Every message that carries
// text from a file (a name, a library's complaint about it) passes through
// here, so that a file cannot send the terminal escape sequences. Applying
// it twice changes nothing.
std::string printableText(const std::string& text);

// Describes the exception `failure` holds. `subject` names the file or
// argument being worked on, for exceptions that do not name their own.
std::string failureLine(std::exception_ptr failure, const std::string& subject);

// Whether an error that came back from a call is the host's own (no memory
// for the call's arrays) rather than the module's.
bool isHostError(const Message& error);

}  // namespace kahost
