// IEEE half floats (binary16) as the host's half arrays hold them, to and
// from single: the module maps single, and image files of half samples are
// read as single and written back as half.
#pragma once

#include <cstdint>

#include "kahost/array.h"

namespace kahost {

// The half's value, exactly (every half is a single).
float singleOfHalf(std::uint16_t half);

// The half nearest `value`, ties to the even one; past the largest half
// (65504) by half a step or more, infinity; NaN stays NaN.
std::uint16_t halfOfSingle(float value);

// A single array of `half`'s shape and values.
ArrayPtr singleArrayOf(const kaArray_tag* half);

// A half array of `single`'s shape, each value rounded as halfOfSingle.
ArrayPtr halfArrayOf(const kaArray_tag* single);

}  // namespace kahost
