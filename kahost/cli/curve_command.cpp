// `kahost curve`: curves sampled as the other commands sample them, written
// out as a table (.cube, .csv, .npy) or a plot (.png, .svg), or summed up.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/curve_tables.h"
#include "cli/failure_text.h"
#include "cli/image_planes.h"
#include "common/file_extension.h"
#include "common/host_failure.h"
#include "common/printable_text.h"
#include "curves/curve_forms.h"
#include "curves/curves.h"
#include "figures/curve_plot.h"
#include "io/array_files.h"
#include "io/output_file.h"

namespace kahost {

namespace {

const std::string curveFooter = std::string("A CURVE is one of\n") + curveFormsHelp() + "or a curve file:\n" +
                                curveFilesHelp() + curveLengthHelp() +
                                "A GIMP preset store given without a #choice lists its presets without -o.\n"
                                "With --image, a CURVE without N gets the image's length, equalize counts each\n"
                                "of its colour channels, and a plot shows its histogram behind the curves;\n"
                                "--length N sets the length instead.\n"
                                "-o FILE writes by its extension: .cube (one or three curves), .csv (a column\n"
                                "each), .npy (N x C doubles), .png or .svg (a plot against the identity).\n"
                                "Without -o each curve's length, range and a few values are printed.\n"
                                "\n"
                                "Examples:\n"
                                "  kahost curve 'srgb-inverse|gamma:0.8|srgb'\n"
                                "  kahost curve -o grade.cube invert gamma:2 linear:0.2,0.8\n"
                                "  kahost curve -o curve.png --image photo.png equalize\n";

struct CurveOptions {
    std::string output;
    std::string image;
    std::string length;
    std::vector<std::string> curves;
};

std::size_t lengthOption(const std::string& text) { return curveLengthIn(text, "--length"); }

std::string shortNumber(double value)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

std::string summaryOf(const NamedCurve& curve)
{
    const double* values = dataOf<double>(curve.values.get());
    const std::uint64_t n = kaGetNumberOfElements(curve.values.get());
    // The range of the elements that are numbers, and how many are not: a
    // NaN would make min and max whatever it stands beside.
    // Every comparison with NaN is false, so the first number sets both.
    double low = std::nan(""), high = std::nan("");
    std::uint64_t nans = 0;
    for (std::uint64_t k = 0; k < n; ++k) {
        const double v = values[k];
        if (std::isnan(v)) {
            ++nans;
            continue;
        }
        if (!(v >= low))
            low = v;
        if (!(v <= high))
            high = v;
    }
    std::string line = curve.name + ": " + std::to_string(n) + " elements, min " + shortNumber(low) + ", max " +
                       shortNumber(high) + (nans > 0 ? ", " + std::to_string(nans) + " NaN" : std::string()) +
                       "; at 0, 0.25, 0.5, 0.75, 1:";
    for (const double x : {0.0, 0.25, 0.5, 0.75, 1.0})
        line += " " + shortNumber(values[n <= 1 ? 0 : std::uint64_t(std::lround(x * double(n - 1)))]);
    return line;
}

// The presets of a GIMP preset store of several given without a choice,
// by number and name, for the user to choose one; empty for any other
// argument.
std::vector<std::string> presetListing(const std::string& argument)
{
    const CurveFileArgument file = curveFileArgumentOf(argument);
    if (file.preset || isCurveSpec(argument) || !isGimpCurveFile(file.path))
        return {};
    const std::vector<std::string> names = gimpPresetNames(file.path);
    if (names.size() < 2)
        return {};
    std::vector<std::string> lines = {argument + ": " + std::to_string(names.size()) + " presets; choose one as " +
                                      argument + "#N or " + argument + "#NAME"};
    for (std::size_t k = 0; k < names.size(); ++k)
        lines.push_back("  " + std::to_string(k + 1) + "  " + (names[k].empty() ? "(no name)" : names[k]));
    return lines;
}

// Without -o: each curve summed up, and each preset store's presets listed.
std::vector<std::string> summaryLines(const CurveOptions& options, const kaArray_tag* image, std::size_t length)
{
    std::vector<std::string> lines;
    for (const std::string& argument : options.curves) {
        std::vector<std::string> listing = presetListing(argument);
        if (listing.empty()) {
            for (const NamedCurve& curve : curvesOf({argument}, image, length))
                listing.push_back(summaryOf(curve));
        }
        lines.insert(lines.end(), listing.begin(), listing.end());
    }
    return lines;
}

void writeText(const std::string& text, const OutputTarget& target)
{
    TemporaryFile file(target);
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(file.descriptor(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw HostFailure(target.name, std::strerror(errno));
        done += std::size_t(n);
    }
    file.commit();
}

int runCurve(const CurveOptions& options, bool lengthGiven)
{
    const std::size_t length = lengthGiven ? lengthOption(options.length) : 0;
    const std::string ext = options.output.empty() ? "" : extensionOf(options.output);
    const std::vector<std::string> outputKinds = {"cube", "csv", "npy", "png", "svg"};
    if (!options.output.empty() && std::find(outputKinds.begin(), outputKinds.end(), ext) == outputKinds.end())
        throw HostFailure(options.output, "unknown curve output: use .cube, .csv, .npy, .png or .svg");
    std::vector<std::string> read;
    for (const std::string& curve : options.curves)
        if (const std::string file = fileReadBy(curve); !file.empty())
            read.push_back(file);
    if (!options.image.empty())
        read.push_back(options.image);
    // Checked once, before anything is read: an output that is one of the
    // files read would be lost to what was read from it.
    OutputTarget target;
    if (!options.output.empty())
        target = checkOutputTarget(options.output, read);

    ArrayPtr image;
    ArrayPtr colour;
    if (!options.image.empty()) {
        ImageDetails details;
        image = readArrayFile(options.image, details);
        if (details.alphaChannels > 0)
            colour = colourPlanes(image.get(), details.alphaChannels);
    }
    const kaArray_tag* first = colour ? colour.get() : image.get();
    // What the curves warn of (values clamped into [0, 1]) is printed once
    // they are read, before what kahost curve prints or writes of them.
    if (options.output.empty()) {
        const std::vector<std::string> lines =
            withCurveWarningsPrinted([&] { return summaryLines(options, first, length); });
        for (const std::string& line : lines)
            std::printf("%s\n", printableText(line).c_str());
        return 0;
    }
    const std::vector<NamedCurve> curves =
        withCurveWarningsPrinted([&] { return curvesOf(options.curves, first, length); });

    if (ext == "cube") {
        writeText(cubeText(curves, options.output), target);
    } else if (ext == "csv") {
        writeText(csvText(curves, options.output), target);
    } else if (ext == "npy") {
        writeArrayFile(tableOf(curves, options.output).get(), target);
    } else {
        std::vector<std::uint64_t> histogram;
        if (first != nullptr) {
            checkCountableImage(first, options.image, "a plot's histogram", "image");
            histogram.assign(256, 0);
            addLevelCounts(first, histogram, options.image);
        }
        std::vector<PlottedCurve> plotted;
        for (const NamedCurve& curve : curves)
            plotted.push_back({curve.values.get(), curve.name});
        if (ext == "svg")
            writeText(curvePlotSvg(plotted, histogram), target);
        else
            writeArrayFile(drawCurvePlot(plotted, histogram).get(), target);
    }
    return 0;
}

}  // namespace

Command addCurveCommand(CLI::App& root)
{
    CLI::App* app = root.add_subcommand("curve", "Sample each CURVE and write it as a table or a plot, or sum it up.");
    auto options = std::make_shared<CurveOptions>();
    app->add_option("-o,--output", options->output, "write the curves to FILE: .cube, .csv, .npy, .png or .svg")
        ->type_name("FILE");
    app->add_option("--image", options->image,
                    "the image the curves are for: its class sets their length, equalize counts it, a plot shows "
                    "its histogram")
        ->type_name("IMG");
    app->add_option("--length", options->length, "elements of a curve given without :N (default 256, or the image's)")
        ->type_name("N");
    app->add_option("CURVE", options->curves, "the curves, in order")->type_name("CURVE")->required();
    app->footer(curveFooter);
    return {app, "kahost curve [-o FILE] [--image IMG] [--length N] [--] CURVE...",
            [app, options] { return runCurve(*options, app->count("--length") > 0); }};
}

}  // namespace kahost
