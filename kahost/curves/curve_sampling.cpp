#include "curves/curve_sampling.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "common/host_failure.h"
#include "curves/curves.h"

namespace kahost {

namespace {

// Python's lengths reach here unchecked, as large as 2^62.
void requireLength(std::size_t n, std::size_t least, const std::string& subject)
{
    checkCurveLength((long long)std::min<std::size_t>(n, std::numeric_limits<long long>::max()), subject, least);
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

std::vector<ArrayPtr> channelsThenComposite(const CurveFunction& composite, const std::vector<CurveFunction>& channels,
                                            std::size_t n, const std::string& subject)
{
    std::vector<ArrayPtr> curves;
    for (std::size_t c = 0; c < 3; ++c)
        curves.push_back(c < channels.size()
                             ? sampledCurve([&](double x) { return composite(channels[c](x)); }, n, subject)
                             : sampledCurve(composite, n, subject));
    const auto same = [n](const ArrayPtr& a, const ArrayPtr& b) {
        return std::memcmp(kaGetData(a.get()), kaGetData(b.get()), n * sizeof(double)) == 0;
    };
    if (same(curves[0], curves[1]) && same(curves[0], curves[2]))
        curves.resize(1);
    return curves;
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

ArrayPtr splineCurve(const std::vector<CurvePoint>& points, std::size_t n, const std::string& subject)
{
    return sampledCurve(naturalSplineFunction(points, subject), n, subject);
}

ArrayPtr levelsCurve(double black, double white, double gamma, std::size_t n, const std::string& subject)
{
    return sampledCurve(levelsFunction(black, white, gamma, subject), n, subject);
}

ArrayPtr formCurve(const std::string& name, const std::vector<double>& parameters, std::size_t n,
                   const std::string& subject)
{
    const auto take = [&](std::size_t least, std::size_t most) {
        if (parameters.size() < least || parameters.size() > most)
            throw HostFailure(subject, name + " takes " + std::to_string(least) +
                                           (most > least ? " or " + std::to_string(most) : std::string()) +
                                           (most == 1 ? " number" : " numbers") + ", not " +
                                           std::to_string(parameters.size()));
    };
    if (name == "sigmoid") {
        take(1, 2);
        return sampledCurve(sigmoidFunction(parameters[0], parameters.size() > 1 ? parameters[1] : 0.5, subject), n,
                            subject);
    }
    if (name == "tone") {
        take(3, 3);
        return sampledCurve(toneFunction(parameters[0], parameters[1], parameters[2], subject), n, subject);
    }
    using Maker = CurveFunction (*)(double, const std::string&);
    const std::pair<const char*, Maker> oneNumber[] = {{"log", &logFunction},
                                                       {"posterize", &posterizeFunction},
                                                       {"threshold", &thresholdFunction},
                                                       {"solarize", &solarizeFunction}};
    for (const auto& [formName, make] : oneNumber)
        if (name == formName) {
            take(1, 1);
            return sampledCurve(make(parameters[0], subject), n, subject);
        }
    const CurveForm* form = findCurveForm(name);
    if (form == nullptr || form->madeFromImage() || form->parameters != nullptr)
        throw HostFailure(subject, "no curve form of x alone named '" + name + "'");
    take(0, 0);
    return sampledCurve(form->make("", subject), n, subject);
}

ArrayPtr equalizeCurve(const kaArray_tag* image, std::size_t n, const std::string& subject, std::uint64_t inputLevels)
{
    if (image == nullptr)
        throw HostFailure(subject, "equalize needs an image as the first argument");
    requireLength(n, 1, subject);
    std::vector<std::uint64_t> counts(n, 0);
    addLevelCounts(image, counts, subject, inputLevels);
    return equalizeCurveFromCounts(counts);
}

}  // namespace kahost
