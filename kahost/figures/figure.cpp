#include "figures/figure.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "figures/curve_plot.h"
#include "figures/figure_canvas.h"

namespace kahost {

namespace {

constexpr Rgb frame{60, 60, 60};
constexpr Rgb histogramColour{40, 90, 170};
constexpr Rgb labelColour{30, 30, 30};

constexpr int margin = 16;
constexpr int plotSize = 256;
constexpr int histogramHeight = 80;
constexpr int titleScale = 2;
// Room for a histogram's vertical label at its left, and its ticks beneath.
constexpr int histogramLeftRoom = 14;
constexpr int histogramBottomRoom = 28;

// The image's levels, 256 bins, with ticks at levels 0, 128 and 255.
void histogram(Canvas& canvas, const kaArray_tag* gray, int x0, int y0, int width)
{
    std::vector<std::uint64_t> counts(256, 0);
    const std::uint8_t* data = dataOf<std::uint8_t>(gray);
    for (std::uint64_t k = 0; k < kaGetNumberOfElements(gray); ++k)
        ++counts[data[k]];
    const double peak = double(std::max<std::uint64_t>(1, *std::max_element(counts.begin(), counts.end())));
    for (int x = 0; x < width; ++x) {
        const std::size_t bin = std::size_t(x) * 256 / std::size_t(width);
        const int bar = int(std::lround(double(counts[bin]) / peak * histogramHeight));
        canvas.fill(x0 + x, y0 + histogramHeight - bar, 1, bar, histogramColour);
    }
    canvas.box(x0, y0, width, histogramHeight, frame);
    for (const int level : {0, 128, 255}) {
        const int x = x0 + int(std::lround(double(level) * double(width - 1) / 255));
        const std::string name = std::to_string(level);
        canvas.fill(x, y0 + histogramHeight, 1, 4, frame);
        canvas.text(std::clamp(x - Canvas::textWidth(name) / 2, x0 - 4, x0 + width + 4 - Canvas::textWidth(name)),
                    y0 + histogramHeight + 6, name, labelColour);
    }
    canvas.text(x0 + width / 2 - Canvas::textWidth("level") / 2, y0 + histogramHeight + 18, "level", labelColour);
    canvas.textUp(x0 - histogramLeftRoom + 2, y0 + histogramHeight / 2 + Canvas::textWidth("count") / 2, "count",
                  labelColour);
}

void title(Canvas& canvas, int centre, int top, const std::string& text)
{
    canvas.text(centre - Canvas::textWidth(text, titleScale) / 2, top, text, labelColour, titleScale);
}

}  // namespace

ArrayPtr drawFigure(const kaArray_tag* input, const kaArray_tag* curve, const kaArray_tag* output)
{
    const std::vector<std::size_t> dims = dimensionsOf(input);
    const int h = int(dims[0]), w = int(dims[1]);
    const int panelHeight = std::max(h, plotSize);
    const int inputX = margin + histogramLeftRoom;
    const int plotX = inputX + w + margin + axesLeftRoom;
    const int outputX = plotX + plotSize + margin + histogramLeftRoom;
    const int panelsTop = margin + Canvas::textHeight(titleScale) + 10;
    const int histogramTop = panelsTop + panelHeight + axesBottomRoom + margin / 2;
    Canvas canvas(outputX + w + margin, histogramTop + histogramHeight + histogramBottomRoom + margin);

    title(canvas, inputX + w / 2, margin, "input");
    title(canvas, plotX + plotSize / 2, margin, "curve");
    title(canvas, outputX + w / 2, margin, "output");

    const int imageTop = panelsTop + (panelHeight - h) / 2;
    canvas.image(input, inputX, imageTop);
    canvas.box(inputX, imageTop, w, h, frame);
    const int plotTop = panelsTop + (panelHeight - plotSize) / 2;
    const std::vector<PlottedCurve> curves = {{curve, "equalize"}};
    drawCurveAxes(canvas, plotX, plotTop, plotSize, curves, {});
    drawCurveLegend(canvas, plotX + 8, plotTop + plotSize + axesBottomRoom + 4, curves);
    canvas.image(output, outputX, imageTop);
    canvas.box(outputX, imageTop, w, h, frame);

    histogram(canvas, input, inputX, histogramTop, w);
    histogram(canvas, output, outputX, histogramTop, w);
    return canvas.release();
}

}  // namespace kahost
