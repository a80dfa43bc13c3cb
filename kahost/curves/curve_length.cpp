/*
 * Checks curve lengths against one inclusive range. The range test returns its complaint as text,
 * empty when the length fits, so callers can throw it under a subject or add their own context.
 */
#include <string>

#include "common/host_failure.h"
#include "common/whole_number.h"
#include "curves/curves.h"

namespace kahost {

std::string curveLengthReason(long long n, std::size_t least)
{
    // The sign is tested first: -1 cast to std::size_t would become a huge value.
    if (n >= 0 && std::size_t(n) >= least && std::size_t(n) <= curveMaxLength)
        return {};
    return "the curve length must be at least " + std::to_string(least) + " and at most " +
           std::to_string(curveMaxLength) + ", not " + std::to_string(n);
}

void checkCurveLength(long long n, const std::string& subject, std::size_t least)
{
    const std::string reason = curveLengthReason(n, least);
    if (!reason.empty())
        throw HostFailure(subject, reason);
}

std::size_t curveLengthIn(const std::string& text, const std::string& subject, std::size_t least)
{
    const int n = wholeNumber(text, subject);
    checkCurveLength(n, subject, least);
    return std::size_t(n);
}

}  // namespace kahost
