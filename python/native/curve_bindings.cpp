// tonelut.curves' native half: each function takes the curve's parameters
// as numbers and returns the host's own n x 1 double curve as a numpy array
// over its memory. Parameters out of range raise ValueError with the reason
// the command line gives for the same curve.

#include "curve_bindings.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/host_failure.h"
#include "curves/curve_bits.h"
#include "curves/curve_forms.h"
#include "curves/curve_sampling.h"
#include "host_work.h"
#include "kahost/array.h"

namespace py = pybind11;

namespace {

// Messages name the argument as tonelut.curves' callers wrote it.
const std::string subject = "curve";

// The (n, 1) float64 array over the curve's memory; the host frees it when
// the array dies.
py::array handedOver(kahost::ArrayPtr curve)
{
    const auto n = py::ssize_t(kaGetNumberOfElements(curve.get()));
    double* values = kahost::dataOf<double>(curve.get());
    const py::capsule owner(curve.get(), [](void* p) { kahost::ArrayDeleter()(static_cast<kaArray_tag*>(p)); });
    curve.release();
    return py::array_t<double>({n, py::ssize_t(1)}, {py::ssize_t(sizeof(double)), py::ssize_t(sizeof(double))}, values,
                               owner);
}

// The curve `sample` makes, sampled without the GIL.
template <typename Sample>
py::array sampledWithoutGil(Sample sample)
{
    return handedOver(tonelut_python::withoutGil(sample));
}

// A real plane lent as one column (tonelut_python::lentColumn). A complex
// image is one the module refuses to map, so `curve` refuses it too,
// whatever the real part holds, with the TypeError tonelut.curves raises.
kahost::ArrayPtr realColumn(const std::string& className, const py::array& plane, bool isComplex, const char* curve,
                            const char* what)
{
    if (isComplex)
        throw py::type_error(std::string(curve) + " needs a real uint8, uint16, double or single " + what +
                             ", not a complex one");
    return tonelut_python::lentColumn(className, plane);
}

py::array equalize(const std::string& className, const py::array& plane, bool isComplex, std::size_t n)
{
    const kahost::ArrayPtr lent = realColumn(className, plane, isComplex, "equalize", "image");
    return sampledWithoutGil([&] { return kahost::equalizeCurve(lent.get(), n, subject); });
}

py::array match(const std::string& className, const py::array& plane, bool isComplex, const std::string& referenceClass,
                const py::array& reference, bool referenceComplex, std::size_t n)
{
    const kahost::ArrayPtr image = realColumn(className, plane, isComplex, "match", "image");
    const kahost::ArrayPtr wanted = realColumn(referenceClass, reference, referenceComplex, "match", "reference");
    return sampledWithoutGil([&] { return kahost::matchCurve(image.get(), wanted.get(), n, subject); });
}

}  // namespace

void bindCurves(py::module_& module)
{
    module.def(
        "gamma_curve",
        [](double g, std::size_t n) { return sampledWithoutGil([=] { return kahost::gammaCurve(g, n, subject); }); },
        py::arg("g"), py::arg("n"));
    module.def(
        "linear_curve",
        [](double lo, double hi, std::size_t n) {
            return sampledWithoutGil([=] { return kahost::linearCurve(lo, hi, n, subject); });
        },
        py::arg("lo"), py::arg("hi"), py::arg("n"));
    module.def(
        "invert_curve",
        [](std::size_t n) { return sampledWithoutGil([=] { return kahost::invertCurve(n, subject); }); }, py::arg("n"));
    module.def(
        "points_curve",
        [](const std::vector<std::pair<double, double>>& xy, std::size_t n) {
            std::vector<kahost::CurvePoint> points;
            for (const auto& [x, y] : xy)
                points.push_back({x, y});
            return sampledWithoutGil([&] { return kahost::pointsCurve(points, n, subject); });
        },
        py::arg("points"), py::arg("n"));
    module.def(
        "spline_curve",
        [](const std::vector<std::pair<double, double>>& xy, std::size_t n) {
            std::vector<kahost::CurvePoint> points;
            for (const auto& [x, y] : xy)
                points.push_back({x, y});
            return sampledWithoutGil([&] { return kahost::splineCurve(points, n, subject); });
        },
        py::arg("points"), py::arg("n"));
    module.def(
        "levels_curve",
        [](double black, double white, double gamma, std::size_t n) {
            return sampledWithoutGil([=] { return kahost::levelsCurve(black, white, gamma, n, subject); });
        },
        py::arg("black"), py::arg("white"), py::arg("gamma"), py::arg("n"));
    module.def(
        "form_curve",
        [](const std::string& name, const std::vector<double>& parameters, std::size_t n) {
            return sampledWithoutGil([&] { return kahost::formCurve(name, parameters, n, subject); });
        },
        py::arg("name"), py::arg("parameters"), py::arg("n"));
    module.def(
        "curve_kinds",
        [] {
            // (kind, name, usage, help): the table the command line's help
            // is made from; a row the help lists with the one before it
            // takes that one's help.
            std::vector<std::tuple<std::string, std::string, std::string, std::string>> kinds;
            const char* help = "";
            for (const kahost::CurveForm& form : kahost::curveForms()) {
                help = form.help != nullptr ? form.help : help;
                kinds.emplace_back(form.madeFromImage() ? "image" : "form", form.name, kahost::curveFormUsage(form),
                                   help);
            }
            for (const kahost::CurveFileKind& kind : kahost::curveFileKinds())
                kinds.emplace_back("file", kind.name, kind.usage, kind.help);
            return kinds;
        },
        "The kinds of curve an argument names, as the command line's help lists them.");
    module.def(
        "default_length",
        [](const std::string& className) {
            // kahost's own rule, asked of an empty image of the class.
            const kahost::ClassInfo* info = kahost::findClass(className.c_str());
            if (info == nullptr)
                throw py::value_error("the host has no class named '" + className + "'");
            return kahost::defaultCurveLength(kahost::createArray(info->id, {0, 1}).get());
        },
        py::arg("class_name"), "The length of a curve given without one, for an image of the class.");
    module.def(
        "full_range_curve",
        [](const py::array& curve, unsigned bits, const std::string& imageClass) {
            const kahost::ClassInfo* info = kahost::findClass(imageClass.c_str());
            if (info == nullptr)
                throw py::value_error("the host has no class named '" + imageClass + "'");
            const kahost::ArrayPtr lent = tonelut_python::lentColumn("double", curve);
            return sampledWithoutGil([&] { return kahost::fullRangeCurve(lent.get(), bits, info->id, subject); });
        },
        py::arg("curve"), py::arg("bits"), py::arg("image_class"),
        "The full-range curve kahost's --bits hands the module, from a curve over [0, 2**bits - 1] in storage "
        "order, for an image of the class.");
    module.def("match_curve", &match, py::arg("class_name"), py::arg("plane"), py::arg("is_complex"),
               py::arg("reference_class"), py::arg("reference"), py::arg("reference_complex"), py::arg("n"));
    module.def("equalize_curve", &equalize, py::arg("class_name"), py::arg("plane"), py::arg("is_complex"),
               py::arg("n"));
}
