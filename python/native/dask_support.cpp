// What tonelut.dask needs of the host beyond the module's call: equalize in
// two steps (levels counted per block, the curve from the summed counts) and
// a bound on TBB's threads for one worker process among several on a
// machine. Blocks arrive as the planes tonelut's lending makes of them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <tbb/global_control.h>

#include "curves/curves.h"
#include "host_work.h"
#include "kahost/array.h"

namespace py = pybind11;

namespace {

// The counts of the levels of the plane, lent as one column whatever its
// layout. `inputLevels`, when not 0, is the levels an integer plane's
// values are taken to have (2^B for B-bit data), as kahost's --bits counts.
py::array_t<std::uint64_t> levelCounts(const std::string& className, const py::array& plane, std::size_t levels,
                                       std::uint64_t inputLevels)
{
    if (levels == 0)
        throw py::value_error("the number of levels must be at least 1");
    const kahost::ArrayPtr lent = tonelut_python::lentColumn(className, plane);
    std::vector<std::uint64_t> counts(levels, 0);
    tonelut_python::withoutGil([&] { kahost::addLevelCounts(lent.get(), counts, "image", inputLevels); });
    py::array_t<std::uint64_t> result{py::ssize_t(levels)};
    std::copy(counts.begin(), counts.end(), result.mutable_data());
    return result;
}

py::array_t<double> equalizeCurveFromCounts(
    const py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>& counts)
{
    if (counts.ndim() != 1 || counts.size() == 0)
        throw py::value_error("the counts must be a non-empty 1-d array, one count per level");
    const kahost::ArrayPtr curve =
        kahost::equalizeCurveFromCounts(std::vector<std::uint64_t>(counts.data(), counts.data() + counts.size()));
    const std::size_t n = kaGetNumberOfElements(curve.get());
    py::array_t<double> values({py::ssize_t(n), py::ssize_t(1)});
    std::copy_n(kahost::dataOf<double>(curve.get()), n, values.mutable_data());
    return values;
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

std::size_t threadLimit() { return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism); }

}  // namespace

PYBIND11_MODULE(_dask_support, m)
{
    m.doc() = "Host pieces behind tonelut.dask; use tonelut.dask instead.";
    m.def("level_counts", &levelCounts, py::arg("class_name"), py::arg("plane"), py::arg("levels"),
          py::arg("input_levels") = 0,
          "Elements of a contiguous plane of the host class per equalize level, as a uint64 array of shape\n"
          "(levels,). The counts of an image's blocks sum to the counts of the whole image. input_levels,\n"
          "when not 0, is the levels an integer plane's values have (2**bits), those above at the top.");
    m.def("equalize_curve_from_counts", &equalizeCurveFromCounts, py::arg("counts"),
          "The equalize curve, float64 of shape (n, 1), from the summed level counts of shape (n,).");
    m.def("limit_threads", &limitThreads, py::arg("threads"),
          "Lets TBB run at most `threads` threads in this process from now on, the callers' own included.");
    m.def("thread_limit", &threadLimit, "The most threads TBB runs in this process now.");
}
