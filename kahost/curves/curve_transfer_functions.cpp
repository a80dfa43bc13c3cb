#include "curves/curve_transfer_functions.h"

#include <algorithm>
#include <cmath>

namespace kahost {

namespace {

double unit(double value) { return std::clamp(value, 0.0, 1.0); }

namespace pq {
constexpr double m1 = 2610.0 / 16384;
constexpr double m2 = 2523.0 / 4096 * 128;
constexpr double c1 = 3424.0 / 4096;
constexpr double c2 = 2413.0 / 4096 * 32;
constexpr double c3 = 2392.0 / 4096 * 32;
}  // namespace pq

namespace hlg {
constexpr double a = 0.17883277;
constexpr double b = 1 - 4 * a;
const double c = 0.5 - a * std::log(4 * a);
}  // namespace hlg

// CIE's exact fractions: (6/29)^3 and (29/3)^3.
constexpr double lstarKnee = 216.0 / 24389;
constexpr double lstarSlope = 24389.0 / 27;

}  // namespace

double srgbEncode(double x) { return unit(x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055); }

double srgbDecode(double y) { return unit(y <= 0.04045 ? y / 12.92 : std::pow((y + 0.055) / 1.055, 2.4)); }

double bt709Encode(double x) { return unit(x < 0.018 ? 4.5 * x : 1.099 * std::pow(x, 0.45) - 0.099); }

namespace bt709 {
// Where the encoding's power segment starts, 0.0812428...: its two segments
// do not quite meet at 0.018 (4.5 x gives 0.081 there), so no light encodes
// to a signal in [0.081, this) and the decoding holds 0.018 across the gap.
// Taking the power segment from 0.081 instead would decode those signals
// below 0.018, below the signals under them.
const double powerStart = 1.099 * std::pow(0.018, 0.45) - 0.099;
}  // namespace bt709

double bt709Decode(double y)
{
    return unit(y < bt709::powerStart ? std::min(y / 4.5, 0.018) : std::pow((y + 0.099) / 1.099, 1 / 0.45));
}

double pqEncode(double x)
{
    const double p = std::pow(x, pq::m1);
    return unit(std::pow((pq::c1 + pq::c2 * p) / (1 + pq::c3 * p), pq::m2));
}

double pqDecode(double y)
{
    const double p = std::pow(y, 1 / pq::m2);
    // Signals below PQ's black (c1^m2) are black.
    return unit(std::pow(std::max(p - pq::c1, 0.0) / (pq::c2 - pq::c3 * p), 1 / pq::m1));
}

double hlgEncode(double x)
{
    return unit(x <= 1.0 / 12 ? std::sqrt(3 * x) : hlg::a * std::log(12 * x - hlg::b) + hlg::c);
}

double hlgDecode(double y) { return unit(y <= 0.5 ? y * y / 3 : (std::exp((y - hlg::c) / hlg::a) + hlg::b) / 12); }

double lstarEncode(double luminance)
{
    return unit((luminance > lstarKnee ? 116 * std::cbrt(luminance) - 16 : lstarSlope * luminance) / 100);
}

double lstarDecode(double lightness)
{
    const double l = 100 * lightness;
    // L* = 8 is where the two pieces meet, at Y = (6/29)^3.
    const double cube = (l + 16) / 116;
    return unit(l > 8 ? cube * cube * cube : l / lstarSlope);
}

}  // namespace kahost
