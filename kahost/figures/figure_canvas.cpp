#include "figures/figure_canvas.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "figures/pixel_font.h"

namespace kahost {

Canvas::Canvas(int width, int height)
    : width_(width), height_(height), array_(createArray(kaUINT8_CLASS, {std::size_t(height), std::size_t(width), 3}))
{
    fill(0, 0, width, height, {255, 255, 255});
}

void Canvas::set(int x, int y, const Rgb& color)
{
    if (x < 0 || y < 0 || x >= width_ || y >= height_)
        return;
    std::uint8_t* data = dataOf<std::uint8_t>(array_.get());
    const std::size_t plane = std::size_t(width_) * std::size_t(height_);
    for (std::size_t c = 0; c < 3; ++c)
        data[std::size_t(y) + std::size_t(x) * std::size_t(height_) + c * plane] = color[c];
}

void Canvas::fill(int x0, int y0, int w, int h, const Rgb& color)
{
    for (int x = std::max(x0, 0); x < std::min(x0 + w, width_); ++x)
        for (int y = std::max(y0, 0); y < std::min(y0 + h, height_); ++y)
            set(x, y, color);
}

void Canvas::box(int x0, int y0, int w, int h, const Rgb& color)
{
    fill(x0 - 1, y0 - 1, w + 2, 1, color);
    fill(x0 - 1, y0 + h, w + 2, 1, color);
    fill(x0 - 1, y0 - 1, 1, h + 2, color);
    fill(x0 + w, y0 - 1, 1, h + 2, color);
}

void Canvas::line(double x0, double y0, double x1, double y1, const Rgb& color, int thickness, int dash)
{
    const double length = std::hypot(x1 - x0, y1 - y0);
    const int steps = std::max(1, int(std::ceil(length * 2)));
    for (int k = 0; k <= steps; ++k) {
        const double t = double(k) / steps;
        if (dash > 0 && int(t * length / dash) % 2 == 1)
            continue;
        const int x = int(std::lround(x0 + (x1 - x0) * t)) - (thickness - 1) / 2;
        const int y = int(std::lround(y0 + (y1 - y0) * t)) - (thickness - 1) / 2;
        fill(x, y, thickness, thickness, color);
    }
}

void Canvas::image(const kaArray_tag* gray, int x0, int y0)
{
    const std::vector<std::size_t> dims = dimensionsOf(gray);
    const std::uint8_t* data = dataOf<std::uint8_t>(gray);
    for (std::size_t x = 0; x < dims[1]; ++x)
        for (std::size_t y = 0; y < dims[0]; ++y) {
            const std::uint8_t v = data[y + x * dims[0]];
            set(x0 + int(x), y0 + int(y), {v, v, v});
        }
}

void Canvas::text(int x, int y, const std::string& text, const Rgb& color, int scale)
{
    for (std::size_t k = 0; k < text.size(); ++k) {
        const Glyph& glyph = glyphOf(text[k]);
        const int left = x + int(k) * glyphAdvance * scale;
        for (int row = 0; row < glyphHeight; ++row)
            for (int column = 0; column < glyphWidth; ++column)
                if (glyph[std::size_t(row)] & (0x10 >> column))
                    fill(left + column * scale, y + row * scale, scale, scale, color);
    }
}

void Canvas::textUp(int x, int y, const std::string& text, const Rgb& color, int scale)
{
    for (std::size_t k = 0; k < text.size(); ++k) {
        const Glyph& glyph = glyphOf(text[k]);
        const int bottom = y - int(k) * glyphAdvance * scale;
        for (int row = 0; row < glyphHeight; ++row)
            for (int column = 0; column < glyphWidth; ++column)
                if (glyph[std::size_t(row)] & (0x10 >> column))
                    fill(x + row * scale, bottom - (column + 1) * scale, scale, scale, color);
    }
}

int Canvas::textWidth(const std::string& text, int scale)
{
    return text.empty() ? 0 : (int(text.size()) * glyphAdvance - 1) * scale;
}

int Canvas::textHeight(int scale) { return glyphHeight * scale; }

}  // namespace kahost
