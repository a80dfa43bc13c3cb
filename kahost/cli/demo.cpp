#include "cli/demo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "cli/summary.h"
#include "cli/timed_calls.h"
#include "common/host_failure.h"
#include "common/module_lookup.h"
#include "common/printable_text.h"
#include "curves/curves.h"
#include "figures/figure.h"
#include "io/array_files.h"

namespace kahost {

namespace {

constexpr std::size_t demoHeight = 240;
constexpr std::size_t demoWidth = 320;

// A scene of gradients, discs and bars whose values crowd into 88..168,
// the dull look of an underexposed, hazy photograph.
ArrayPtr lowContrastScene()
{
    ArrayPtr image = createArray(kaUINT8_CLASS, {demoHeight, demoWidth});
    std::uint8_t* data = dataOf<std::uint8_t>(image.get());
    std::uint32_t noise = 12345;
    for (std::size_t x = 0; x < demoWidth; ++x)
        for (std::size_t y = 0; y < demoHeight; ++y) {
            const double u = double(x) / demoWidth, v = double(y) / demoHeight;
            double value = 100 + 28 * u + 10 * v;  // sky-like gradient
            if (std::hypot(u - 0.3, v - 0.4) < 0.18)
                value = 112 + 20 * std::cos(12 * std::hypot(u - 0.3, v - 0.4));  // ringed disc
            if (std::hypot(u - 0.72, v - 0.62) < 0.14)
                value = 150 + 8 * v;  // bright disc
            if (v > 0.8)
                value = 92 + 6 * std::sin(40 * u);  // dark ground
            if (u > 0.52 && u < 0.56 && v < 0.8)
                value = 140;  // post
            noise = noise * 1664525u + 1013904223u;
            value += double(noise >> 29) - 3.5;  // film grain
            data[y + x * demoHeight] = static_cast<std::uint8_t>(std::clamp(std::lround(value), 0l, 255l));
        }
    return image;
}

// Whether the folder had to be made.
bool makeFolder(const std::string& folder)
{
    const bool made = ::mkdir(folder.c_str(), 0777) == 0;
    if (!made && errno != EEXIST)
        throw HostFailure(folder, std::string("cannot create the folder: ") + std::strerror(errno));
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw HostFailure(folder, "not a folder");
    return made;
}

struct PictureFile {
    const kaArray_tag* picture;
    std::string path;
};

// Every file is written and flushed before the first is put in place, so a
// failure on any of them leaves the folder as it was (and no new folder).
void writeAllOrNone(const std::vector<PictureFile>& files, const std::string& folder)
{
    const bool folderIsNew = makeFolder(folder);
    try {
        std::vector<std::unique_ptr<TemporaryFile>> written;
        for (const PictureFile& file : files) {
            written.push_back(std::make_unique<TemporaryFile>(file.path));
            writeArrayInto(file.picture, file.path, *written.back(), {});
            written.back()->flush();
        }
        for (const std::unique_ptr<TemporaryFile>& file : written)
            file->commit();
    } catch (...) {
        if (folderIsNew)
            ::rmdir(folder.c_str());
        throw;
    }
}

}  // namespace

int runDemo(const std::string& folder)
{
    const Module module = loadModuleNamed("tonelut");
    const ArrayPtr input = lowContrastScene();
    const ArrayPtr curve = makeCurve("equalize", input.get());
    TimedCalls calls = callRepeatedly(module, 1, {input.get(), curve.get()}, 5);
    if (calls.last.error) {
        std::fprintf(stderr, "%s\n",
                     printableText("error: " + calls.last.error->identifier + ": " + calls.last.error->text).c_str());
        return 1;
    }
    const ArrayPtr& output = calls.last.output;
    const ArrayPtr figure = drawFigure(input.get(), curve.get(), output.get());

    const std::string inputPath = folder + "/input.png", outputPath = folder + "/output.png",
                      figurePath = folder + "/figure.png";
    writeAllOrNone({{input.get(), inputPath}, {output.get(), outputPath}, {figure.get(), figurePath}}, folder);

    std::printf("kahost demo: histogram equalization of a low-contrast %zux%zu uint8 image through %s\n", demoHeight,
                demoWidth, printableText(module.path()).c_str());
    std::printf("  input   %s  (%s)\n", printableText(inputPath).c_str(), summarize(input.get()).c_str());
    std::printf("  curve   equalize:256, a 256x1 double curve from the input's histogram\n");
    std::printf("  output  %s  (%s)\n", printableText(outputPath).c_str(), summarize(output.get()).c_str());
    std::printf("  figure  %s  (input | curve | output, histograms beneath)\n", printableText(figurePath).c_str());
    std::printf("  call    median %.3f ms over %llu calls\n", calls.median(),
                static_cast<unsigned long long>(calls.timings.count()));
    return 0;
}

}  // namespace kahost
