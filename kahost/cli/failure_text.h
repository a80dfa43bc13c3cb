// The line that reports a failure the host caught: "kahost: <subject>: <why>",
// and the lines of the curves' warnings.
#pragma once

#include <exception>
#include <string>

#include "common/printable_text.h"
#include "curves/curve_warnings.h"

namespace kahost {

// Describes the exception `failure` holds. `subject` names the file or
// argument being worked on, for exceptions that do not name their own.
std::string failureLine(std::exception_ptr failure, const std::string& subject);

// Prints each warning as the module's warnings print,
// "warning: <identifier>: <text>", on stderr.
void printCurveWarnings(const CurveWarnings& warnings);

// What `read` returns, the curves it reads warning of anything (values of a
// curve file clamped into [0, 1]) on standard error as the commands do.
template <typename Read>
auto withCurveWarningsPrinted(Read read)
{
    CurveWarnings warnings;
    auto curves = read();
    printCurveWarnings(warnings);
    return curves;
}

}  // namespace kahost
