// The curve forms as the commands' help lists them.
#pragma once

namespace kahost {

// Gives command help one ready-made block of text describing the curve forms. The adjacent
// literals join into a single string, so each line carries its own newline, and a form without one
// would run into the next. Print it as data, not as a printf format, since the percent signs in
// the stretch line would be read as conversions. The formulas take k from 0 to N-1, so the ends
// land exactly on 0 and 1: gamma:2:5 gives 0, 0.0625, 0.25, 0.5625, 1. The text computes nothing
// itself, so a change to a form or default length must be repeated here by hand.
constexpr const char* curveFormsHelp =
    "  gamma:G[:N]                     element k = (k/(N-1))^G\n"
    "  linear:LO,HI[:N]                clamp((k/(N-1) - LO)/(HI - LO), 0, 1)\n"
    "  invert[:N]                      1 - k/(N-1)\n"
    "  equalize[:N]                    cumulative histogram of the image\n"
    "  stretch:LOW%,HIGH%[:N]          the image's LOW and HIGH percentiles to 0 and 1\n"
    "  match:REFERENCE                 gives the image the histogram of the REFERENCE\n"
    "                                  image or array file (no :N)\n"
    "  points:X,Y/X,Y/...[:N]          monotone cubic through the points\n"
    "  spline:X,Y/X,Y/...[:N]          natural cubic spline through the points\n"
    "                                  (as Photoshop draws them), clamped\n"
    "  levels:BLACK,WHITE[,GAMMA][:N]  clamp((x - BLACK)/(WHITE - BLACK), 0, 1)^(1/GAMMA)\n"
    "  tone:SHADOWS,MIDTONES,HIGHLIGHTS[:N]\n"
    "                                  each region lifted (up to 1) or lowered (to -1)\n"
    "  sigmoid:CONTRAST[,MID][:N]      sigmoidal contrast about MID (default 0.5);\n"
    "                                  a negative CONTRAST undoes the positive one\n"
    "  log:GAIN[:N]                    clamp(GAIN log2(1 + x), 0, 1)\n"
    "  posterize:LEVELS[:N]            round(x (LEVELS-1))/(LEVELS-1)\n"
    "  threshold:T[:N]                 0 below T, 1 from T\n"
    "  solarize:T[:N]                  x below T, 1 - x from T\n"
    "  srgb, bt709, pq, hlg, lstar     linear light to the signal, each [:N]: sRGB,\n"
    "                                  BT.709, PQ (x in 10000 cd/m2), HLG, CIE L*/100\n"
    "  srgb-inverse, bt709-inverse, pq-inverse, hlg-inverse, lstar-inverse\n"
    "                                  the signal back to linear light, each [:N]\n"
    "  CURVE|CURVE|...[:N]             one after the other, left to right (not\n"
    "                                  equalize or files)\n"
    "Without N a curve has 256 elements for uint8 images and 65536 for uint16 and\n"
    "floating ones (256 without an image; 2^B with --bits B). A .cube or .spi1d\n"
    "table is interpolated at that length, or at N given as FILE.cube:N.\n";

}  // namespace kahost
