/*
 * Draws curves over an optional histogram in two ways that share colours, ticks and sampling: as
 * pixels on a Canvas and as SVG text. In both, the lambdas px and py turn x and y in [0, 1] into
 * picture coordinates, with y flipped because rows grow downwards. Later drawing covers earlier,
 * so the order is histogram, grid, identity line, curves, frame. Each curve must be a double array
 * with at least one element.
 */
#include "figures/curve_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kahost {

namespace {

constexpr Rgb frame{60, 60, 60};
constexpr Rgb grid{225, 225, 225};
constexpr Rgb identityColour{150, 150, 150};
constexpr Rgb histogramColour{200, 215, 235};
constexpr Rgb labelColour{30, 30, 30};

constexpr double ticks[] = {0, 0.25, 0.5, 0.75, 1};
constexpr const char* tickNames[] = {"0", "0.25", "0.5", "0.75", "1"};

// The curve's value at x in [0, 1], as a pixel of a uint reads it: the
// element nearest x (n - 1); NaN drawn at 0, values clamped to [0, 1].
double valueAt(const kaArray_tag* curve, double x)
{
    // With 5 elements, x = 0.3 gives lround(0.3 * 4) = 1. The test for n <= 1 keeps n - 1 from
    // wrapping round at 0, but element 0 is read all the same, so the curve must not be empty.
    const std::uint64_t n = kaGetNumberOfElements(curve);
    const std::uint64_t i = n <= 1 ? 0 : std::uint64_t(std::lround(x * double(n - 1)));
    const double v = dataOf<double>(curve)[i];
    // NaN is tested apart because std::clamp would pass it on, and it has no place on the plot.
    return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
}

// Points across the plot: every element of a short curve, one per pixel
// column (and its ends) of a long one.
std::size_t pointsFor(const kaArray_tag* curve, int size)
{
    // At least 2 points, so that a curve of one element becomes a level line and the callers'
    // division by points - 1 is not by 0. At size 400, 256 elements give 256 points and 65536 give
    // 400.
    return std::size_t(
        std::min<std::uint64_t>(std::max<std::uint64_t>(kaGetNumberOfElements(curve), 2), std::uint64_t(size)));
}

std::string hex(const Rgb& colour)
{
    // Holds '#', six digits and the closing zero: {200, 40, 30} becomes #c8281e.
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", colour[0], colour[1], colour[2]);
    return text;
}

std::string escaped(const std::string& text)
{
    // Works byte by byte, so a letter of two bytes in UTF-8 comes out as two question marks.
    // Control characters are replaced as well, since XML 1.0 does not allow most of them.
    std::string out;
    for (const char c : text) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f)
            out += c;
        else
            out += '?';
    }
    return out;
}

std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

constexpr int plotSide = 400;
constexpr int plotMargin = 16;
constexpr int legendWidth = 200;

}  // namespace

Rgb curveColour(std::size_t k, std::size_t count)
{
    // k must be less than count, as the three-colour array is indexed without a check. Any count
    // other than 1 and 3 walks through the palette and starts again after six, so curve 6 has the
    // colour of curve 0.
    if (count == 1)
        return {200, 40, 30};
    if (count == 3)
        return std::array<Rgb, 3>{Rgb{210, 40, 40}, Rgb{30, 150, 50}, Rgb{40, 80, 210}}[k];
    static const Rgb palette[] = {{200, 40, 30}, {40, 80, 210},  {30, 150, 50},
                                  {230, 140, 0}, {130, 50, 170}, {0, 150, 160}};
    return palette[k % (sizeof palette / sizeof palette[0])];
}

