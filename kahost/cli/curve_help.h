// The curve forms as the commands' help lists them.
#pragma once

namespace kahost {

constexpr const char* curveFormsHelp =
    "  gamma:G[:N]                     element k = (k/(N-1))^G\n"
    "  linear:LO,HI[:N]                clamp((k/(N-1) - LO)/(HI - LO), 0, 1)\n"
    "  invert[:N]                      1 - k/(N-1)\n"
    "  equalize[:N]                    cumulative histogram of the image\n"
    "  points:X,Y/X,Y/...[:N]          monotone cubic through the points\n"
    "  levels:BLACK,WHITE[,GAMMA][:N]  clamp((x - BLACK)/(WHITE - BLACK), 0, 1)^(1/GAMMA)\n"
    "N defaults to 256.\n";

}  // namespace kahost
