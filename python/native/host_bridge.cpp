// The package's native half, a host of the module in its own right: it
// lends numpy buffers to the host runtime as array records, makes the
// module's call with the GIL released, and hands each array the host
// returns to numpy without copying it.
//
// The Python half decides layouts and dtypes. An array crosses this boundary
// as a tuple (class name, host dimensions, real plane, imaginary plane or
// None), each plane a contiguous numpy array of the class's element type in
// native byte order.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "curve_bindings.h"
#include "curves/curves.h"
#include "common/file_extension.h"
#include "common/host_failure.h"
#include "common/printable_text.h"
#include "host_work.h"
#include "kahost/array.h"
#include "kahost/error.h"
#include "kahost/loader.h"
#include "common/module_lookup.h"

namespace py = pybind11;

namespace {

const kahost::ClassInfo& classNamed(const std::string& name)
{
    const kahost::ClassInfo* info = kahost::findClass(name.c_str());
    if (info == nullptr)
        throw py::value_error("the host has no class named '" + name + "'");
    return *info;
}

// The plane's memory, once it is known to be contiguous elements of the
// class.
void* planeMemory(py::array plane, const kahost::ClassInfo& info, bool writable)
{
    if (!(plane.flags() & (py::array::c_style | py::array::f_style)))
        throw py::value_error("a lent plane must be contiguous");
    if (std::size_t(plane.itemsize()) != info.elementSize)
        throw py::value_error(std::string("a lent plane must hold elements of class ") + info.name);
    if (writable)
        return plane.mutable_data();
    // Inputs reach the module as const records; nothing writes through this.
    return const_cast<void*>(plane.data());
}

// The numpy array itself, never a converted temporary: the record will
// point into its memory after this returns.
py::array planeOf(const py::handle& object)
{
    if (!py::isinstance<py::array>(object))
        throw py::type_error("a lent plane must be a numpy array");
    return py::reinterpret_borrow<py::array>(object);
}

kahost::ArrayPtr lend(const py::tuple& described, bool writable)
{
    const kahost::ClassInfo& info = classNamed(described[0].cast<std::string>());
    const auto dims = described[1].cast<std::vector<std::size_t>>();
    const py::array real = planeOf(described[2]);
    const std::optional<py::array> imag =
        described[3].is_none() ? std::nullopt : std::optional<py::array>(planeOf(described[3]));

    kahost::ArrayPtr record;
    try {
        record = kahost::lendArray(info.id, dims, planeMemory(real, info, writable),
                                   imag ? planeMemory(*imag, info, writable) : nullptr);
    } catch (const kahost::Error& error) {
        throw py::value_error(error.text());
    }
    // The module reads (or writes) as many elements as the record claims.
    const auto elements = py::ssize_t(kaGetNumberOfElements(record.get()));
    if (real.size() != elements || (imag && imag->size() != elements))
        throw py::value_error("a lent plane does not hold its record's element count");
    return record;
}

// A byte view of one plane of `record`, kept alive by `owner`.
py::array bytesOf(void* data, std::size_t bytes, const py::capsule& owner)
{
    return py::array(py::dtype("uint8"), {bytes}, {std::size_t(1)}, data, owner);
}

// The array's planes as numpy byte arrays that own the host's data: the
// record is freed, by the host's own release, when the last of them dies.
py::tuple handOver(kahost::ArrayPtr array)
{
    const kaArray_tag* record = array.get();
    const std::string name = kahost::findClass(kaGetClassID(record))->name;
    const std::vector<std::size_t> dims = kahost::dimensionsOf(record);
    const std::size_t bytes = std::size_t(kaGetNumberOfElements(record)) * kahost::elementSizeOf(record);
    const py::capsule owner(record, [](void* p) { kahost::ArrayDeleter()(static_cast<kaArray_tag*>(p)); });
    array.release();  // the capsule frees it from here on
    py::object imag = py::none();
    if (kaIsComplex(record))
        imag = bytesOf(kaGetImagData(record), bytes, owner);
    return py::make_tuple(name, dims, bytesOf(kaGetData(record), bytes, owner), imag);
}

// A call's inputs, lent to the host for as long as this lives.
struct LentInputs {
    explicit LentInputs(const py::list& inputs)
    {
        for (const py::handle item : inputs) {
            owned.push_back(lend(item.cast<py::tuple>(), false));
            records.push_back(owned.back().get());
        }
    }
    std::vector<kahost::ArrayPtr> owned;
    std::vector<const kaArray_tag*> records;
};

py::tuple messageTuple(const kahost::Message& message) { return py::make_tuple(message.identifier, message.text); }

// A call's error: (identifier, text, whether it is the host's own failure).
py::tuple errorTuple(const kahost::Message& error)
{
    return py::make_tuple(error.identifier, error.text, error.fromHost);
}

// One call of the module. Returns (output 0 or None, whether output 0 is
// the caller's preset `out`, warnings as (identifier, text) pairs, the error
// as one such pair or None).
py::tuple callModule(const kahost::Module& module, const py::list& inputs, int nargout, const py::object& out)
{
    const LentInputs lent(inputs);
    kahost::ArrayPtr preset = out.is_none() ? nullptr : lend(out.cast<py::tuple>(), true);
    const kaArray_tag* presetRecord = preset.get();

    kahost::CallResult result;
    {
        py::gil_scoped_release unlocked;
        try {
            result = module.call(nargout, lent.records, std::move(preset));
        } catch (const kahost::Error& error) {
            // The host's own refusal (an absurd output count, no memory for
            // the output) reads like a module error to the caller.
            result.error = kahost::Message{error.identifier(), error.text(), true};
        }
    }

    py::list warnings;
    for (const kahost::Message& warning : result.warnings)
        warnings.append(messageTuple(warning));
    py::object error = result.error ? py::object(errorTuple(*result.error)) : py::none();
    const bool intoOut = result.output != nullptr && result.output.get() == presetRecord;
    py::object output = py::none();
    if (result.output != nullptr && !intoOut)
        output = handOver(std::move(result.output));
    return py::make_tuple(output, intoOut, warnings, error);
}

// Seconds taken by each of `repeat` whole calls made from C++ on the same
// lent inputs, each output freed before the next call: the in-process cost
// that the Python path is measured against.
std::vector<double> timeCalls(const kahost::Module& module, const py::list& inputs, int nargout, int repeat)
{
    const LentInputs lent(inputs);
    std::vector<double> seconds;
    py::gil_scoped_release unlocked;
    for (int k = 0; k < repeat; ++k) {
        const auto start = std::chrono::steady_clock::now();
        const kahost::CallResult result = module.call(nargout, lent.records);
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return seconds;
}

// `levels`, when not 0, is 2^B for an image whose values use B bits: the
// length of a curve given without one, and the levels equalize counts, as
// kahost's --bits makes its curves (curveOnLowBits).
py::tuple makeCurve(const std::string& spec, const py::object& image, std::size_t levels)
{
    const kahost::ArrayPtr record = image.is_none() ? nullptr : lend(image.cast<py::tuple>(), false);
    // equalize reads the whole image.
    return handOver(tonelut_python::withoutGil([&] {
        // Read as kahost reads a curve argument, text files of values among
        // them; anything else is refused as no curve.
        kahost::ArrayPtr curve = kahost::curveNamedBy(spec, record.get(), levels, levels);
        return curve != nullptr ? std::move(curve) : kahost::makeCurve(spec, record.get(), levels, levels);
    }));
}

// Curve text only (tonelut.curves.from_text): the forms kahost writes in
// words, composites among them, never a file, whatever the text names. A
// program may hand it text a user typed; a name that kahost reads as a
// curve file is refused rather than opened.
py::tuple curveFromText(const std::string& text, const py::object& image)
{
    const kahost::ArrayPtr record = image.is_none() ? nullptr : lend(image.cast<py::tuple>(), false);
    return handOver(tonelut_python::withoutGil([&] {
        const std::string ext = kahost::extensionOf(text);
        if (!kahost::isCurveSpec(text) && (kahost::isTextCurveFile(text) || kahost::isLutCurveFile(text) ||
                                           ext == "acv" || ext == "curves"))
            throw kahost::HostFailure(text, "tonelut.curves.from_text takes curve text, not a file: '" + text +
                                                "' names a curve file; read it with tonelut.curves.from_file");
        return kahost::makeCurve(text, record.get());
    }));
}

// The one curve of a curve file (tonelut.curves.from_file), read as kahost
// reads it; anything that is not a curve file is refused, curve text too.
py::tuple curveFromFile(const std::string& path)
{
    return handOver(tonelut_python::withoutGil([&] {
        kahost::ArrayPtr curve;
        if (!kahost::isCurveSpec(path) && kahost::isCurveFile(path))
            curve = kahost::curveNamedBy(path, nullptr);
        if (curve == nullptr)
            throw kahost::HostFailure(path, "tonelut.curves.from_file reads a curve file (.txt, .csv, .cube, "
                                            ".spi1d, .acv, a GIMP curves file), not '" + path +
                                                "'; curve text goes to tonelut.curves.from_text");
        return curve;
    }));
}

// How the host sees an array once lent: (class name, dimensions, complex).
py::tuple hostView(const py::tuple& described)
{
    const kahost::ArrayPtr record = lend(described, false);
    return py::make_tuple(kahost::findClass(kaGetClassID(record.get()))->name, kahost::dimensionsOf(record.get()),
                          kaIsComplex(record.get()));
}

std::unique_ptr<kahost::Module> loadModule(const std::string& path)
{
    try {
        // The package names a file, never a module to look up by name.
        return std::make_unique<kahost::Module>(kahost::loadModuleFile(path));
    } catch (const kahost::HostFailure& failure) {
        PyErr_SetString(PyExc_OSError, (failure.subject() + ": " + failure.reason()).c_str());
        throw py::error_already_set();
    }
}

}  // namespace

PYBIND11_MODULE(_native, m)
{
    m.doc() = "The tonelut package's host runtime bridge; use the tonelut package instead.";

    py::class_<kahost::Module>(m, "Module")
        .def(py::init(&loadModule), py::arg("path"))
        .def_property_readonly("path", &kahost::Module::path)
        .def("call", &callModule, py::arg("inputs"), py::arg("nargout"), py::arg("out"))
        .def("time_calls", &timeCalls, py::arg("inputs"), py::arg("nargout"), py::arg("repeat"));

    m.def("make_curve", &makeCurve, py::arg("spec"), py::arg("image"), py::arg("levels") = 0);
    m.def(
        "printable_text", [](const py::bytes& text) { return kahost::printableText(std::string(text)); },
        py::arg("text"), "The bytes as kahost's messages print them: control characters and bytes that are not\n"
        "UTF-8 as \\xNN, the rest as it is (a str).");
    m.def("curve_from_text", &curveFromText, py::arg("text"), py::arg("image"));
    m.def("curve_from_file", &curveFromFile, py::arg("path"));
    m.def("host_view", &hostView, py::arg("record"));
    m.def("arrays_alive", [] { return kahost::arraysAlive(); }, "Host arrays not yet freed, in this process.");
    bindCurves(m);
}
