#include "cli/curve_tables.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cli/image_planes.h"
#include "common/host_failure.h"
#include "curves/curves.h"
#include "io/array_files.h"

namespace kahost {

namespace {

std::string numberText(double value)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::size_t commonLength(const std::vector<NamedCurve>& curves, const std::string& output)
{
    const std::uint64_t n = kaGetNumberOfElements(curves.front().values.get());
    for (const NamedCurve& curve : curves)
        if (kaGetNumberOfElements(curve.values.get()) != n)
            throw HostFailure(output, "the curves have different lengths (" + std::to_string(n) + " and " +
                                          std::to_string(kaGetNumberOfElements(curve.values.get())) +
                                          "): give them one with :N or --length");
    return std::size_t(n);
}

double valueOf(const NamedCurve& curve, std::size_t k) { return dataOf<double>(curve.values.get())[k]; }

}  // namespace

std::vector<NamedCurve> curvesOf(const std::vector<std::string>& arguments, const kaArray_tag* image,
                                 std::size_t length)
{
    std::vector<NamedCurve> named;
    for (const std::string& argument : arguments) {
        const std::vector<std::size_t> dims = image ? dimensionsOf(image) : std::vector<std::size_t>{};
        const std::size_t channels = dims.size() >= 3 ? dims[2] : 1;
        if (isMadeFromImage(argument) && image != nullptr && channels > 1) {
            for (std::size_t c = 0; c < channels; ++c) {
                const ArrayPtr lent = lendPlane(image, c);
                named.push_back({makeCurve(argument, lent.get(), length, 0, readReferenceImage),
                                 argument + " channel " + std::to_string(c)});
            }
            continue;
        }
        std::vector<ArrayPtr> curves = curvesNamedBy(argument, image, length, 0, readReferenceImage);
        if (curves.empty()) {
            curves.push_back(readArrayFile(argument));
            if (kaGetClassID(curves.back().get()) != kaDOUBLE_CLASS || kaIsComplex(curves.back().get()) ||
                kaGetNumberOfElements(curves.back().get()) == 0)
                throw HostFailure(argument, "not a curve: a curve array holds real double values");
            refuseNaNElements(curves.back().get(), argument);
        }
        for (std::size_t c = 0; c < curves.size(); ++c)
            named.push_back(
                {std::move(curves[c]), curves.size() == 1 ? argument : argument + " column " + std::to_string(c)});
    }
    return named;
}

std::string cubeText(const std::vector<NamedCurve>& curves, const std::string& output)
{
    if (curves.size() != 1 && curves.size() != 3)
        throw HostFailure(output, "a .cube holds one curve or three (R, G, B), not " + std::to_string(curves.size()));
    const std::size_t n = commonLength(curves, output);
    std::string title;
    for (const NamedCurve& curve : curves)
        title += (title.empty() ? "" : " / ") + curve.name;
    std::replace(title.begin(), title.end(), '"', '\'');
    std::string text =
        "TITLE \"" + title + "\"\nLUT_1D_SIZE " + std::to_string(n) + "\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 1\n";
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t c = 0; c < 3; ++c)
            text += numberText(valueOf(curves[curves.size() == 1 ? 0 : c], k)) + (c == 2 ? "\n" : " ");
    return text;
}

std::string csvText(const std::vector<NamedCurve>& curves, const std::string& output)
{
    const std::size_t n = commonLength(curves, output);
    std::string text;
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t c = 0; c < curves.size(); ++c)
            text += numberText(valueOf(curves[c], k)) + (c + 1 == curves.size() ? "\n" : ",");
    return text;
}

ArrayPtr tableOf(const std::vector<NamedCurve>& curves, const std::string& output)
{
    const std::size_t n = commonLength(curves, output);
    ArrayPtr table = createArrayFor(output, kaDOUBLE_CLASS, {n, curves.size()});
    for (std::size_t c = 0; c < curves.size(); ++c)
        std::memcpy(dataOf<double>(table.get()) + c * n, dataOf<double>(curves[c].values.get()), n * sizeof(double));
    return table;
}

}  // namespace kahost
