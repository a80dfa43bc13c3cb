#include "common/whole_number.h"

#include <climits>

#include "common/host_failure.h"

namespace kahost {

std::optional<int> wholeNumberIn(const std::string& text)
{
    const bool negative = !text.empty() && text[0] == '-';
    const std::size_t first = negative ? 1 : 0;
    if (text.size() == first)
        return std::nullopt;
    // Accumulated towards the negative end, whose magnitude is the larger,
    // so that INT_MIN reads as well as INT_MAX.
    long long value = 0;
    for (std::size_t k = first; k < text.size(); ++k) {
        const char c = text[k];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 - (c - '0');
        if (value < INT_MIN)
            return std::nullopt;
    }
    if (!negative && value < -INT_MAX)
        return std::nullopt;
    return int(negative ? value : -value);
}

std::string notWholeNumberReason(const std::string& text) { return "expected a whole number, not '" + text + "'"; }

int wholeNumber(const std::string& text, const std::string& subject)
{
    const std::optional<int> value = wholeNumberIn(text);
    if (!value)
        throw HostFailure(subject, notWholeNumberReason(text));
    return *value;
}

}  // namespace kahost
