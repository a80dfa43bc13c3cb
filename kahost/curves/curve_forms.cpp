#include "curves/curve_forms.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <memory>

#include "common/host_failure.h"
#include "curves/curve_numbers.h"
#include "curves/curve_transfer_functions.h"

namespace kahost {

namespace {

// The parameters, split on ',', of a form that takes from `least` to `most`.
std::vector<std::string> fieldsOf(const std::string& parameters, const std::string& argument, std::size_t least,
                                  std::size_t most, const char* usage)
{
    const std::vector<std::string> fields = splitOn(parameters, ',');
    if (fields.size() < least || fields.size() > most)
        throw HostFailure(argument, std::string("expected ") + usage + "[:N]");
    return fields;
}

void requireFinite(double value, const char* what, const std::string& subject)
{
    if (!std::isfinite(value))
        throw HostFailure(subject, std::string(what) + " must be a finite number, not " + shortest(value));
}

// A threshold of threshold: and solarize:, or sigmoid's midpoint: a level in [0, 1].
void requireLevel(double level, const char* what, const std::string& subject)
{
    requireFinite(level, what, subject);
    if (level < 0 || level > 1)
        throw HostFailure(subject, std::string(what) + " must be in [0, 1], not " + shortest(level));
}

// Tangents at the control points that keep every piece of the Hermite
// cubic monotone (Fritsch and Carlson): secant averages, zero where the
// data turns or is flat, then scaled back into the monotone region.
std::vector<double> monotoneTangents(const std::vector<CurvePoint>& p)
{
    const std::size_t n = p.size();
    std::vector<double> secant(n - 1);
    for (std::size_t k = 0; k + 1 < n; ++k)
        secant[k] = (p[k + 1].y - p[k].y) / (p[k + 1].x - p[k].x);
    std::vector<double> m(n);
    m[0] = secant[0];
    m[n - 1] = secant[n - 2];
    for (std::size_t k = 1; k + 1 < n; ++k)
        m[k] = secant[k - 1] * secant[k] > 0 ? (secant[k - 1] + secant[k]) / 2 : 0.0;
    for (std::size_t k = 0; k + 1 < n; ++k) {
        if (secant[k] == 0) {
            m[k] = m[k + 1] = 0;
            continue;
        }
        const double a = m[k] / secant[k], b = m[k + 1] / secant[k];
        const double r = a * a + b * b;
        if (r > 9) {
            const double tau = 3 / std::sqrt(r);
            m[k] = tau * a * secant[k];
            m[k + 1] = tau * b * secant[k];
        }
    }
    return m;
}

// Control points as points: and spline: take them: finite, inside the
// unit square, X strictly increasing, at least two.
void requireControlPoints(const std::vector<CurvePoint>& points, const char* kind, const std::string& subject)
{
    for (std::size_t k = 0; k < points.size(); ++k) {
        const CurvePoint& p = points[k];
        requireFinite(p.x, "X", subject);
        requireFinite(p.y, "Y", subject);
        if (p.x < 0 || p.x > 1 || p.y < 0 || p.y > 1)
            throw HostFailure(subject,
                              "the point " + shortest(p.x) + "," + shortest(p.y) + " is outside [0, 1] x [0, 1]");
        if (k > 0 && !(p.x > points[k - 1].x))
            throw HostFailure(subject, "the points' X must be strictly increasing");
    }
    if (points.size() < 2)
        throw HostFailure(subject, std::string(kind) + " needs at least two points");
}

// The second derivatives at the knots of the natural cubic spline through
// the points: zero at both ends, and inside the tridiagonal system that
// makes the first derivative continuous at every knot, solved by
// elimination down and substitution back up (Thomas's algorithm; the
// system is diagonally dominant, so no pivoting is needed).
std::vector<double> naturalSecondDerivatives(const std::vector<CurvePoint>& p)
{
    const std::size_t n = p.size();
    std::vector<double> m(n, 0.0);
    if (n < 3)
        return m;
    std::vector<double> upper(n, 0.0), right(n, 0.0);
    for (std::size_t k = 1; k + 1 < n; ++k) {
        const double before = p[k].x - p[k - 1].x, after = p[k + 1].x - p[k].x;
        const double rhs = 6 * ((p[k + 1].y - p[k].y) / after - (p[k].y - p[k - 1].y) / before);
        const double diagonal = 2 * (before + after) - before * upper[k - 1];
        upper[k] = after / diagonal;
        right[k] = (rhs - before * right[k - 1]) / diagonal;
    }
    for (std::size_t k = n - 2; k >= 1; --k)
        m[k] = right[k] - upper[k] * m[k + 1];
    return m;
}

// The text forms: each parses its ':' field and hands the numbers on.

CurveFunction gammaForm(const std::string& parameters, const std::string& argument)
{
    return gammaFunction(parseFinite(parameters, argument, "the gamma"), argument);
}

CurveFunction linearForm(const std::string& parameters, const std::string& argument)
{
    const std::vector<std::string> bounds = fieldsOf(parameters, argument, 2, 2, "linear:LO,HI");
    return linearFunction(parseFinite(bounds[0], argument, "LO"), parseFinite(bounds[1], argument, "HI"), argument);
}

CurveFunction invertForm(const std::string&, const std::string&) { return invertFunction(); }

CurveFunction levelsForm(const std::string& parameters, const std::string& argument)
{
    const std::vector<std::string> fields = fieldsOf(parameters, argument, 2, 3, "levels:BLACK,WHITE[,GAMMA]");
    const double black = parseFinite(fields[0], argument, "BLACK");
    const double white = parseFinite(fields[1], argument, "WHITE");
    const double gamma = fields.size() == 3 ? parseFinite(fields[2], argument, "GAMMA") : 1.0;
    return levelsFunction(black, white, gamma, argument);
}

std::vector<CurvePoint> controlPointsIn(const std::string& parameters, const std::string& argument, const char* form)
{
    std::vector<CurvePoint> points;
    for (const std::string& pair : splitOn(parameters, '/')) {
        const std::vector<std::string> xy = splitOn(pair, ',');
        if (xy.size() != 2)
            throw HostFailure(argument, std::string("expected ") + form + ":X,Y/X,Y/...[:N], not '" + pair + "'");
        points.push_back({parseFinite(xy[0], argument, "X"), parseFinite(xy[1], argument, "Y")});
    }
    return points;
}

CurveFunction pointsForm(const std::string& parameters, const std::string& argument)
{
    return pointsFunction(controlPointsIn(parameters, argument, "points"), argument);
}

CurveFunction splineForm(const std::string& parameters, const std::string& argument)
{
    return naturalSplineFunction(controlPointsIn(parameters, argument, "spline"), argument);
}

CurveFunction toneForm(const std::string& parameters, const std::string& argument)
{
    const std::vector<std::string> fields = fieldsOf(parameters, argument, 3, 3, "tone:SHADOWS,MIDTONES,HIGHLIGHTS");
    return toneFunction(parseFinite(fields[0], argument, "SHADOWS"), parseFinite(fields[1], argument, "MIDTONES"),
                        parseFinite(fields[2], argument, "HIGHLIGHTS"), argument);
}

CurveFunction sigmoidForm(const std::string& parameters, const std::string& argument)
{
    const std::vector<std::string> fields = fieldsOf(parameters, argument, 1, 2, "sigmoid:CONTRAST[,MID]");
    const double contrast = parseFinite(fields[0], argument, "CONTRAST");
    const double mid = fields.size() == 2 ? parseFinite(fields[1], argument, "MID") : 0.5;
    return sigmoidFunction(contrast, mid, argument);
}

CurveFunction logForm(const std::string& parameters, const std::string& argument)
{
    return logFunction(parseFinite(parameters, argument, "the gain"), argument);
}

CurveFunction posterizeForm(const std::string& parameters, const std::string& argument)
{
    return posterizeFunction(parseFinite(parameters, argument, "LEVELS"), argument);
}

CurveFunction thresholdForm(const std::string& parameters, const std::string& argument)
{
    return thresholdFunction(parseFinite(parameters, argument, "the threshold"), argument);
}

CurveFunction solarizeForm(const std::string& parameters, const std::string& argument)
{
    return solarizeFunction(parseFinite(parameters, argument, "the threshold"), argument);
}

template <double (*function)(double)>
CurveFunction transferForm(const std::string&, const std::string&)
{
    return function;
}

}  // namespace

CurveFunction gammaFunction(double g, const std::string& subject)
{
    requireFinite(g, "the gamma", subject);
    if (!(g > 0))
        throw HostFailure(subject, "the gamma must be above 0");
    return [g](double x) { return std::pow(x, g); };
}

CurveFunction linearFunction(double lo, double hi, const std::string& subject)
{
    requireFinite(lo, "LO", subject);
    requireFinite(hi, "HI", subject);
    if (!(lo < hi))
        throw HostFailure(subject, "LO must be below HI");
    // Bounds far apart (beyond the largest double) are halved first; halving
    // both sides leaves the quotient as it is.
    const double scale = std::isfinite(hi - lo) ? 1.0 : 0.5;
    return [lo, hi, scale](double x) {
        return std::clamp((x * scale - lo * scale) / (hi * scale - lo * scale), 0.0, 1.0);
    };
}

CurveFunction invertFunction()
{
    return [](double x) { return 1.0 - x; };
}

CurveFunction levelsFunction(double black, double white, double gamma, const std::string& subject)
{
    requireFinite(black, "BLACK", subject);
    requireFinite(white, "WHITE", subject);
    requireFinite(gamma, "GAMMA", subject);
    if (!(black < white))
        throw HostFailure(subject, "BLACK must be below WHITE");
    if (!(gamma > 0))
        throw HostFailure(subject, "the gamma must be above 0");
    return [=](double x) {
        const double level = std::clamp((x - black) / (white - black), 0.0, 1.0);
        return gamma == 1.0 ? level : std::pow(level, 1 / gamma);
    };
}

// The curve through `points`, constant beyond the first and the last,
// whose value between points k and k + 1 is `segment(p, m, k, x)` clamped to
// [0, 1]; `m` holds what the segments need at each point (tangents, second
// derivatives).
template <typename Segment>
CurveFunction throughPoints(std::vector<CurvePoint> points, std::vector<double> m, Segment segment)
{
    struct Knots {
        std::vector<CurvePoint> p;
        std::vector<double> m;
    };
    const auto knots = std::make_shared<const Knots>(Knots{std::move(points), std::move(m)});
    return [knots, segment](double x) {
        const std::vector<CurvePoint>& p = knots->p;
        if (x <= p.front().x)
            return p.front().y;
        if (x >= p.back().x)
            return p.back().y;
        const auto above =
            std::upper_bound(p.begin(), p.end(), x, [](double v, const CurvePoint& q) { return v < q.x; });
        const std::size_t k = std::size_t(above - p.begin()) - 1;
        return std::clamp(segment(p, knots->m, k, x), 0.0, 1.0);
    };
}

CurveFunction pointsFunction(std::vector<CurvePoint> points, const std::string& subject)
{
    requireControlPoints(points, "a points curve", subject);
    std::vector<double> tangents = monotoneTangents(points);
    return throughPoints(std::move(points), std::move(tangents),
                         [](const std::vector<CurvePoint>& p, const std::vector<double>& m, std::size_t k, double x) {
                             const double h = p[k + 1].x - p[k].x, t = (x - p[k].x) / h;
                             if (p.size() == 2)  // a straight line, exactly
                                 return p[0].y + t * (p[1].y - p[0].y);
                             // The cubic Hermite segment with the points' tangents.
                             const double t2 = t * t, t3 = t2 * t;
                             return (2 * t3 - 3 * t2 + 1) * p[k].y + (t3 - 2 * t2 + t) * h * m[k] +
                                    (-2 * t3 + 3 * t2) * p[k + 1].y + (t3 - t2) * h * m[k + 1];
                         });
}

CurveFunction naturalSplineFunction(std::vector<CurvePoint> points, const std::string& subject)
{
    requireControlPoints(points, "a spline curve", subject);
    std::vector<double> second = naturalSecondDerivatives(points);
    // Points a few hundred orders of magnitude apart in X bend the spline
    // past the largest double, where its values would be NaN.
    for (const double m : second)
        if (!std::isfinite(m))
            throw HostFailure(subject, "the points' X are too close together for a spline through them");
    return throughPoints(std::move(points), std::move(second),
                         [](const std::vector<CurvePoint>& p, const std::vector<double>& m, std::size_t k, double x) {
                             const double h = p[k + 1].x - p[k].x;
                             const double a = (p[k + 1].x - x) / h, b = (x - p[k].x) / h;
                             // The straight line between the knots plus the cubic that bends it
                             // to the knots' second derivatives and is zero at both knots.
                             return a * p[k].y + b * p[k + 1].y +
                                    ((a * a * a - a) * m[k] + (b * b * b - b) * m[k + 1]) * h * h / 6;
                         });
}

// The logistic curve through its ends, 1/(1 + e^(a(b - x))) scaled so that
// 0 and 1 stay put, written with tanh (1/(1 + e^-t) = (1 + tanh(t/2))/2)
// so that a small contrast keeps its precision; a negative contrast gives
// the inverse of the positive one.
CurveFunction sigmoidFunction(double contrast, double mid, const std::string& subject)
{
    requireFinite(contrast, "CONTRAST", subject);
    requireLevel(mid, "MID", subject);
    if (contrast == 0)
        return [](double x) { return x; };
    const double a = std::abs(contrast);
    const double t0 = std::tanh(a * (0 - mid) / 2), t1 = std::tanh(a * (1 - mid) / 2);
    if (contrast > 0)
        return [=](double x) { return std::clamp((std::tanh(a * (x - mid) / 2) - t0) / (t1 - t0), 0.0, 1.0); };
    return [=](double y) {
        // Rounding may carry the argument past tanh's range, where atanh has no value.
        const double t = std::clamp(y * (t1 - t0) + t0, -1.0, 1.0);
        return std::clamp(mid + 2 * std::atanh(t) / a, 0.0, 1.0);
    };
}

CurveFunction toneFunction(double shadows, double midtones, double highlights, const std::string& subject)
{
    const char* names[] = {"SHADOWS", "MIDTONES", "HIGHLIGHTS"};
    const double lifts[] = {shadows, midtones, highlights};
    for (int k = 0; k < 3; ++k)
        if (!(lifts[k] >= -1 && lifts[k] <= 1))
            throw HostFailure(subject, std::string(names[k]) + " must be a lift in [-1, 1]");
    // Each region's point moves by at most toneReach, less than half the
    // 0.25 between points, so the points rise whatever the lifts and the
    // monotone cubic through them never turns back or leaves [0, 1].
    constexpr double toneReach = 0.12;
    return pointsFunction({{0, 0},
                           {0.25, 0.25 + toneReach * shadows},
                           {0.5, 0.5 + toneReach * midtones},
                           {0.75, 0.75 + toneReach * highlights},
                           {1, 1}},
                          subject);
}

CurveFunction logFunction(double gain, const std::string& subject)
{
    requireFinite(gain, "the gain", subject);
    if (!(gain > 0))
        throw HostFailure(subject, "the gain must be above 0");
    return [gain](double x) { return std::clamp(gain * std::log2(1 + x), 0.0, 1.0); };
}

CurveFunction posterizeFunction(double levels, const std::string& subject)
{
    constexpr double mostLevels = 65536.0 * 65536.0;
    requireFinite(levels, "LEVELS", subject);
    if (!(levels >= 2) || levels != std::floor(levels) || levels > mostLevels)
        throw HostFailure(subject, "LEVELS must be a whole number from 2 to 4294967296, not " + shortest(levels));
    const double steps = levels - 1;
    return [steps](double x) { return std::round(x * steps) / steps; };
}

CurveFunction thresholdFunction(double t, const std::string& subject)
{
    requireLevel(t, "the threshold", subject);
    return [t](double x) { return x < t ? 0.0 : 1.0; };
}

CurveFunction solarizeFunction(double t, const std::string& subject)
{
    requireLevel(t, "the threshold", subject);
    return [t](double x) { return x < t ? x : 1 - x; };
}

std::vector<std::string> splitOn(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

double parseFinite(const std::string& text, const std::string& argument, const char* what)
{
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
        throw HostFailure(argument, std::string(what) + " must be a number");
    char* end = nullptr;
    const double value = strtodInC(text.c_str(), &end);
    // ERANGE also reports an underflow, whose tiny or zero result is a
    // number all the same; only an overflow is not finite. The number must
    // fill the text, an embedded NUL included.
    if (end != text.c_str() + text.size() || !std::isfinite(value))
        throw HostFailure(argument, std::string(what) + " must be a finite number, not '" + text + "'");
    return value;
}

const std::vector<CurveForm>& curveForms()
{
    static const std::vector<CurveForm> forms = {
        {"gamma", "G", gammaForm, "element k = (k/(N-1))^G"},
        {"linear", "LO,HI", linearForm, "clamp((k/(N-1) - LO)/(HI - LO), 0, 1)"},
        {"invert", nullptr, invertForm, "1 - k/(N-1)"},
        {"equalize", nullptr, nullptr, "cumulative histogram of the image", "a table counted from the image"},
        {"stretch", "LOW%,HIGH%", nullptr, "the image's LOW and HIGH percentiles to 0 and 1",
         "made from the image's percentiles"},
        {"match", "REFERENCE", nullptr, "gives the image the histogram of the REFERENCE\nimage or array file (no :N)",
         "made from the image's and a reference's histograms", false},
        {"points", "X,Y/X,Y/...", pointsForm, "monotone cubic through the points"},
        {"spline", "X,Y/X,Y/...", splineForm,
         "natural cubic spline through the points\n(as Photoshop draws them), clamped"},
        {"levels", "BLACK,WHITE[,GAMMA]", levelsForm, "clamp((x - BLACK)/(WHITE - BLACK), 0, 1)^(1/GAMMA)"},
        {"tone", "SHADOWS,MIDTONES,HIGHLIGHTS", toneForm, "each region lifted (up to 1) or lowered (to -1)"},
        {"sigmoid", "CONTRAST[,MID]", sigmoidForm,
         "sigmoidal contrast about MID (default 0.5);\na negative CONTRAST undoes the positive one"},
        {"log", "GAIN", logForm, "clamp(GAIN log2(1 + x), 0, 1)"},
        {"posterize", "LEVELS", posterizeForm, "round(x (LEVELS-1))/(LEVELS-1)"},
        {"threshold", "T", thresholdForm, "0 below T, 1 from T"},
        {"solarize", "T", solarizeForm, "x below T, 1 - x from T"},
        {"srgb", nullptr, transferForm<srgbEncode>,
         "linear light to the signal, each [:N]: sRGB,\nBT.709, PQ (x in 10000 cd/m2), HLG, CIE L*/100"},
        {"bt709", nullptr, transferForm<bt709Encode>, nullptr},
        {"pq", nullptr, transferForm<pqEncode>, nullptr},
        {"hlg", nullptr, transferForm<hlgEncode>, nullptr},
        {"lstar", nullptr, transferForm<lstarEncode>, nullptr},
        {"srgb-inverse", nullptr, transferForm<srgbDecode>, "the signal back to linear light, each [:N]"},
        {"bt709-inverse", nullptr, transferForm<bt709Decode>, nullptr},
        {"pq-inverse", nullptr, transferForm<pqDecode>, nullptr},
        {"hlg-inverse", nullptr, transferForm<hlgDecode>, nullptr},
        {"lstar-inverse", nullptr, transferForm<lstarDecode>, nullptr},
    };
    return forms;
}

const std::vector<CurveFileKind>& curveFileKinds()
{
    static const std::vector<CurveFileKind> kinds = {
        {"text", "FILE.txt, FILE.csv", "numbers in [0, 1], a column per curve"},
        {"array", "FILE.npy", "an array of the curve's values"},
        {"table", "FILE.cube, FILE.spi1d[:N]", "a 1-D table (.cube of one curve or three),\ninterpolated at N"},
        {"photoshop", "FILE.acv", "a Photoshop curves file"},
        {"gimp", "FILE.curves, FILE#N, FILE#NAME",
         "a GIMP curves file or preset; of a GIMP\npreset store, preset N (from 1) or NAME"},
    };
    return kinds;
}

namespace {

// One entry of a help table: the usage, then the help from column 35, on
// the next line when the usage reaches into it.
std::string helpEntry(const std::string& usage, const std::string& help)
{
    constexpr std::size_t helpColumn = 34;
    std::string entry = "  " + usage;
    entry += entry.size() + 2 <= helpColumn ? std::string(helpColumn - entry.size(), ' ')
                                            : "\n" + std::string(helpColumn, ' ');
    for (const char c : help)
        entry += c == '\n' ? "\n" + std::string(helpColumn, ' ') : std::string(1, c);
    return entry + "\n";
}

}  // namespace

std::string curveFormUsage(const CurveForm& form)
{
    std::string usage = form.name;
    if (form.parameters != nullptr)
        usage += std::string(":") + form.parameters;
    if (form.takesLength)
        usage += "[:N]";
    return usage;
}

std::string curveFormsHelp()
{
    const std::vector<CurveForm>& forms = curveForms();
    std::string text;
    for (std::size_t k = 0; k < forms.size(); ++k) {
        const CurveForm& form = forms[k];
        if (form.help == nullptr)
            continue;  // listed with the row before it
        std::string usage = curveFormUsage(form);
        if (k + 1 < forms.size() && forms[k + 1].help == nullptr) {
            // A group, such as the transfer functions: their names, each
            // taking the same fields, which the help says.
            usage = form.name;
            for (std::size_t next = k + 1; next < forms.size() && forms[next].help == nullptr; ++next)
                usage += std::string(", ") + forms[next].name;
        }
        text += helpEntry(usage, form.help);
    }
    // Composites are made of functions of x alone.
    std::string notComposed;
    for (const CurveForm& form : forms)
        if (form.madeFromImage())
            notComposed += (notComposed.empty() ? "" : ", ") + std::string(form.name);
    return text +
           helpEntry("CURVE|CURVE|...[:N]", "one after the other, left to right (not\n" + notComposed + " or files)");
}

std::string curveLengthHelp()
{
    return "Without N a curve has 256 elements for uint8 images and 65536 for uint16 and\n"
           "floating ones (256 without an image; 2^B with --bits B). A .cube or .spi1d\n"
           "table is interpolated at that length, or at N given as FILE.cube:N.\n";
}

std::string curveFilesHelp()
{
    std::string text;
    for (const CurveFileKind& kind : curveFileKinds())
        text += helpEntry(kind.usage, kind.help);
    return text;
}

const CurveForm* findCurveForm(const std::string& name)
{
    for (const CurveForm& form : curveForms())
        if (name == form.name)
            return &form;
    return nullptr;
}

}  // namespace kahost
