#include "curve_sampling.h"

#include <cstdint>

#include "curves.h"
#include "host_failure.h"

namespace kahost {

namespace {

void requireLength(std::size_t n, std::size_t least, const std::string& subject)
{
    if (n < least)
        throw HostFailure(subject, "the curve length must be at least " + std::to_string(least));
    if (n > curveMaxLength)
        throw HostFailure(subject, "the curve length must be at most " + std::to_string(curveMaxLength));
}

}  // namespace

ArrayPtr sampledCurve(const CurveFunction& f, std::size_t n, const std::string& subject)
{
    requireLength(n, 2, subject);
    ArrayPtr curve = createArrayFor(subject, kaDOUBLE_CLASS, {n, 1});
    double* values = dataOf<double>(curve.get());
    for (std::size_t k = 0; k < n; ++k)
        values[k] = f(double(k) / double(n - 1));
    return curve;
}

ArrayPtr gammaCurve(double g, std::size_t n, const std::string& subject)
{
    return sampledCurve(gammaFunction(g, subject), n, subject);
}

ArrayPtr linearCurve(double lo, double hi, std::size_t n, const std::string& subject)
{
    return sampledCurve(linearFunction(lo, hi, subject), n, subject);
}

ArrayPtr invertCurve(std::size_t n, const std::string& subject) { return sampledCurve(invertFunction(), n, subject); }

ArrayPtr pointsCurve(const std::vector<CurvePoint>& points, std::size_t n, const std::string& subject)
{
    return sampledCurve(pointsFunction(points, subject), n, subject);
}

ArrayPtr levelsCurve(double black, double white, double gamma, std::size_t n, const std::string& subject)
{
    return sampledCurve(levelsFunction(black, white, gamma, subject), n, subject);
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
