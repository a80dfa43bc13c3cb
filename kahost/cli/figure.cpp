/*
 * Draws one RGB picture that sets a gray input, the curve and the gray output side by side, with a
 * histogram under each image. The layout is computed first, and then every part is painted onto a
 * shared canvas whose array is handed to the caller at the end. Later strokes cover earlier ones,
 * so frames come after the content they surround.
 */
#include "figure.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kahost {

namespace {

using Rgb = std::array<std::uint8_t, 3>;

constexpr Rgb white{255, 255, 255};
constexpr Rgb frame{60, 60, 60};
constexpr Rgb grid{225, 225, 225};
constexpr Rgb identity{170, 170, 170};
constexpr Rgb curveColor{200, 40, 30};
constexpr Rgb histogramColor{40, 90, 170};

constexpr std::size_t margin = 16;
constexpr std::size_t plotSize = 256;
constexpr std::size_t histogramHeight = 80;

// A canvas addressed by (x, y) from the top left, stored as a host RGB array.
class Canvas {
public:
    Canvas(std::size_t width, std::size_t height)
        : width_(width), height_(height), array_(createArray(kaUINT8_CLASS, {height, width, 3}))
    {
        fill(0, 0, width, height, white);
    }

    void set(std::size_t x, std::size_t y, const Rgb& color)
    {
        // Pixels outside the canvas are dropped, so callers may overshoot the right or bottom
        // edge.
        if (x >= width_ || y >= height_)
            return;
        std::uint8_t* data = dataOf<std::uint8_t>(array_.get());
        // The array is column-major H x W x 3: going down a column moves by 1, going right by the
        // height, and changing channel by a whole plane.
        for (std::size_t c = 0; c < 3; ++c)
            data[y + x * height_ + c * width_ * height_] = color[c];
    }

    void fill(std::size_t x0, std::size_t y0, std::size_t w, std::size_t h, const Rgb& color)
    {
        for (std::size_t x = x0; x < x0 + w; ++x)
            for (std::size_t y = y0; y < y0 + h; ++y)
                set(x, y, color);
    }

    void box(std::size_t x0, std::size_t y0, std::size_t w, std::size_t h, const Rgb& color)
    {
        // The frame lies one pixel outside the given area, so it hides none of the content. Both
        // x0 and y0 must be at least 1, because the subtraction is unsigned and would wrap.
        fill(x0 - 1, y0 - 1, w + 2, 1, color);
        fill(x0 - 1, y0 + h, w + 2, 1, color);
        fill(x0 - 1, y0 - 1, 1, h + 2, color);
        fill(x0 + w, y0 - 1, 1, h + 2, color);
    }

    // A gray image, column-major H x W, with its top left at (x0, y0).
    void image(const kaArray_tag* gray, std::size_t x0, std::size_t y0)
    {
        const std::vector<std::size_t> dims = dimensionsOf(gray);
        const std::uint8_t* data = dataOf<std::uint8_t>(gray);
        for (std::size_t x = 0; x < dims[1]; ++x)
            for (std::size_t y = 0; y < dims[0]; ++y) {
                const std::uint8_t v = data[y + x * dims[0]];
                set(x0 + x, y0 + y, {v, v, v});
            }
    }

