// The curve forms that are functions of x on [0, 1] alone, which makeCurve
// samples and composes; each is made from the text of its parameters.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kahost {

using CurveFunction = std::function<double(double)>;

struct CurveForm {
    const char* name;
    // The ':' field of parameters as messages show it ("G", "LO,HI"); null
    // for a form without one.
    const char* parameters;
    // The function the parameters describe. Raises HostFailure naming
    // `argument` when they do not parse or are out of range.
    CurveFunction (*make)(const std::string& parameters, const std::string& argument);
};

// The form called `name`, or null.
const CurveForm* findCurveForm(const std::string& name);
// Every form, in the order the help lists them.
const std::vector<CurveForm>& curveForms();

// Pieces of `text` between separators (one piece when there is none).
std::vector<std::string> splitOn(const std::string& text, char separator);

// The finite number `text` spells in full, or HostFailure naming
// `argument` and calling the number `what`.
double parseFinite(const std::string& text, const std::string& argument, const char* what);

}  // namespace kahost
