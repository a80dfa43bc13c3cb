// Numbers given to command-line options, each read by wholeNumber
// (common/whole_number.h, included for the options read with it alone)
// and then held to its own range.
#pragma once

#include <string>

#include "common/whole_number.h"

namespace kahost {

// An encoder quality from 1 to 100, given to --quality.
int qualityNumber(const std::string& text);

// The B that --bits gives, 1 to 16.
unsigned bitsNumber(const std::string& text);

// A page of an image file, 0 or more, given to --page.
int pageNumber(const std::string& text);

}  // namespace kahost
