// match:REFERENCE: the curve that gives an image the histogram of a
// reference. Both are counted over the curve's n levels on [0, 1] (each in
// its own class's range, so a uint8 reference serves a uint16 image; a
// reference of the image's class is taken to use the image's bits);
// image level k goes to the lowest reference level whose cumulative share
// reaches the image's cumulative share at k.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/host_failure.h"
#include "curves/curve_sampling.h"
#include "curves/curves.h"

namespace kahost {

ArrayPtr matchCurve(const kaArray_tag* image, const kaArray_tag* reference, std::size_t n, const std::string& subject,
                    std::uint64_t inputLevels)
{
    if (image == nullptr)
        throw HostFailure(subject, "match needs an image as the first argument");
    checkCurveLength((long long)std::min<std::size_t>(n, std::numeric_limits<long long>::max()), subject);
    checkCountableImage(image, subject, "match", "image");
    checkCountableImage(reference, subject, "match", "reference");
    std::vector<std::uint64_t> counts(n, 0), wanted(n, 0);
    addLevelCounts(image, counts, subject, inputLevels);
    // The bits an image's values use say nothing of a reference of another
    // class, such as an 8-bit picture matched by 12-bit data.
    const bool sameClass = kaGetClassID(reference) == kaGetClassID(image);
    addLevelCounts(reference, wanted, subject, sameClass ? inputLevels : 0);
    std::uint64_t total = 0, referenceTotal = 0;
    for (std::size_t k = 0; k < n; ++k) {
        total += counts[k];
        referenceTotal += wanted[k];
    }
    if (referenceTotal == 0)
        throw HostFailure(subject, "the reference has no elements to match");
    ArrayPtr curve = createArrayFor(subject, kaDOUBLE_CLASS, {n, 1});
    double* values = dataOf<double>(curve.get());
    std::uint64_t below = 0, referenceBelow = wanted[0];
    std::size_t j = 0;
    for (std::size_t k = 0; k < n; ++k) {
        below += counts[k];
        // below / total <= referenceBelow / referenceTotal, in integers.
        while (j + 1 < n && __uint128_t(referenceBelow) * total < __uint128_t(below) * referenceTotal)
            referenceBelow += wanted[++j];
        values[k] = total == 0 ? double(k) / double(n - 1) : double(j) / double(n - 1);
    }
    return curve;
}

}  // namespace kahost