    ArrayPtr release() { return std::move(array_); }

private:
    std::size_t width_;
    std::size_t height_;
    ArrayPtr array_;
};

void histogram(Canvas& canvas, const kaArray_tag* gray, std::size_t x0, std::size_t y0, std::size_t width)
{
    std::vector<std::uint64_t> counts(256, 0);
    const std::uint8_t* data = dataOf<std::uint8_t>(gray);
    for (std::uint64_t k = 0; k < kaGetNumberOfElements(gray); ++k)
        ++counts[data[k]];
    // A peak of at least 1 keeps the division below defined for an image without elements. Each
    // histogram is scaled to its own peak, so bar heights do not compare between input and output.
    const double peak = double(std::max<std::uint64_t>(1, *std::max_element(counts.begin(), counts.end())));
    for (std::size_t x = 0; x < width; ++x) {
        // Spreads 256 bins over the image's width: at width 512 each bin takes two columns, while
        // at width 100 column 1 shows bin 2 and bin 1 is not drawn.
        const std::size_t bin = x * 256 / width;
        const std::size_t bar = std::size_t(std::lround(double(counts[bin]) / peak * double(histogramHeight)));
        canvas.fill(x0 + x, y0 + histogramHeight - bar, 1, bar, histogramColor);
    }
    canvas.box(x0, y0, width, histogramHeight, frame);
}

void plotCurve(Canvas& canvas, const kaArray_tag* curve, std::size_t x0, std::size_t y0)
{
    // Steps 0, 64, 128, 192 and 256; the last is pulled back to 255 so that its line stays inside
    // the plot.
    for (std::size_t k = 0; k <= plotSize; k += plotSize / 4) {
        canvas.fill(x0 + std::min(k, plotSize - 1), y0, 1, plotSize, grid);
        canvas.fill(x0, y0 + std::min(k, plotSize - 1), plotSize, 1, grid);
    }
    for (std::size_t x = 0; x < plotSize; ++x)
        canvas.set(x0 + x, y0 + plotSize - 1 - x, identity);
    const double* values = dataOf<double>(curve);
    const std::uint64_t n = kaGetNumberOfElements(curve);
    std::size_t previous = 0;
    for (std::size_t x = 0; x < plotSize; ++x) {
        // Picks the nearest curve sample for the column. With n = 1024, column 1 reads sample 4
        // and column 255 reads the last, 1023. The curve must hold at least one double.
        const std::uint64_t i = n == 1 ? 0 : std::uint64_t(std::lround(double(x) / double(plotSize - 1) * double(n - 1)));
        // NaN is tested first because clamp would let it through to the rounding; it is drawn as
        // 0.
        const double v = std::isnan(values[i]) ? 0.0 : std::clamp(values[i], 0.0, 1.0);
        // Rows count downwards, so value 1 lands on row 0, 0.5 on row 127 and 0 on row 255.
        const std::size_t y = plotSize - 1 - std::size_t(std::lround(v * double(plotSize - 1)));
        // Join the points so steep parts of the curve stay unbroken.
        const std::size_t from = x == 0 ? y : std::min(previous, y), to = x == 0 ? y : std::max(previous, y);
        // The two-pixel stroke can spill one pixel past the right and bottom of the plot, where
        // the frame drawn last covers it.
        canvas.fill(x0 + x, y0 + from, 2, to - from + 2, curveColor);
        previous = y;
    }
    canvas.box(x0, y0, plotSize, plotSize, frame);
}

}  // namespace

// Both images must be uint8 H x W and of equal size, since the layout reserves the input's width
// and height for the output too. For a 200 x 300 input the canvas is 920 wide and 384 high.
ArrayPtr drawFigure(const kaArray_tag* input, const kaArray_tag* curve, const kaArray_tag* output)
{
    const std::vector<std::size_t> dims = dimensionsOf(input);
    const std::size_t h = dims[0], w = dims[1];
    const std::size_t width = margin + w + margin + plotSize + margin + w + margin;
    const std::size_t height = margin + std::max(h, plotSize) + margin + histogramHeight + margin;
    Canvas canvas(width, height);

    // Centres the shorter of image and plot against the taller: with h = 200 the image starts at
    // row 44 and the plot at row 16.
    const std::size_t imageTop = margin + (std::max(h, plotSize) - h) / 2;
    const std::size_t plotX = margin + w + margin;
    const std::size_t outputX = plotX + plotSize + margin;
    canvas.image(input, margin, imageTop);
    canvas.box(margin, imageTop, w, h, frame);
    plotCurve(canvas, curve, plotX, margin + (std::max(h, plotSize) - plotSize) / 2);
    canvas.image(output, outputX, imageTop);
    canvas.box(outputX, imageTop, w, h, frame);

    const std::size_t histogramTop = margin + std::max(h, plotSize) + margin;
    histogram(canvas, input, margin, histogramTop, w);
    histogram(canvas, output, outputX, histogramTop, w);
    return canvas.release();
}

}  // namespace kahost