void drawCurveAxes(Canvas& canvas, int x0, int y0, int size, const std::vector<PlottedCurve>& curves,
                   const std::vector<std::uint64_t>& histogram)
{
    // The square covers size pixels, the last at offset size - 1. With x0 = 100 and size 400,
    // px(1) is 499, the last column inside, and py(1) is y0, the top row.
    const int last = size - 1;
    const auto px = [&](double x) { return double(x0) + x * last; };
    const auto py = [&](double y) { return double(y0) + (1 - y) * last; };
    if (!histogram.empty()) {
        // A peak of at least 1 avoids dividing by 0 when all counts are 0; every bar then has
        // height 0.
        const double peak = double(std::max<std::uint64_t>(1, *std::max_element(histogram.begin(), histogram.end())));
        for (int x = 0; x < size; ++x) {
            // Each pixel column shows one bin: with 256 bins and 400 columns, column 399 takes bin
            // 399 * 256 / 400 = 255. With more bins than columns some are passed over, so a narrow
            // peak may not appear although it still sets the scale.
            const std::size_t bin =
                std::min(histogram.size() - 1, std::size_t(x) * histogram.size() / std::size_t(size));
            const int bar = int(std::lround(double(histogram[bin]) / peak * last));
            // The + 1 makes the bar's lowest pixel fall on the bottom row, y0 + last.
            canvas.fill(x0 + x, y0 + last - bar + 1, 1, bar, histogramColour);
        }
    }
    for (const double t : ticks) {
        canvas.line(px(t), py(0), px(t), py(1), grid);
        canvas.line(px(0), py(t), px(1), py(t), grid);
    }
    canvas.line(px(0), py(0), px(1), py(1), identityColour, 1, 4);
    for (std::size_t c = 0; c < curves.size(); ++c) {
        const std::size_t points = pointsFor(curves[c].values, size);
        // The first point is worked out before the loop, so that every step from k = 1 on has a
        // point to draw from.
        double previousX = px(0), previousY = py(valueAt(curves[c].values, 0));
        for (std::size_t k = 1; k < points; ++k) {
            const double x = double(k) / double(points - 1);
            const double y = py(valueAt(curves[c].values, x));
            canvas.line(previousX, previousY, px(x), y, curveColour(c, curves.size()), 2);
            previousX = px(x);
            previousY = y;
        }
    }
    // Drawn after the curves, so that a curve running along 0 or 1 does not hide the frame.
    canvas.box(x0, y0, size, size, frame);
    for (std::size_t k = 0; k < 5; ++k) {
        const int x = int(std::lround(px(ticks[k]))), y = int(std::lround(py(ticks[k])));
        canvas.fill(x, y0 + size, 1, 4, frame);
        canvas.text(x - Canvas::textWidth(tickNames[k]) / 2, y0 + size + 6, tickNames[k], labelColour);
        canvas.fill(x0 - 5, y, 4, 1, frame);
        canvas.text(x0 - 7 - Canvas::textWidth(tickNames[k]), y - 3, tickNames[k], labelColour);
    }
    canvas.text(x0 + size / 2 - Canvas::textWidth("input") / 2, y0 + size + 18, "input", labelColour);
    // Upward text starts at its lower end, so half its width is added to the middle, where the
    // level label above subtracts it.
    canvas.textUp(x0 - axesLeftRoom + 2, y0 + size / 2 + Canvas::textWidth("output") / 2, "output", labelColour);
}

void drawCurveLegend(Canvas& canvas, int x, int y, const std::vector<PlottedCurve>& curves)
{
    canvas.line(x, y + 3, x + 18, y + 3, identityColour, 1, 4);
    canvas.text(x + 24, y, "identity", labelColour);
    for (std::size_t c = 0; c < curves.size(); ++c) {
        // Row 0 is the identity line, so curve c sits 12 (c + 1) pixels below y. The colour must
        // be asked for with the same index and count as in drawCurveAxes, or the legend would not
        // match the plot.
        const int top = y + 12 * int(c + 1);
        canvas.line(x, top + 3, x + 18, top + 3, curveColour(c, curves.size()), 2);
        canvas.text(x + 24, top, curves[c].name, labelColour);
    }
}

ArrayPtr drawCurvePlot(const std::vector<PlottedCurve>& curves, const std::vector<std::uint64_t>& histogram)
{
    // drawCurveAxes writes labels to the left of x0 and below the square, so the canvas has to
    // include axesLeftRoom and axesBottomRoom besides the margins.
    const int left = plotMargin + axesLeftRoom, top = plotMargin;
    Canvas canvas(left + plotSide + plotMargin + legendWidth, top + plotSide + axesBottomRoom + plotMargin);
    drawCurveAxes(canvas, left, top, plotSide, curves, histogram);
    drawCurveLegend(canvas, left + plotSide + plotMargin, top, curves);
    return canvas.release();
}

