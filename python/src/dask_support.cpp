// What tonelut.dask needs of the host beyond the module's call: equalize in
// two steps (levels counted per block, the curve from the summed counts),
// kahost's curve arguments, and a bound on TBB's threads for one worker
// process among several on a machine.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <tbb/global_control.h>

#include "curves.h"
#include "host_failure.h"
#include "kahost/array.h"

namespace py = pybind11;

namespace {

// The classes equalize counts; any other dtype has no levels.
std::optional<kaClassID> countedClassOf(const py::dtype& dtype)
{
    if (dtype.is(py::dtype::of<std::uint8_t>()))
        return kaUINT8_CLASS;
    if (dtype.is(py::dtype::of<std::uint16_t>()))
        return kaUINT16_CLASS;
    if (dtype.is(py::dtype::of<double>()))
        return kaDOUBLE_CLASS;
    if (dtype.is(py::dtype::of<float>()))
        return kaSINGLE_CLASS;
    return std::nullopt;
}

[[noreturn]] void raiseAsValueError(const kahost::HostFailure& failure)
{
    throw py::value_error(failure.subject() + ": " + failure.reason());
}

// The array's elements contiguous in memory: the array itself when it is,
// else a C-order copy (a view of a block, a reversed axis).
py::array contiguousElements(const py::array& image)
{
    if (image.flags() & (py::array::c_style | py::array::f_style))
        return image;
    return py::module_::import("numpy").attr("ascontiguousarray")(image);
}

// A host record over contiguous elements, in whatever order they are
// stored: neither counting levels nor equalize depends on the order.
kahost::ArrayPtr lendElements(const py::array& contiguous, kaClassID id)
{
    return kahost::lendArray(id, {std::size_t(contiguous.size()), 1}, const_cast<void*>(contiguous.data()));
}

py::array_t<double> numpyCurve(const kahost::ArrayPtr& curve)
{
    const std::size_t n = kaGetNumberOfElements(curve.get());
    py::array_t<double> values({py::ssize_t(n), py::ssize_t(1)});
    std::copy_n(kahost::dataOf<double>(curve.get()), n, values.mutable_data());
    return values;
}

py::array_t<std::uint64_t> levelCounts(const py::array& image, std::size_t levels)
{
    if (levels == 0)
        throw py::value_error("the number of levels must be at least 1");
    const std::optional<kaClassID> id = countedClassOf(image.dtype());
    if (!id)
        throw py::type_error("equalize counts uint8, uint16, float32 or float64 images, not " +
                             py::str(image.dtype()).cast<std::string>());
    const py::array elements = contiguousElements(image);
    const kahost::ArrayPtr lent = lendElements(elements, *id);
    std::vector<std::uint64_t> counts(levels, 0);
    {
        py::gil_scoped_release unlocked;
        kahost::addLevelCounts(lent.get(), counts, "image");
    }
    py::array_t<std::uint64_t> result{py::ssize_t(levels)};
    std::copy(counts.begin(), counts.end(), result.mutable_data());
    return result;
}

py::array_t<double> equalizeCurveFromCounts(const py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>& counts)
{
    if (counts.ndim() != 1 || counts.size() == 0)
        throw py::value_error("the counts must be a non-empty 1-d array, one count per level");
    const std::vector<std::uint64_t> levels(counts.data(), counts.data() + counts.size());
    return numpyCurve(kahost::equalizeCurveFromCounts(levels));
}

py::array_t<double> makeCurve(const std::string& spec, const std::optional<py::array>& image)
{
    try {
        if (!image)
            return numpyCurve(kahost::makeCurve(spec, nullptr));
        const std::optional<kaClassID> id = countedClassOf(image->dtype());
        if (!id)
            throw py::type_error("a curve is made from uint8, uint16, float32 or float64 images, not " +
                                 py::str(image->dtype()).cast<std::string>());
        const py::array elements = contiguousElements(*image);
        const kahost::ArrayPtr lent = lendElements(elements, *id);
        return numpyCurve(kahost::makeCurve(spec, lent.get()));
    } catch (const kahost::HostFailure& failure) {
        raiseAsValueError(failure);
    }
}

// The process-wide bound; replacing it lifts the previous one first.
std::unique_ptr<tbb::global_control> threadBound;

void limitThreads(std::size_t threads)
{
    if (threads == 0)
        throw py::value_error("the thread count must be at least 1");
    threadBound.reset();
    threadBound = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
}

std::size_t threadLimit()
{
    return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
}

}  // namespace

PYBIND11_MODULE(_dask_support, m)
{
    m.doc() = "Host pieces behind tonelut.dask and python -m tonelut.";
    m.def("level_counts", &levelCounts, py::arg("image"), py::arg("levels"),
          "Elements of `image` (uint8, uint16, float32 or float64, any layout) per equalize level:\n"
          "a uint64 array of shape (levels,). Counts of the blocks of an image sum to the counts of the whole.");
    m.def("equalize_curve_from_counts", &equalizeCurveFromCounts, py::arg("counts"),
          "The equalize curve, float64 of shape (n, 1), from the summed level counts of shape (n,).");
    m.def("make_curve", &makeCurve, py::arg("spec"), py::arg("image") = py::none(),
          "The float64 (n, 1) curve a kahost curve argument such as 'gamma:2.2:4096' describes; `image` is\n"
          "the one equalize reads. ValueError names the argument when it does not parse.");
    m.def("is_curve_spec", &kahost::isCurveSpec, py::arg("argument"),
          "Whether `argument` is written as a kahost curve rather than a file name.");
    m.def("limit_threads", &limitThreads, py::arg("threads"),
          "Lets TBB run at most `threads` threads in this process from now on, the callers' own included.");
    m.def("thread_limit", &threadLimit, "The most threads TBB runs in this process now.");
}
