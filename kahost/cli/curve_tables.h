// Curves sampled the way `kahost curve` samples them, and the tables it
// writes of them (.cube, .csv, .npy): shared with the editor's downloads,
// so that a curve taken from the page is the file the command writes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kahost/array.h"

namespace kahost {

struct NamedCurve {
    ArrayPtr values;
    std::string name;
};

// The curves of every argument, in order: one each, a column each of a
// curve file, and a curve made from the image (equalize, ...) once per
// colour channel of `image` (its colour planes; null without one).
// `length`, when not 0, is the length of a curve given without one.
std::vector<NamedCurve> curvesOf(const std::vector<std::string>& arguments, const kaArray_tag* image,
                                 std::size_t length);

// The tables, refused naming `output` when the curves cannot share one.
std::string cubeText(const std::vector<NamedCurve>& curves, const std::string& output);
std::string csvText(const std::vector<NamedCurve>& curves, const std::string& output);
// N x C doubles, a curve a column.
ArrayPtr tableOf(const std::vector<NamedCurve>& curves, const std::string& output);

}  // namespace kahost
