// The tone curves of tonelut.curves, bound to the C++ code that samples the
// command line's curves of the same names.
#pragma once

#include <pybind11/pybind11.h>

void bindCurves(pybind11::module_& module);
