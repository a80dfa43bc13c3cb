/*
 * Keeps a stack of collectors for each thread, linked through previous_ and headed by innermost; a
 * warning is stored in the head alone and goes no further out. Collectors must be destroyed in the
 * reverse order of their construction, on the thread that made them, as local variables are.
 */
#include "curves/curve_warnings.h"

#include <charconv>
#include <stdexcept>
#include <utility>

namespace kahost {

namespace {

thread_local CurveWarnings* innermost = nullptr;

// The shortest text that reads back as `value`.
std::string shortestText(double value)
{
    char text[32];
    const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

}  // namespace

CurveWarnings::CurveWarnings() : previous_(innermost) { innermost = this; }

CurveWarnings::~CurveWarnings() { innermost = previous_; }

void warnOfCurve(CurveWarning warning)
{
    if (innermost == nullptr)
        throw std::logic_error("a curve warning with no CurveWarnings to collect it: " + warning.text);
    innermost->warnings_.push_back(std::move(warning));
}

CurveWarning clampedValuesWarning(const std::string& path, std::size_t count, double lowest, double highest)
{
    std::string text =
        path + ": " + std::to_string(count) + (count == 1 ? " value" : " values") + " outside [0, 1] clamped into it";
    // ValueClamp starts with lowest 0 and highest 1, so a side that no value crossed adds no words
    // here.
    if (lowest < 0)
        text += ", the lowest " + shortestText(lowest);
    if (lowest < 0 && highest > 1)
        text += " and";
    if (highest > 1)
        text += std::string(lowest < 0 ? "" : ",") + " the highest " + shortestText(highest);
    return {"kahost:curves:valuesClamped", text};
}

}  // namespace kahost
