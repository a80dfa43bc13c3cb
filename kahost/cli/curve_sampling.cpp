#include "curve_sampling.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "curves.h"
#include "host_failure.h"

namespace kahost {

namespace {

// The shortest text that reads back as the same double.
std::string shortest(double value)
{
    char text[32];
    const std::to_chars_result written = std::to_chars(std::begin(text), std::end(text), value);
    return std::string(text, written.ptr);
}

void requireFinite(double value, const char* what, const std::string& subject)
{
    if (!std::isfinite(value))
        throw HostFailure(subject, std::string(what) + " must be a finite number, not " + shortest(value));
}

void requireLength(std::size_t n, std::size_t least, const std::string& subject)
{
    if (n < least)
        throw HostFailure(subject, "the curve length must be at least " + std::to_string(least));
    if (n > curveMaxLength)
        throw HostFailure(subject, "the curve length must be at most " + std::to_string(curveMaxLength));
}

template <typename Element>
ArrayPtr sampled(std::size_t n, const std::string& subject, Element element)
{
    ArrayPtr curve = createArrayFor(subject, kaDOUBLE_CLASS, {n, 1});
    double* values = dataOf<double>(curve.get());
    for (std::size_t k = 0; k < n; ++k)
        values[k] = element(double(k) / double(n - 1));
    return curve;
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

void checkPoints(const std::vector<CurvePoint>& points, const std::string& subject)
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
        throw HostFailure(subject, "a points curve needs at least two points");
}

}  // namespace

ArrayPtr gammaCurve(double g, std::size_t n, const std::string& subject)
{
    requireFinite(g, "the gamma", subject);
    if (!(g > 0))
        throw HostFailure(subject, "the gamma must be above 0");
    requireLength(n, 2, subject);
    return sampled(n, subject, [g](double x) { return std::pow(x, g); });
}

ArrayPtr linearCurve(double lo, double hi, std::size_t n, const std::string& subject)
{
    requireFinite(lo, "LO", subject);
    requireFinite(hi, "HI", subject);
    if (!(lo < hi))
        throw HostFailure(subject, "LO must be below HI");
    requireLength(n, 2, subject);
    // Bounds far apart (beyond the largest double) are halved first; halving
    // both sides leaves the quotient as it is.
    const double scale = std::isfinite(hi - lo) ? 1.0 : 0.5;
    return sampled(n, subject, [lo, hi, scale](double x) {
        return std::clamp((x * scale - lo * scale) / (hi * scale - lo * scale), 0.0, 1.0);
    });
}

ArrayPtr invertCurve(std::size_t n, const std::string& subject)
{
    requireLength(n, 2, subject);
    return sampled(n, subject, [](double x) { return 1.0 - x; });
}

ArrayPtr pointsCurve(const std::vector<CurvePoint>& points, std::size_t n, const std::string& subject)
{
    checkPoints(points, subject);
    requireLength(n, 2, subject);
    const std::vector<CurvePoint>& p = points;
    const std::vector<double> m = monotoneTangents(p);
    return sampled(n, subject, [&](double x) {
        if (x <= p.front().x)
            return p.front().y;
        if (x >= p.back().x)
            return p.back().y;
        const std::size_t k = std::size_t(std::upper_bound(p.begin(), p.end(), x, [](double v, const CurvePoint& q) {
                                              return v < q.x;
                                          }) - p.begin()) - 1;
        const double h = p[k + 1].x - p[k].x, t = (x - p[k].x) / h;
        if (p.size() == 2)  // a straight line, exactly
            return std::clamp(p[0].y + t * (p[1].y - p[0].y), 0.0, 1.0);
        const double t2 = t * t, t3 = t2 * t;
        const double y = (2 * t3 - 3 * t2 + 1) * p[k].y + (t3 - 2 * t2 + t) * h * m[k] + (-2 * t3 + 3 * t2) * p[k + 1].y +
                         (t3 - t2) * h * m[k + 1];
        return std::clamp(y, 0.0, 1.0);
    });
}

ArrayPtr levelsCurve(double black, double white, double gamma, std::size_t n, const std::string& subject)
{
    requireFinite(black, "BLACK", subject);
    requireFinite(white, "WHITE", subject);
    requireFinite(gamma, "GAMMA", subject);
    if (!(black < white))
        throw HostFailure(subject, "BLACK must be below WHITE");
    if (!(gamma > 0))
        throw HostFailure(subject, "the gamma must be above 0");
    requireLength(n, 2, subject);
    return sampled(n, subject, [=](double x) {
        const double level = std::clamp((x - black) / (white - black), 0.0, 1.0);
        return gamma == 1.0 ? level : std::pow(level, 1 / gamma);
    });
}

ArrayPtr equalizeCurve(const kaArray_tag* image, std::size_t n, const std::string& subject)
{
    if (image == nullptr)
        throw HostFailure(subject, "equalize needs an image as the first argument");
    requireLength(n, 1, subject);
    std::vector<std::uint64_t> counts(n, 0);
    addLevelCounts(image, counts, subject);
    return equalizeCurveFromCounts(counts);
}

}  // namespace kahost
