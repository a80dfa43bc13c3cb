// What the extensions share in handing numpy memory to the host's curve
// code: a plane lent as one column, and host work run without the GIL.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <type_traits>

#include "common/host_failure.h"
#include "kahost/array.h"

namespace tonelut_python {

// A contiguous plane lent as one column of the host class named: counting
// or matching levels does not depend on the elements' order. Raises
// ValueError for an unknown class or a plane that is not its elements.
inline kahost::ArrayPtr lentColumn(const std::string& className, const pybind11::array& plane)
{
    const kahost::ClassInfo* info = kahost::findClass(className.c_str());
    if (info == nullptr)
        throw pybind11::value_error("the host has no class named '" + className + "'");
    if (!(plane.flags() & (pybind11::array::c_style | pybind11::array::f_style)) ||
        std::size_t(plane.itemsize()) != info->elementSize)
        throw pybind11::value_error(std::string("the plane must be contiguous elements of class ") + info->name);
    return kahost::lendArray(info->id, {std::size_t(plane.size()), 1}, const_cast<void*>(plane.data()));
}

// Runs `work` without the GIL, since a long curve or a large image takes a
// while and other threads may run meanwhile, and raises its refusal
// (HostFailure) as ValueError once the GIL is held again.
template <typename Work>
auto withoutGil(Work work) -> decltype(work())
{
    using Result = decltype(work());
    std::optional<std::string> refusal;
    std::conditional_t<std::is_void_v<Result>, bool, Result> result{};
    {
        pybind11::gil_scoped_release unlocked;
        try {
            if constexpr (std::is_void_v<Result>)
                work();
            else
                result = work();
        } catch (const kahost::HostFailure& failure) {
            refusal = failure.reason();
        }
    }
    if (refusal)
        throw pybind11::value_error(*refusal);
    if constexpr (!std::is_void_v<Result>)
        return result;
}

}  // namespace tonelut_python
