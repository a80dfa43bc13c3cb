// A 5 x 7 pixel font of the house's own drawing, for the words and numbers
// of figures: digits, letters (lower case drawn as upper case) and a few
// signs. Each glyph is seven rows, top first, the five low bits of a row
// its pixels, bit 4 the leftmost.
#pragma once

#include <array>
#include <cstdint>

namespace kahost {

constexpr int glyphWidth = 5;
constexpr int glyphHeight = 7;
// From one glyph's left edge to the next one's.
constexpr int glyphAdvance = 6;

using Glyph = std::array<std::uint8_t, glyphHeight>;

// The glyph of `c`; a '?' for a character the font does not have.
const Glyph& glyphOf(char c);

}  // namespace kahost
