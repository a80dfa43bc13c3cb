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

#include "channel_bands.h"
#include "common/file_extension.h"
#include "common/host_failure.h"
#include "common/module_lookup.h"
#include "common/printable_text.h"
#include "curve_bindings.h"
#include "curves/curve_warnings.h"
#include "curves/curves.h"
#include "host_work.h"
#include "kahost/array.h"
#include "kahost/error.h"
#include "kahost/loader.h"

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

// One array's layout for the bands: `first` at its element 0 and the byte
// strides of every axis but `axis`, the channels'.
tonelut_python::ChannelLayout layoutOf(const py::array& array, char* first, std::size_t axis)
{
    tonelut_python::ChannelLayout layout{first, {}, array.strides(py::ssize_t(axis))};
    for (py::ssize_t k = 0; k < array.ndim(); ++k)
        if (std::size_t(k) != axis)
            layout.pixelStrides.push_back(array.strides(k));
    return layout;
}

// Each channel of `image` along `axis` through its curve into `out` (the
// image itself, or memory apart from it), `band` pixels a call. Returns
// (warnings as (identifier, text) pairs, the error as one such triple or
// None), as callModule does.
py::tuple mapChannels(const kahost::Module& module, const std::string& className, const py::object& imageObject,
                      const py::object& outObject, std::size_t axis, const py::list& curves, std::size_t band)
{
    const kahost::ClassInfo& info = classNamed(className);
    const py::array image = planeOf(imageObject);
    py::array out = planeOf(outObject);
    if (image.ndim() != out.ndim() || axis >= std::size_t(image.ndim()))
        throw py::value_error("the image and out must have the same dimensions, the channel axis among them");
    std::vector<std::size_t> pixelShape;
    for (py::ssize_t k = 0; k < image.ndim(); ++k) {
        if (image.shape(k) != out.shape(k))
            throw py::value_error("the image and out must have the same shape");
        if (std::size_t(k) != axis)
            pixelShape.push_back(std::size_t(image.shape(k)));
    }
    if (std::size_t(image.itemsize()) != info.elementSize || std::size_t(out.itemsize()) != info.elementSize)
        throw py::value_error(std::string("the image and out must hold elements of class ") + info.name);
    if (py::len(curves) != std::size_t(image.shape(py::ssize_t(axis))))
        throw py::value_error("one curve is needed for each channel");
    std::vector<kahost::ArrayPtr> lentCurves;
    tonelut_python::ChannelBands bands{info.id, info.elementSize, pixelShape, {}, {}, {}, band};
    for (const py::handle curve : curves) {
        lentCurves.push_back(lend(curve.cast<py::tuple>(), false));
        bands.curves.push_back(lentCurves.back().get());
    }
    // Only read through; mutable_data() raises for a read-only out.
    bands.image = layoutOf(image, const_cast<char*>(static_cast<const char*>(image.data())), axis);
    bands.out = layoutOf(out, static_cast<char*>(out.mutable_data()), axis);

    tonelut_python::BandsResult result;
    {
        py::gil_scoped_release unlocked;
        try {
            result = tonelut_python::mapChannelsInBands(module, bands);
        } catch (const kahost::Error& error) {
            result.error = kahost::Message{error.identifier(), error.text(), true};
        }
    }
    py::list warnings;
    for (const kahost::Message& warning : result.warnings)
        warnings.append(messageTuple(warning));
    return py::make_tuple(warnings, result.error ? py::object(errorTuple(*result.error)) : py::none());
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
// The curve `make` makes, without the GIL, and what reading it warned of
// (values of a curve file clamped into [0, 1]), collected on this thread:
// (curve, [(identifier, text), ...]), for Python to warn of.
template <typename Make>
py::tuple curveWithWarnings(Make make)
{
    std::vector<kahost::CurveWarning> warned;
    kahost::ArrayPtr curve = tonelut_python::withoutGil([&] {
        const kahost::CurveWarnings warnings;
        kahost::ArrayPtr made = make();
        warned = warnings.all();
        return made;
    });
    py::list warnings;
    for (const kahost::CurveWarning& warning : warned)
        warnings.append(py::make_tuple(warning.identifier, warning.text));
    return py::make_tuple(handOver(std::move(curve)), warnings);
}

py::tuple makeCurve(const std::string& spec, const py::object& image, std::size_t levels)
{
    const kahost::ArrayPtr record = image.is_none() ? nullptr : lend(image.cast<py::tuple>(), false);
    // equalize reads the whole image.
    return curveWithWarnings([&] {
        // Read as kahost reads a curve argument, text files of values among
        // them; anything else is refused as no curve.
        kahost::ArrayPtr named = kahost::curveNamedBy(spec, record.get(), levels, levels);
        return named != nullptr ? std::move(named) : kahost::makeCurve(spec, record.get(), levels, levels);
    });
}

// A new array of the class with `elements` elements, its contents left
// as they are, from the host's memory (whose freed blocks are reused, warm)
// and handed over as an output is. MemoryError when it cannot be had.
py::tuple hostArray(const std::string& className, std::size_t elements)
{
    const kahost::ClassInfo& info = classNamed(className);
    kahost::ArrayPtr array;
    try {
        array = kahost::createUninitArray(info.id, {elements, 1});
    } catch (const kahost::Error& error) {
        PyErr_SetString(PyExc_MemoryError, (error.identifier() + ": " + error.text()).c_str());
        throw py::error_already_set();
    }
    return handOver(std::move(array));
}

// Curve text only (tonelut.curves.from_text): the forms kahost writes in
// words, composites among them, never a file, whatever the text names. A
// program may hand it text a user typed; a name that kahost reads as a
// curve file is refused rather than opened.
py::tuple curveFromText(const std::string& text, const py::object& image)
{
    const kahost::ArrayPtr record = image.is_none() ? nullptr : lend(image.cast<py::tuple>(), false);
    return curveWithWarnings([&] {
        // By the name alone: a GIMP file is known by its first line, and
        // this opens nothing.
        const std::string ext = kahost::extensionOf(text);
        if (!kahost::isCurveSpec(text) &&
            (kahost::isTextCurveFile(text) || kahost::isLutCurveFile(text) || ext == "acv" || ext == "curves"))
            throw kahost::HostFailure(text, "tonelut.curves.from_text takes curve text, not a file: '" + text +
                                                "' names a curve file; read it with tonelut.curves.from_file");
        return kahost::makeCurve(text, record.get());
    });
}

// The one curve of a curve file (tonelut.curves.from_file), read as kahost
// reads it, a table at the length the image `image` needs; anything that is
// not a curve file is refused, curve text too.
py::tuple curveFromFile(const std::string& path, const py::object& image)
{
    const kahost::ArrayPtr record = image.is_none() ? nullptr : lend(image.cast<py::tuple>(), false);
    return curveWithWarnings([&] {
        kahost::ArrayPtr curve;
        if (!kahost::isCurveSpec(path) && kahost::isCurveFile(path))
            curve = kahost::curveNamedBy(path, record.get());
        if (curve == nullptr)
            throw kahost::HostFailure(path,
                                      "tonelut.curves.from_file reads a curve file (.txt, .csv, .cube, "
                                      ".spi1d, .acv, a GIMP curves file), not '" +
                                          path + "'; curve text goes to tonelut.curves.from_text");
        return curve;
    });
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
        .def("time_calls", &timeCalls, py::arg("inputs"), py::arg("nargout"), py::arg("repeat"))
        .def("map_channels", &mapChannels, py::arg("class_name"), py::arg("image"), py::arg("out"), py::arg("axis"),
             py::arg("curves"), py::arg("band"));

    m.def("make_curve", &makeCurve, py::arg("spec"), py::arg("image"), py::arg("levels") = 0,
          "The curve a curve argument names, and the warnings (identifier, text) reading it raised.");
    m.def(
        "printable_text", [](const py::bytes& text) { return kahost::printableText(std::string(text)); },
        py::arg("text"),
        "The bytes as kahost's messages print them: control characters and bytes that are not\n"
        "UTF-8 as \\xNN, the rest as it is (a str).");
    m.def("curve_from_text", &curveFromText, py::arg("text"), py::arg("image"));
    m.def("curve_from_file", &curveFromFile, py::arg("path"), py::arg("image"));
    m.def("host_view", &hostView, py::arg("record"));
    m.def("host_array", &hostArray, py::arg("class_name"), py::arg("elements"));
    m.def(
        "arrays_alive", [] { return kahost::arraysAlive(); }, "Host arrays not yet freed, in this process.");
    bindCurves(m);
}
