#include "curves.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "curve_sampling.h"
#include "file_extension.h"
#include "host_failure.h"

namespace kahost {

namespace {

const char* const curveNames[] = {"gamma", "linear", "invert", "equalize", "points", "levels"};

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
    const double value = std::strtod(text.c_str(), &end);
    // ERANGE also reports an underflow, whose tiny or zero result is a
    // number all the same; only an overflow is not finite.
    if (*end != '\0' || !std::isfinite(value))
        throw HostFailure(argument, std::string(what) + " must be a finite number, not '" + text + "'");
    return value;
}

std::size_t parseLength(const std::string& text, const std::string& argument, std::size_t least)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        throw HostFailure(argument, "the curve length must be a whole number, not '" + text + "'");
    std::size_t n = 0;
    for (const char digit : text) {
        n = n * 10 + std::size_t(digit - '0');
        if (n > curveMaxLength)  // leading zeros never get here
            throw HostFailure(argument, "the curve length must be at most " + std::to_string(curveMaxLength));
    }
    if (n < least)
        throw HostFailure(argument, "the curve length must be at least " + std::to_string(least));
    return n;
}

template <typename Element>
ArrayPtr curveOf(std::size_t n, Element element)
{
    ArrayPtr curve = createUninitArray(kaDOUBLE_CLASS, {n, 1});
    double* values = dataOf<double>(curve.get());
    for (std::size_t k = 0; k < n; ++k)
        values[k] = element(k, double(k) / double(n - 1));
    return curve;
}

// Level of each element: for integer images floor(p N / (m + 1)), for
// floating ones floor(clamp(x, 0, 1) N) capped at N - 1, NaN at level 0.
template <typename T>
void countLevels(const kaArray_tag* image, std::vector<std::uint64_t>& histogram)
{
    const std::uint64_t n = histogram.size();
    const T* data = dataOf<T>(image);
    const std::uint64_t count = kaGetNumberOfElements(image);
    for (std::uint64_t k = 0; k < count; ++k) {
        std::uint64_t level;
        if constexpr (std::is_integral<T>::value) {
            level = std::uint64_t(data[k]) * n / (std::uint64_t(std::numeric_limits<T>::max()) + 1);
        } else {
            const double x = double(data[k]);
            level = std::isnan(x) ? 0 : std::min<std::uint64_t>(n - 1, std::uint64_t(std::clamp(x, 0.0, 1.0) * double(n)));
        }
        ++histogram[level];
    }
}

std::vector<CurvePoint> parsePoints(const std::string& text, const std::string& argument)
{
    std::vector<CurvePoint> points;
    for (const std::string& pair : splitOn(text, '/')) {
        const std::vector<std::string> xy = splitOn(pair, ',');
        if (xy.size() != 2)
            throw HostFailure(argument, "expected points:X,Y/X,Y/...[:N], not '" + pair + "'");
        points.push_back({parseFinite(xy[0], argument, "X"), parseFinite(xy[1], argument, "Y")});
    }
    return points;
}

}  // namespace

bool isCurveSpec(const std::string& argument)
{
    const std::string name = argument.substr(0, argument.find(':'));
    return std::find(std::begin(curveNames), std::end(curveNames), name) != std::end(curveNames);
}

void addLevelCounts(const kaArray_tag* image, std::vector<std::uint64_t>& counts, const std::string& argument)
{
    switch (kaGetClassID(image)) {
    case kaUINT8_CLASS: countLevels<unsigned char>(image, counts); break;
    case kaUINT16_CLASS: countLevels<unsigned short>(image, counts); break;
    case kaDOUBLE_CLASS: countLevels<double>(image, counts); break;
    case kaSINGLE_CLASS: countLevels<float>(image, counts); break;
    default: throw HostFailure(argument, "equalize needs a uint8, uint16, double or single first argument");
    }
}

ArrayPtr equalizeCurveFromCounts(const std::vector<std::uint64_t>& counts)
{
    const std::size_t n = counts.size();
    std::uint64_t total = 0;
    for (const std::uint64_t count : counts)
        total += count;
    ArrayPtr curve = createUninitArray(kaDOUBLE_CLASS, {n, 1});
    double* values = dataOf<double>(curve.get());
    std::uint64_t below = 0;
    for (std::size_t k = 0; k < n; ++k) {
        below += counts[k];
        // An empty image has no distribution: the identity curve keeps it as is.
        values[k] = total == 0 ? (n == 1 ? 1.0 : double(k) / double(n - 1)) : double(below) / double(total);
    }
    return curve;
}

ArrayPtr makeCurve(const std::string& argument, const kaArray_tag* firstInput)
{
    const std::vector<std::string> parts = splitOn(argument, ':');
    const std::string& name = parts[0];
    const auto lengthAt = [&](std::size_t index, std::size_t least) {
        if (parts.size() > index + 1)
            throw HostFailure(argument, "too many ':' fields for a " + name + " curve");
        return parts.size() > index ? parseLength(parts[index], argument, least) : std::size_t(256);
    };

    if (name == "gamma") {
        if (parts.size() < 2)
            throw HostFailure(argument, "expected gamma:G[:N]");
        const double g = parseFinite(parts[1], argument, "the gamma");
        return gammaCurve(g, lengthAt(2, 2), argument);
    }
    if (name == "linear") {
        if (parts.size() < 2)
            throw HostFailure(argument, "expected linear:LO,HI[:N]");
        const std::vector<std::string> bounds = splitOn(parts[1], ',');
        if (bounds.size() != 2)
            throw HostFailure(argument, "expected linear:LO,HI[:N]");
        const double lo = parseFinite(bounds[0], argument, "LO");
        const double hi = parseFinite(bounds[1], argument, "HI");
        return linearCurve(lo, hi, lengthAt(2, 2), argument);
    }
    if (name == "invert")
        return invertCurve(lengthAt(1, 2), argument);
    if (name == "equalize")
        return equalizeCurve(firstInput, lengthAt(1, 1), argument);
    if (name == "points") {
        if (parts.size() < 2)
            throw HostFailure(argument, "expected points:X,Y/X,Y/...[:N]");
        return pointsCurve(parsePoints(parts[1], argument), lengthAt(2, 2), argument);
    }
    if (name == "levels") {
        if (parts.size() < 2)
            throw HostFailure(argument, "expected levels:BLACK,WHITE[,GAMMA][:N]");
        const std::vector<std::string> fields = splitOn(parts[1], ',');
        if (fields.size() < 2 || fields.size() > 3)
            throw HostFailure(argument, "expected levels:BLACK,WHITE[,GAMMA][:N]");
        const double black = parseFinite(fields[0], argument, "BLACK");
        const double white = parseFinite(fields[1], argument, "WHITE");
        const double gamma = fields.size() == 3 ? parseFinite(fields[2], argument, "GAMMA") : 1.0;
        return levelsCurve(black, white, gamma, lengthAt(2, 2), argument);
    }
    throw HostFailure(argument, "not a curve: expected gamma, linear, invert, equalize, points or levels");
}

bool isTextCurveFile(const std::string& path)
{
    const std::string ext = extensionOf(path);
    return ext == "txt" || ext == "csv";
}

ArrayPtr curveNamedBy(const std::string& argument, const kaArray_tag* firstInput)
{
    if (isCurveSpec(argument))
        return makeCurve(argument, firstInput);
    if (isTextCurveFile(argument))
        return readTextCurve(argument);
    return nullptr;
}

}  // namespace kahost
