// Curves for integer images whose values use only their low B bits, such
// as 12-bit data in uint16: the curve is defined on [0, 2^B - 1], values
// above read its last element. The module is still called once, with the
// full-range curve that maps every value of the class as the short curve
// maps it.
#pragma once

#include <cstddef>
#include <string>

#include "curves/curves.h"
#include "kahost/array.h"

namespace kahost {

// Raises HostFailure naming `name` unless images of class `id` can hold B
// bits: uint8 with B <= 8, uint16 with B <= 16.
void checkBitsFit(unsigned bits, kaClassID id, const std::string& name);

// The curve of 2^16 (uint16) or 2^8 (uint8) elements whose element p is
// element round(min(p, T) (N - 1) / T) of `curve`, T = 2^B - 1, N its
// elements (halves rounded up): an image mapped through it gives what
// value q = min(p, T), mapped through `curve` over [0, T], gives. `curve`
// is a real double array of at least one element, in storage order.
ArrayPtr fullRangeCurve(const kaArray_tag* curve, unsigned bits, kaClassID imageClass, const std::string& subject);

// The curve that `argument` (a curve form or curve file) names for an image
// whose values use B bits: 2^B elements when given without a length, and
// equalize counts the levels of [0, T] in `image`, values above T at T.
// Null for an argument that names no curve (such as an array file).
ArrayPtr curveOnLowBits(const std::string& argument, const kaArray_tag* image, unsigned bits,
                        const ReferenceReader& readReference = nullptr);

}  // namespace kahost
