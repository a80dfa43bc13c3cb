// Photoshop curve files (.acv): big-endian 16-bit words, the version (1 or
// 4), the number of curves, then for each curve its number of points and
// the points as (output, input) pairs on 0 to 255. The first curve is the
// composite, applied after each channel's own; the channels follow (red,
// green, blue; one left out is the identity). Each curve is the natural
// cubic spline through its points, clamped, as Photoshop draws it and the
// spline form draws it; in double precision, so that it lands between the
// 8-bit steps that other readers of these files round to.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/host_failure.h"
#include "curves/curve_file.h"
#include "curves/curve_forms.h"
#include "curves/curve_sampling.h"
#include "curves/curves.h"

namespace kahost {

namespace {

// Far more than a file of a composite and four channels of 256 points.
constexpr std::size_t largestAcv = std::size_t(1) << 16;
// Every level of a uint16 image reads its own element.
constexpr std::size_t acvLength = 65536;

class Words {
public:
    Words(const std::string& bytes, const std::string& path) : bytes_(bytes), path_(path) {}

    unsigned next(const std::string& what)
    {
        if (at_ + 2 > bytes_.size())
            throw HostFailure(path_, "ends inside " + what + " (byte " + std::to_string(at_) + ")");
        const unsigned word =
            unsigned(static_cast<unsigned char>(bytes_[at_])) << 8 | static_cast<unsigned char>(bytes_[at_ + 1]);
        at_ += 2;
        return word;
    }

private:
    const std::string& bytes_;
    const std::string& path_;
    std::size_t at_ = 0;
};

}  // namespace

std::vector<ArrayPtr> readAcvCurveColumns(const std::string& path)
{
    const std::string bytes = CurveFile(path).whole(largestAcv, "a curve file");
    Words words(bytes, path);
    const unsigned version = words.next("the version");
    if (version != 1 && version != 4)
        throw HostFailure(path, "version " + std::to_string(version) + ": only versions 1 and 4 are read");
    const unsigned count = words.next("the number of curves");
    if (count < 1 || count > 5)
        throw HostFailure(path, std::to_string(count) + " curves: expected the composite and up to four channels");
    std::vector<CurveFunction> functions;
    for (unsigned c = 0; c < count; ++c) {
        const std::string curve = "curve " + std::to_string(c + 1);
        const unsigned points = words.next(curve + "'s number of points");
        if (points < 2 || points > 256)
            throw HostFailure(path, curve + ": " + std::to_string(points) + " points, expected 2 to 256");
        std::vector<CurvePoint> xy;
        for (unsigned k = 0; k < points; ++k) {
            const unsigned output = words.next(curve + "'s points");
            const unsigned input = words.next(curve + "'s points");
            if (output > 255 || input > 255)
                throw HostFailure(path, curve + ", point " + std::to_string(k + 1) + ": (" + std::to_string(input) +
                                            ", " + std::to_string(output) + ") is outside 0 to 255");
            if (!xy.empty() && double(input) / 255 <= xy.back().x)
                throw HostFailure(path, curve + ", point " + std::to_string(k + 1) + ": input " +
                                            std::to_string(input) + " does not follow the point before it");
            xy.push_back({double(input) / 255, double(output) / 255});
        }
        functions.push_back(naturalSplineFunction(xy, path + ", " + curve));
    }
    // The curves after the composite are red, green and blue; a fourth, as
    // in a CMYK file, is not mapped.
    const std::vector<CurveFunction> channels(functions.begin() + 1, functions.begin() + std::min(count, 4u));
    return channelsThenComposite(functions[0], channels, acvLength, path);
}

}  // namespace kahost
