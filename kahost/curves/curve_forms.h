// The kinds of curve an argument may name, in one table from which the
// commands' help and Python's listing are made: the forms that are
// functions of x on [0, 1] alone, which makeCurve samples and composes,
// each made from the text of its parameters; the forms made from the image
// they map (equalize, stretch, match), which no composite may hold; and
// the kinds of curve file.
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
    // `argument` when they do not parse or are out of range. Null for a
    // form made from the image it maps.
    CurveFunction (*make)(const std::string& parameters, const std::string& argument);
    // What the help says of it, a line break between its lines; null for a
    // form the help lists with the row before it.
    const char* help;
    // For a form made from the image, what it is made of, as the refusal
    // of it in a composite says ("a table counted from the image").
    const char* madeFrom = nullptr;
    // Whether the form takes a length as a last ':' field.
    bool takesLength = true;

    bool madeFromImage() const { return make == nullptr; }
};

// A kind of curve file, as the help lists it.
struct CurveFileKind {
    const char* name;
    // How an argument names one ("FILE.txt, FILE.csv").
    const char* usage;
    // What the help says of it, a line break between its lines.
    const char* help;
};

struct CurvePoint {
    double x;
    double y;
};

// The forms' functions from their numbers, for callers that hold numbers
// rather than text; each raises HostFailure naming `subject` when a number
// is out of its range (as the text forms do, which parse and call these).
CurveFunction gammaFunction(double g, const std::string& subject);
CurveFunction linearFunction(double lo, double hi, const std::string& subject);
CurveFunction invertFunction();
CurveFunction levelsFunction(double black, double white, double gamma, const std::string& subject);
// At least two points, x strictly increasing in [0, 1], y in [0, 1].
CurveFunction pointsFunction(std::vector<CurvePoint> points, const std::string& subject);
// The natural cubic spline through the same points (second derivative 0 at
// the first and last), clamped to [0, 1] and constant beyond the end
// points: the curve Photoshop draws through a curve's points.
CurveFunction naturalSplineFunction(std::vector<CurvePoint> points, const std::string& subject);
CurveFunction sigmoidFunction(double contrast, double mid, const std::string& subject);
// The monotone cubic through (0, 0), (0.25, 0.25 + 0.12 SHADOWS),
// (0.5, 0.5 + 0.12 MIDTONES), (0.75, 0.75 + 0.12 HIGHLIGHTS) and (1, 1),
// each lift in [-1, 1].
CurveFunction toneFunction(double shadows, double midtones, double highlights, const std::string& subject);
CurveFunction logFunction(double gain, const std::string& subject);
CurveFunction posterizeFunction(double levels, const std::string& subject);
CurveFunction thresholdFunction(double t, const std::string& subject);
CurveFunction solarizeFunction(double t, const std::string& subject);

// The form called `name`, made from the image or not, or null.
const CurveForm* findCurveForm(const std::string& name);
// Every form, in the order the help lists them.
const std::vector<CurveForm>& curveForms();
// Every kind of curve file, in the order the help lists them.
const std::vector<CurveFileKind>& curveFileKinds();

// How an argument writes the form: its name, its ':' field of parameters,
// and [:N] when it takes a length ("gamma:G[:N]").
std::string curveFormUsage(const CurveForm& form);

// The help's table of the forms and composites; its table of the kinds of
// curve file; and what it says of a curve's length when none is given.
// Every command's footer lists curves with these.
std::string curveFormsHelp();
std::string curveFilesHelp();
std::string curveLengthHelp();

// Pieces of `text` between separators (one piece when there is none).
std::vector<std::string> splitOn(const std::string& text, char separator);

// The finite number `text` spells in full, or HostFailure naming
// `argument` and calling the number `what`.
double parseFinite(const std::string& text, const std::string& argument, const char* what);

}  // namespace kahost
