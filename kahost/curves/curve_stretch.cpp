// stretch:LOW%,HIGH%: the image's LOW and HIGH percentiles mapped to 0 and
// 1, a straight line between. Percentiles are numpy.percentile's default
// (linear between the two nearest order statistics), NaNs left out.
// Integer classes are counted per value, so a uint16 plane needs no copy;
// floating ones are selected from a copy of their finite-or-infinite
// values.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/host_failure.h"
#include "curves/curve_forms.h"
#include "curves/curve_sampling.h"
#include "curves/curves.h"

namespace kahost {

namespace {

// a + (b - a) t, as numpy interpolates (from b's side from t = 0.5 on).
double lerp(double a, double b, double t)
{
    const double d = b - a;
    return t >= 0.5 ? b - d * (1 - t) : a + d * t;
}

struct Rank {
    std::uint64_t below;  // floor of the percentile's place among the sorted values
    double t;             // how far towards the next
};

Rank rankOf(double percent, std::uint64_t count)
{
    const double place = percent / 100 * double(count - 1);
    const double below = std::floor(place);
    return {std::uint64_t(below), place - below};
}

template <typename T>
std::vector<double> integerPercentiles(const kaArray_tag* image, std::uint64_t top, const std::vector<double>& percents)
{
    std::vector<std::uint64_t> counts(top + 1, 0);
    const T* data = dataOf<T>(image);
    const std::uint64_t n = kaGetNumberOfElements(image);
    for (std::uint64_t k = 0; k < n; ++k)
        ++counts[std::min<std::uint64_t>(data[k], top)];
    // The value of order statistic r (from 0).
    const auto statistic = [&](std::uint64_t r) {
        std::uint64_t seen = 0;
        for (std::uint64_t v = 0; v <= top; ++v)
            if ((seen += counts[v]) > r)
                return double(v);
        return double(top);
    };
    std::vector<double> values;
    for (const double percent : percents) {
        const Rank rank = rankOf(percent, n);
        const double a = statistic(rank.below);
        const double b = rank.below + 1 < n ? statistic(rank.below + 1) : a;
        values.push_back(lerp(a, b, rank.t) / double(top));
    }
    return values;
}

template <typename T>
std::vector<double> floatingPercentiles(const kaArray_tag* image, const std::vector<double>& percents,
                                        const std::string& subject)
{
    std::vector<double> kept;
    const T* data = dataOf<T>(image);
    const std::uint64_t n = kaGetNumberOfElements(image);
    for (std::uint64_t k = 0; k < n; ++k)
        if (!std::isnan(double(data[k])))
            kept.push_back(double(data[k]));
    if (kept.empty())
        throw HostFailure(subject, "stretch needs an image with values that are not NaN");
    std::vector<double> values;
    for (const double percent : percents) {
        const Rank rank = rankOf(percent, kept.size());
        std::nth_element(kept.begin(), kept.begin() + std::ptrdiff_t(rank.below), kept.end());
        const double a = kept[rank.below];
        double b = a;
        if (rank.below + 1 < kept.size())
            b = *std::min_element(kept.begin() + std::ptrdiff_t(rank.below) + 1, kept.end());
        values.push_back(lerp(a, b, rank.t));
    }
    return values;
}

}  // namespace

ArrayPtr stretchCurve(const kaArray_tag* image, double low, double high, std::size_t n, const std::string& subject,
                      std::uint64_t inputLevels)
{
    if (!std::isfinite(low) || !std::isfinite(high) || low < 0 || high > 100 || !(low < high))
        throw HostFailure(subject, "stretch needs percentiles 0 <= LOW < HIGH <= 100");
    if (image == nullptr)
        throw HostFailure(subject, "stretch needs an image as the first argument");
    checkCountableImage(image, subject, "stretch", "image");
    if (kaGetNumberOfElements(image) == 0)
        throw HostFailure(subject, "stretch needs an image with at least one element");
    const std::vector<double> percents = {low, high};
    std::vector<double> range;
    switch (kaGetClassID(image)) {
    case kaUINT8_CLASS:
        range = integerPercentiles<unsigned char>(image, inputLevels ? inputLevels - 1 : 255, percents);
        break;
    case kaUINT16_CLASS:
        range = integerPercentiles<unsigned short>(image, inputLevels ? inputLevels - 1 : 65535, percents);
        break;
    case kaDOUBLE_CLASS: range = floatingPercentiles<double>(image, percents, subject); break;
    case kaSINGLE_CLASS: range = floatingPercentiles<float>(image, percents, subject); break;
    default: throw HostFailure(subject, "stretch needs a uint8, uint16, double or single image");
    }
    // A flat image has no range to stretch: it keeps its values.
    if (!(range[0] < range[1]) || !std::isfinite(range[0]) || !std::isfinite(range[1]))
        return sampledCurve([](double x) { return x; }, n, subject);
    return sampledCurve(linearFunction(range[0], range[1], subject), n, subject);
}

}  // namespace kahost
