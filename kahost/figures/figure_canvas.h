// An RGB canvas for figures, held as a host H x W x 3 uint8 array so that
// the image codecs write it: filled boxes, lines and text in the built-in
// pixel font. Coordinates are pixels from the top left; what falls outside
// is clipped.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "kahost/array.h"

namespace kahost {

using Rgb = std::array<std::uint8_t, 3>;

class Canvas {
public:
    Canvas(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }

    void set(int x, int y, const Rgb& color);
    void fill(int x0, int y0, int w, int h, const Rgb& color);
    // A one-pixel frame just outside the w x h box at (x0, y0).
    void box(int x0, int y0, int w, int h, const Rgb& color);
    // From (x0, y0) to (x1, y1), `thickness` pixels wide; dashed in steps
    // of `dash` pixels when not 0.
    void line(double x0, double y0, double x1, double y1, const Rgb& color, int thickness = 1, int dash = 0);
    // A gray image, column-major H x W uint8, with its top left at (x0, y0).
    void image(const kaArray_tag* gray, int x0, int y0);
    // `text` with its top left at (x, y), each font pixel `scale` pixels.
    void text(int x, int y, const std::string& text, const Rgb& color, int scale = 1);
    // The same, turned a quarter left (read from the bottom up), with its
    // bottom left at (x, y).
    void textUp(int x, int y, const std::string& text, const Rgb& color, int scale = 1);

    static int textWidth(const std::string& text, int scale = 1);
    static int textHeight(int scale = 1);

    ArrayPtr release() { return std::move(array_); }

private:
    int width_;
    int height_;
    ArrayPtr array_;
};

}  // namespace kahost
