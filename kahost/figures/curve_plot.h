// Curves drawn against the identity: axes labelled input and output with
// tick values, one colour per channel, and optionally a histogram behind.
// The same picture as a raster (for PNG and the demo's figure) and as SVG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "figures/figure_canvas.h"
#include "kahost/array.h"

namespace kahost {

struct PlottedCurve {
    const kaArray_tag* values;  // a double array, its elements the curve
    std::string name;           // for the legend
};

// The colour of curve `k` of `count`: dark red for one, red, green and blue
// for three, a palette otherwise.
Rgb curveColour(std::size_t k, std::size_t count);

// Room the axes' labels need outside the plot's box.
constexpr int axesLeftRoom = 40;
constexpr int axesBottomRoom = 28;

// Axes of side `size` with the box's top left at (x0, y0): grid, the
// histogram (counts per level over [0, 1], any number of levels; empty for
// none) behind, the identity dashed, the curves, and outside the box the
// tick values 0 to 1 and the labels.
void drawCurveAxes(Canvas& canvas, int x0, int y0, int size, const std::vector<PlottedCurve>& curves,
                   const std::vector<std::uint64_t>& histogram);

// Legend lines, a sample of each line's colour before its name, from the
// top left at (x, y): the identity first, then each curve.
void drawCurveLegend(Canvas& canvas, int x, int y, const std::vector<PlottedCurve>& curves);

// A whole plot as an RGB image, and as an SVG document.
ArrayPtr drawCurvePlot(const std::vector<PlottedCurve>& curves, const std::vector<std::uint64_t>& histogram);
std::string curvePlotSvg(const std::vector<PlottedCurve>& curves, const std::vector<std::uint64_t>& histogram);

}  // namespace kahost
