// Tone curves given on the command line in place of a file:
//   gamma:G[:N]        element k = (k / (N-1))^G
//   linear:LO,HI[:N]   clamp((k / (N-1) - LO) / (HI - LO), 0, 1)
//   invert[:N]         1 - k / (N-1)
//   equalize[:N]       cumulative share of the first input's elements per level
//   points:X,Y/X,Y/...[:N]          monotone cubic through control points
//   levels:BLACK,WHITE[,GAMMA][:N]  clamp((x - BLACK)/(WHITE - BLACK), 0, 1)^(1/GAMMA)
//   sigmoid, log, posterize, threshold, solarize and the transfer functions
//   srgb, bt709, pq, hlg, lstar and their -inverse (curve_forms.h)
//   A|B|...[:N]                     the forms of x one after the other
// and text files (.txt, .csv) of the curve's values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kahost/array.h"

namespace kahost {

// Most elements a command-line curve may have (a 512 MiB array).
constexpr std::size_t curveMaxLength = std::size_t(1) << 26;

// Whether the argument is written as a curve (its name before the first ':').
bool isCurveSpec(const std::string& argument);

// The N x 1 double curve an argument describes. `firstInput` is the call's
// first input array, which equalize reads; null when there is none. Raises
// HostFailure naming the argument when it does not parse.
ArrayPtr makeCurve(const std::string& argument, const kaArray_tag* firstInput);

// Whether `path` names a text curve file by its extension (.txt, .csv).
bool isTextCurveFile(const std::string& path);

// The N x 1 double curve of a text file: numbers in [0, 1] separated by
// commas, spaces or newlines, in ASCII (UTF-8 without a byte-order mark).
// The file streams through a fixed block, so memory follows the curve.
// Raises HostFailure naming the path and, for what it holds, the place.
ArrayPtr readTextCurve(const std::string& path);

// The curve an argument names by itself: a curve (makeCurve) or else a text
// curve file (readTextCurve), in the order every command reads them; null
// for any other argument, such as an array file.
ArrayPtr curveNamedBy(const std::string& argument, const kaArray_tag* firstInput);

// Equalize in two steps, so that the levels of an image held in pieces can
// be counted piece by piece and summed: the piece's elements per level are
// added to `counts`, whose size is the number of levels (at least 1); the
// curve from the summed counts is the one makeCurve gives for the whole
// image. Raises HostFailure naming `argument` for a class equalize cannot
// count.
void addLevelCounts(const kaArray_tag* image, std::vector<std::uint64_t>& counts, const std::string& argument);
ArrayPtr equalizeCurveFromCounts(const std::vector<std::uint64_t>& counts);

}  // namespace kahost
