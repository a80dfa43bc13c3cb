// One-line description of an array: class, dimensions, minimum and maximum.
#pragma once

#include <string>

#include "kahost/array.h"

namespace kahost {

// For example "uint8 512x512, min 3, max 250". NaN elements are skipped.
std::string summarize(const kaArray_tag* array);

std::string dimensionText(const kaArray_tag* array);

}  // namespace kahost
