// The demo's picture: input, the curve plotted between, output, and the
// histogram of each image beneath it.
#pragma once

#include "kahost/array.h"

namespace kahost {

// An H x W x 3 uint8 RGB image. `input` and `output` are uint8 H x W
// arrays of one shape; `curve` is any double array of curve values.
ArrayPtr drawFigure(const kaArray_tag* input, const kaArray_tag* curve, const kaArray_tag* output);

}  // namespace kahost
