// Tone curves from their parameters, sampled at x = k / (n - 1), for the
// Python package, which passes the numbers as they are. The values come
// from the same functions of x as the command line's curves of the same
// names (curve_forms.h). Each returns an n x 1 double curve with values in
// [0, 1], and raises HostFailure naming `subject` when a parameter is
// outside its range, before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "curves/curve_forms.h"
#include "kahost/array.h"

namespace kahost {

// `f` sampled at n points, 2 <= n <= curveMaxLength.
ArrayPtr sampledCurve(const CurveFunction& f, std::size_t n, const std::string& subject);

// How a curve file of a composite curve and a curve per channel maps an
// image: red, green and blue (`channels`, up to three; a channel left out
// is the identity) each through its own curve and then the composite,
// sampled at n points; one curve when the three are the same.
std::vector<ArrayPtr> channelsThenComposite(const CurveFunction& composite, const std::vector<CurveFunction>& channels,
                                            std::size_t n, const std::string& subject);

// x^g; g finite and above 0, n >= 2.
ArrayPtr gammaCurve(double g, std::size_t n, const std::string& subject);
// clamp((x - lo) / (hi - lo), 0, 1); lo < hi, both finite, n >= 2.
ArrayPtr linearCurve(double lo, double hi, std::size_t n, const std::string& subject);
// 1 - x; n >= 2.
ArrayPtr invertCurve(std::size_t n, const std::string& subject);
// The monotone piecewise cubic through at least two points, x strictly
// increasing in [0, 1], y in [0, 1]; constant beyond the end points; n >= 2.
ArrayPtr pointsCurve(const std::vector<CurvePoint>& points, std::size_t n, const std::string& subject);
// The natural cubic spline through the same points, clamped to [0, 1];
// constant beyond the end points; n >= 2.
ArrayPtr splineCurve(const std::vector<CurvePoint>& points, std::size_t n, const std::string& subject);
// clamp((x - black) / (white - black), 0, 1)^(1 / gamma); black < white,
// gamma above 0, all finite; n >= 2.
ArrayPtr levelsCurve(double black, double white, double gamma, std::size_t n, const std::string& subject);
// A form of x given by name (sigmoid, log, posterize, threshold, solarize
// and the transfer functions such as srgb or pq-inverse) with its numbers
// in the order its text takes them (sigmoid's MID may be left out); n >= 2.
ArrayPtr formCurve(const std::string& name, const std::vector<double>& parameters, std::size_t n,
                   const std::string& subject);
// clamp((x - lo) / (hi - lo), 0, 1), lo and hi the image's `low` and
// `high` percentiles (0 <= low < high <= 100; numpy.percentile's linear
// method, NaNs left out), in x's units: integer values over the class's
// maximum, or over inputLevels - 1 when not 0 (values above it counted at
// it); the identity when lo == hi. n >= 2.
ArrayPtr stretchCurve(const kaArray_tag* image, double low, double high, std::size_t n, const std::string& subject,
                      std::uint64_t inputLevels = 0);
// The curve of n levels that gives `image` the histogram of `reference`
// (a uint8, uint16, double or single array of any shape), both counted over
// n levels as equalize counts them; inputLevels as for stretchCurve, for
// the image and a reference of its class (one of another class is counted
// over its own class's range).
ArrayPtr matchCurve(const kaArray_tag* image, const kaArray_tag* reference, std::size_t n, const std::string& subject,
                    std::uint64_t inputLevels = 0);
// The cumulative share of the image's elements per level, n >= 1 levels; a
// real uint8, uint16, double or single image (null: refused, as no image);
// inputLevels as for stretchCurve.
ArrayPtr equalizeCurve(const kaArray_tag* image, std::size_t n, const std::string& subject,
                       std::uint64_t inputLevels = 0);

}  // namespace kahost