std::string curvePlotSvg(const std::vector<PlottedCurve>& curves, const std::vector<std::uint64_t>& histogram)
{
    const int left = plotMargin + axesLeftRoom + 10, top = plotMargin, side = plotSide;
    const int width = left + side + plotMargin + legendWidth, height = top + side + axesBottomRoom + plotMargin + 10;
    // Here x = 1 maps to left + side itself, not one less as in drawCurveAxes, because SVG
    // coordinates are positions and not pixel numbers.
    const auto px = [&](double x) { return number(left + x * side); };
    const auto py = [&](double y) { return number(top + (1 - y) * side); };
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
                      std::to_string(width) + " " + std::to_string(height) +
                      "\" font-family=\"sans-serif\" font-size=\"11\">\n<rect width=\"100%\" height=\"100%\" "
                      "fill=\"white\"/>\n";
    if (!histogram.empty()) {
        const double peak = double(std::max<std::uint64_t>(1, *std::max_element(histogram.begin(), histogram.end())));
        // One closed outline of steps: from the bottom left, each bin adds the two ends of its
        // top, and the path then drops to the bottom right. Two bins counting 1 and 4 give heights
        // 0.25 and 1 with the step at x = 0.5. Every bin is drawn here, unlike on the canvas.
        svg += "<path fill=\"" + hex(histogramColour) + "\" d=\"M" + px(0) + " " + py(0);
        for (std::size_t k = 0; k < histogram.size(); ++k) {
            const std::string y = py(double(histogram[k]) / peak);
            svg += " L" + px(double(k) / double(histogram.size())) + " " + y + " L" +
                   px(double(k + 1) / double(histogram.size())) + " " + y;
        }
        svg += " L" + px(1) + " " + py(0) + " Z\"/>\n";
    }
    for (std::size_t k = 0; k < 5; ++k) {
        const double t = ticks[k];
        svg += "<line x1=\"" + px(t) + "\" y1=\"" + py(0) + "\" x2=\"" + px(t) + "\" y2=\"" + py(1) + "\" stroke=\"" +
               hex(grid) + "\"/>\n<line x1=\"" + px(0) + "\" y1=\"" + py(t) + "\" x2=\"" + px(1) + "\" y2=\"" + py(t) +
               "\" stroke=\"" + hex(grid) + "\"/>\n";
        svg += "<text x=\"" + px(t) + "\" y=\"" + number(top + side + 14) + "\" text-anchor=\"middle\">" +
               tickNames[k] + "</text>\n<text x=\"" + number(left - 6) + "\" y=\"" + number(top + (1 - t) * side + 4) +
               "\" text-anchor=\"end\">" + tickNames[k] + "</text>\n";
    }
    svg += "<line x1=\"" + px(0) + "\" y1=\"" + py(0) + "\" x2=\"" + px(1) + "\" y2=\"" + py(1) + "\" stroke=\"" +
           hex(identityColour) + "\" stroke-dasharray=\"4 4\"/>\n";
    for (std::size_t c = 0; c < curves.size(); ++c) {
        // A fixed limit of 4096 points stands in for the pixel width, so detail remains when the
        // picture is enlarged while a curve of 65536 elements does not write them all.
        const std::size_t points = pointsFor(curves[c].values, 4096);
        svg += "<polyline fill=\"none\" stroke-width=\"2\" stroke=\"" + hex(curveColour(c, curves.size())) +
               "\" points=\"";
        for (std::size_t k = 0; k < points; ++k) {
            const double x = double(k) / double(points - 1);
            svg += (k ? " " : "") + px(x) + "," + py(valueAt(curves[c].values, x));
        }
        svg += "\"/>\n";
    }
    svg += "<rect x=\"" + px(0) + "\" y=\"" + py(1) + "\" width=\"" + std::to_string(side) + "\" height=\"" +
           std::to_string(side) + "\" fill=\"none\" stroke=\"" + hex(frame) + "\"/>\n";
    svg += "<text x=\"" + number(left + side / 2.0) + "\" y=\"" + number(top + side + 30) +
           "\" text-anchor=\"middle\">input</text>\n";
    svg += "<text transform=\"translate(" + number(plotMargin + 8) + " " + number(top + side / 2.0) +
           ") rotate(-90)\" text-anchor=\"middle\">output</text>\n";
    const int legendX = left + side + plotMargin;
    svg += "<line x1=\"" + number(legendX) + "\" y1=\"" + number(top + 6) + "\" x2=\"" + number(legendX + 18) +
           "\" y2=\"" + number(top + 6) + "\" stroke=\"" + hex(identityColour) +
           "\" stroke-dasharray=\"4 4\"/>\n<text x=\"" + number(legendX + 24) + "\" y=\"" + number(top + 10) +
           "\">identity</text>\n";
    // The names are the only text taken from the caller, so they alone go through escaped; the
    // rest is fixed or made by number and hex.
    for (std::size_t c = 0; c < curves.size(); ++c) {
        const double y = top + 6 + 14.0 * double(c + 1);
        svg += "<line x1=\"" + number(legendX) + "\" y1=\"" + number(y) + "\" x2=\"" + number(legendX + 18) +
               "\" y2=\"" + number(y) + "\" stroke-width=\"2\" stroke=\"" + hex(curveColour(c, curves.size())) +
               "\"/>\n<text x=\"" + number(legendX + 24) + "\" y=\"" + number(y + 4) + "\">" + escaped(curves[c].name) +
               "</text>\n";
    }
    return svg + "</svg>\n";
}

}  // namespace kahost
