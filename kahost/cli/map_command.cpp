// `kahost map`: every INPUT image through the module, a curve per colour
// channel, each written to its own output; JOBS files at a time.

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <tbb/task_arena.h>

#include "cli/band_mapping.h"
#include "cli/channel_mapping.h"
#include "cli/commands.h"
#include "cli/failure_text.h"
#include "cli/map_inputs.h"
#include "cli/map_progress.h"
#include "cli/option_numbers.h"
#include "cli/stop_signals.h"
#include "common/file_extension.h"
#include "common/host_failure.h"
#include "common/module_lookup.h"
#include "curves/curve_bits.h"
#include "curves/curve_forms.h"
#include "curves/curves.h"
#include "io/array_files.h"
#include "io/band_pipeline.h"
#include "io/image_bands.h"
#include "io/image_format.h"
#include "io/output_file.h"
#include "kahost/error.h"
#include "kahost/loader.h"

namespace kahost {

namespace {

const std::string mapFooter = std::string("A CURVE is one of\n") + curveFormsHelp() + "or a curve file:\n" +
                              curveFilesHelp() + curveLengthHelp() +
                              "kahost curve FILE lists the presets of a GIMP preset store.\n"
                              "Give one CURVE for every colour channel, or one per colour channel in order;\n"
                              "equalize is made from each file's own channel. Alpha (the last channel of a\n"
                              "gray+alpha or RGBA image file) is kept as it is unless --map-alpha.\n"
                              "\n"
                              "Exit status: 0 every file written, 1 only the module refused some,\n"
                              "2 kahost failed on some (a file could not be read or written).\n"
                              "\n"
                              "Examples:\n"
                              "  kahost map -c gamma:0.8 -d bright shoot/*.png\n"
                              "  kahost map -c invert -c gamma:2 -c linear:0.2,0.8 -o out.png in.png\n"
                              "  kahost map -c points:0,0/0.25,0.15/0.75,0.85/1,1 --suffix -s -d out scans/*.tif\n";

struct MapOptions {
    std::vector<std::string> curves;
    std::string output;
    std::string folder;
    std::string jobs;
    std::string quality = std::to_string(defaultJpegQuality);
    int jpegQuality = defaultJpegQuality;
    bool qualityGiven = false;
    std::string pageText = "0";
    int page = 0;
    std::string bitsText;
    unsigned bits = 0;
    std::string suffix;
    std::string format;
    std::string module = "tonelut";
    bool mapAlpha = false;
    bool recursive = false;
    std::vector<std::string> inputs;
    // Per input, the folder under --dir its output goes to (see map_inputs.h).
    std::vector<std::string> subfolders;
};

// The output of each input under `folder`: its name, `suffix` before the
// extension, the extension replaced by `format` when one is given.
std::string outputNameFor(const std::string& input, const std::string& folder, const std::string& suffix,
                          const std::string& format)
{
    const std::filesystem::path name = std::filesystem::path(input).filename();
    const std::string ext = name.has_extension() ? name.extension().string() : "";
    const std::string stem = name.string().substr(0, name.string().size() - ext.size());
    return (std::filesystem::path(folder) / (stem + suffix + (format.empty() ? ext : "." + format))).string();
}

std::size_t defaultJobs()
{
    // Decoding and encoding run on one thread per file, the mapping on all
    // of them: one file per core this process may run on keeps the cores
    // busy (the disk's flushes overlap the next file, see MapRun). Under
    // taskset or a container's CPU set that is fewer than the machine has.
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return std::size_t(CPU_COUNT(&allowed));
    return std::max(1u, std::thread::hardware_concurrency());
}

struct Outcome {
    std::atomic<bool> hostFailed{false};
    std::atomic<bool> moduleFailed{false};
};

class MapRun {
public:
    MapRun(const MapOptions& options, std::vector<std::string> outputs, std::vector<ChannelCurve> curves, Module module)
        : options_(options),
          outputs_(std::move(outputs)),
          targets_(outputs_.size()),
          curves_(std::move(curves)),
          module_(std::move(module)),
          progress_(options.inputs.size(), ::isatty(STDERR_FILENO) == 1)
    {}

    // Output `k` as checked before any file is read, which its write takes
    // as it is.
    void checked(std::size_t k, OutputTarget target) { targets_[k] = std::move(target); }

    int run(std::size_t jobs, const std::vector<bool>& skipped)
    {
        jobs_ = std::min(jobs, outputs_.size());
        threadsPerFile_ = std::max(1, tbb::this_task_arena::max_concurrency() / int(jobs_));
        // The temporary files' cleanup goes in first, so that a second
        // signal, which StopOnSignals hands on, still removes them.
        installTemporaryFileCleanup();
        StopOnSignals stop;
        std::atomic<std::size_t> next{0};
        const auto work = [&] {
            // A file's flush waits on the disk alone, its pixels already
            // freed: it runs while this worker reads the next file, and at
            // most one per worker is pending.
            std::future<void> flushing;
            for (std::size_t k; !StopOnSignals::requested() && (k = next++) < outputs_.size();)
                if (!skipped[k])
                    mapOne(k, flushing);
            if (flushing.valid())
                flushing.get();
        };
        std::vector<std::thread> workers;
        try {
            for (std::size_t j = 1; j < std::min(jobs, outputs_.size()); ++j)
                workers.emplace_back(work);
        } catch (const std::system_error&) {
            // No more threads to be had: the ones made do the work.
        }
        work();
        for (std::thread& worker : workers)
            worker.join();
        progress_.finish(StopOnSignals::requested());
        stop.endLikeTheSignal();
        if (StopOnSignals::requested())
            return exitHostFailure;  // stopped, and still running
        return outcome_.hostFailed ? exitHostFailure : outcome_.moduleFailed ? exitModuleError : 0;
    }

    // A file refused before the workers start.
    void refuse(const std::string& line)
    {
        outcome_.hostFailed = true;
        progress_.report(line);
        progress_.fileDone(false);
    }

private:
    template <typename Step>
    auto timed(Stage stage, Step step)
    {
        const auto start = std::chrono::steady_clock::now();
        auto result = step();
        progress_.spent(stage, std::chrono::steady_clock::now() - start);
        return result;
    }

    void spentMilliseconds(Stage stage, double milliseconds)
    {
        progress_.spent(stage, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double, std::milli>(milliseconds)));
    }

    // The bytes of a band of each file. One file alone, or up to four at
    // once, take the pipeline's bands; more files at once share four such
    // bands' bytes, down to 1 MiB a band: libvips's sequential reading of a
    // JPEG holds a few buffers of a band at each step of its chain, and 40
    // 12 MP JPEGs on 15 jobs peaked at 1.0 GB with 4 MiB bands, 0.42 GB
    // with 1 MiB, no slower; four 8192 x 8192 16-bit TIFFs read slower in
    // bands under 4 MiB (0.70 s at 512 KiB against 0.54 s).
    std::size_t bandBytes() const
    {
        const std::size_t least = std::size_t(1) << 20;
        return jobs_ <= 4 ? pipelineBandBytes : std::max(least, pipelineBandBytes * 4 / jobs_);
    }

    // Whether the run may map files in bands (see mapInBands).
    bool mayMapInBands() const
    {
        return callableOnBands(module_.path()) &&
               std::none_of(curves_.begin(), curves_.end(), [](const ChannelCurve& c) { return c.madePerPlane(); });
    }

    // `work` on this file's share of the cores when several files are
    // mapped at once: the module's calls on its bands (and a codec's own
    // parallel work) stay on its threads, where with every file's calls on
    // TBB's one pool of all the cores, the pool's threads spun waiting for
    // work and stole bands of other files (40 12 MP JPEGs on 15 jobs: about
    // 10% less CPU time so). libvips, started on the first file, takes the
    // share for its threads' count too, which sizes its savers' buffers.
    template <typename Work>
    auto onItsShare(Work&& work)
    {
        if (jobs_ == 1)
            return work();
        tbb::task_arena arena(threadsPerFile_);
        return arena.execute(std::forward<Work>(work));
    }

    // Input `k` read, mapped and written in bands (band_pipeline.h), the
    // same output and messages as mapping it whole; false, before anything
    // is written, where it does not go in bands (a format read or written
    // whole, or anything the whole mapping refuses, which it then says).
    bool mapInBands(std::size_t k, std::future<void>& flushing)
    {
        const std::string& input = options_.inputs[k];
        const std::string& output = outputs_[k];
        // An output written whole (PNM, OpenEXR, BMP) is mapped whole
        // before its input is opened a first time.
        if (!isImageExtension(extensionOf(input)) || !writtenInBands(extensionOf(output)))
            return false;
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<BandReader> reader =
            openImageBands(input, extensionOf(input), imageMaxDecodedBytes, options_.page);
        if (reader == nullptr)
            return false;
        const BandedImage image = reader->image();
        const std::size_t channels = image.shape.channels;
        const bool keepAlpha = !options_.mapAlpha && reader->details().alphaChannels > 0;
        const std::size_t colours = channels - (keepAlpha ? 1 : 0);
        if (curves_.size() != 1 && curves_.size() != colours)
            return false;
        std::vector<ChannelGroup> groups;
        std::vector<ArrayPtr> made(curves_.size());
        try {
            // A curve not made from the pixels is the one for the plane's class.
            const ArrayPtr plane = createArray(image.id, {1, 1});
            for (std::size_t c = 0; c < curves_.size(); ++c) {
                const kaArray_tag* curve = curves_[c].curveFor(plane.get(), c, made[c], input);
                groups.push_back(curves_.size() == 1 ? ChannelGroup{0, colours, {curve}} : ChannelGroup{c, 1, {curve}});
            }
            const ArrayPtr pixel = createArray(image.id, hostDimensions({1, 1, channels}));
            checkArrayFits(pixel.get(), output);
        } catch (const HostFailure&) {
            return false;
        }
        WriteOptions writeOptions;
        writeOptions.quality = options_.jpegQuality;
        writeOptions.qualityGiven = options_.qualityGiven;
        writeOptions.source = &reader->details();
        writeOptions.encoderThreads = jobs_ == 1 ? 0 : 1;
        auto temporary = std::make_unique<TemporaryFile>(targets_[k]);
        std::unique_ptr<BandWriter> writer = createImageBands(image, temporary->descriptor(), temporary->path(), output,
                                                              extensionOf(output), writeOptions);
        if (writer == nullptr)
            return false;
        spentMilliseconds(Stage::read,
                          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        BandCalls calls(module_, 1, image, std::move(groups), input);
        BandTimings timings;
        bool mapped = false;
        try {
            // The files mapped at once keep the cores busy: each one's
            // bands go through their stages in turn.
            mapped = runBandPipeline(*reader, *writer, calls.mapping(), bandBytes(), &timings, jobs_ == 1);
        } catch (...) {
            outcome_.hostFailed = true;
            progress_.report(failureLine(std::current_exception(), input));
            progress_.fileDone(false);
            return true;
        }
        if (StopOnSignals::requested())
            return true;  // left undone, not failed
        spentMilliseconds(Stage::read, timings.readMilliseconds);
        spentMilliseconds(Stage::map, timings.mapMilliseconds);
        spentMilliseconds(Stage::write, timings.writeMilliseconds);
        for (const Message& warning : calls.warnings())
            progress_.report("warning: " + input + ": " + warning.identifier + ": " + warning.text);
        if (!mapped) {
            outcome_.moduleFailed = true;
            const Message& error = *calls.error();
            progress_.report("error: " + input + ": " + error.identifier + ": " + error.text);
            progress_.fileDone(false);
            return true;
        }
        reader.reset();
        writer.reset();
        if (flushing.valid())
            flushing.get();
        flushing = startFlush(k, std::move(temporary));
        return true;
    }

    void mapOne(std::size_t k, std::future<void>& flushing)
    {
        const std::string& input = options_.inputs[k];
        try {
            ImageDetails details;
            // An output that could not hold the image is refused from its header.
            checkWritableFromHeader(input, options_.page, outputs_[k]);
            if (mayMapInBands() && onItsShare([&] { return mapInBands(k, flushing); }))
                return;
            ArrayPtr image = timed(Stage::read, [&] { return readArrayFile(input, details, options_.page); });
            const bool keepAlpha = !options_.mapAlpha && details.alphaChannels > 0;
            MappedImage mapped =
                timed(Stage::map, [&] { return mapChannels(module_, std::move(image), curves_, keepAlpha, input); });
            for (const Message& warning : mapped.warnings)
                progress_.report("warning: " + input + ": " + warning.identifier + ": " + warning.text);
            if (mapped.error && mapped.error->fromHost) {
                outcome_.hostFailed = true;
                progress_.report("kahost: " + input + ": " + mapped.error->text);
            } else if (mapped.error) {
                outcome_.moduleFailed = true;
                progress_.report("error: " + input + ": " + mapped.error->identifier + ": " + mapped.error->text);
            } else if (StopOnSignals::requested()) {
                return;  // left undone, not failed
            } else {
                auto temporary = timed(Stage::write, [&] {
                    WriteOptions writeOptions;
                    writeOptions.quality = options_.jpegQuality;
                    writeOptions.qualityGiven = options_.qualityGiven;
                    writeOptions.source = &details;
                    // Refused before the temporary file exists, so a refusal leaves nothing.
                    checkArrayFits(mapped.image.get(), outputs_[k]);
                    auto file = std::make_unique<TemporaryFile>(targets_[k]);
                    writeArrayInto(mapped.image.get(), outputs_[k], *file, writeOptions);
                    return file;
                });
                mapped.image.reset();
                if (flushing.valid())
                    flushing.get();
                flushing = startFlush(k, std::move(temporary));
                return;
            }
        } catch (...) {
            outcome_.hostFailed = true;
            progress_.report(failureLine(std::current_exception(), input));
        }
        // Only a file that reaches its flush is written; every way here is a refusal or a failure.
        progress_.fileDone(false);
    }

    // Flushes and renames the output of input `k` into place on a thread of
    // its own. A stop lets it finish, as it does a file being written.
    std::future<void> startFlush(std::size_t k, std::unique_ptr<TemporaryFile> temporary)
    {
        const std::shared_ptr<TemporaryFile> file = std::move(temporary);
        const auto flush = [this, k, file] {
            bool written = false;
            try {
                written = timed(Stage::flush, [&] {
                    file->commit();
                    return true;
                });
            } catch (...) {
                outcome_.hostFailed = true;
                progress_.report(failureLine(std::current_exception(), options_.inputs[k]));
            }
            progress_.fileDone(written);
        };
        try {
            return std::async(std::launch::async, flush);
        } catch (const std::system_error&) {
            flush();  // no thread to be had: flushed here instead
            return {};
        }
    }

    const MapOptions& options_;
    const std::vector<std::string> outputs_;
    std::vector<OutputTarget> targets_;
    const std::vector<ChannelCurve> curves_;
    const Module module_;
    MapProgress progress_;
    Outcome outcome_;
    std::size_t jobs_ = 1;    // files mapped at once
    int threadsPerFile_ = 1;  // TBB's threads for each of them, when several
};

// Checks the options before any file is read, and keeps the numbers parsed
// on the way (quality, page).
void checkOptions(MapOptions& options, const CLI::App& app)
{
    if (app.count("--output") && options.output.empty())
        throw HostFailure("-o", "the output name is empty");
    if (app.count("--dir") && options.folder.empty())
        throw HostFailure("-d", "the folder name is empty");
    if (!app.count("--output") && !app.count("--dir"))
        throw HostFailure("map", "give -o OUTPUT for one input or -d DIR for many");
    if (app.count("--output") && options.inputs.size() != 1)
        throw HostFailure("-o", "takes a single INPUT; use -d DIR for " + std::to_string(options.inputs.size()));
    if (options.suffix.find('/') != std::string::npos)
        throw HostFailure("--suffix", "must not contain '/'");
    if (!options.format.empty() && !hasArrayFileExtension("name." + options.format))
        throw HostFailure("--format", "unknown format '" + options.format +
                                          "': use npy or an image format such as png, tif, jpg or exr");
    options.jpegQuality = qualityNumber(options.quality);
    options.qualityGiven = app.count("--quality") > 0;
    options.page = pageNumber(options.pageText);
    if (app.count("--bits"))
        options.bits = bitsNumber(options.bitsText);
}

// Image files have one or three colour channels, and alpha besides when it
// is mapped too; arrays may have any number. Checked once the curve files
// are read, since a file may hold a curve per channel.
void checkCurveCount(const MapOptions& options, std::size_t curves)
{
    const bool anyArrayFile = std::any_of(options.inputs.begin(), options.inputs.end(),
                                          [](const std::string& input) { return extensionOf(input) == "npy"; });
    const bool fitsAnImage = curves == 1 || curves == 3 || (options.mapAlpha && (curves == 2 || curves == 4));
    if (!fitsAnImage && !anyArrayFile)
        throw HostFailure("--curve", std::to_string(curves) +
                                         " curves given: give one for every colour channel, or one per colour channel "
                                         "(three for colour images)");
}

// An output that is a curve file (the same file, through any links) would
// lose the curve to the image mapped through it: refused before any file
// is read.
void refuseOutputsOverCurveFiles(const std::vector<std::string>& outputs, const std::vector<std::string>& curves)
{
    std::vector<std::pair<struct stat, const std::string*>> curveFiles;
    for (const std::string& curve : curves) {
        struct stat info;
        // A missing file is refused when the curves are read.
        const std::string file = fileReadBy(curve);
        if (!file.empty() && ::stat(file.c_str(), &info) == 0)
            curveFiles.emplace_back(info, &curve);
    }
    for (const std::string& output : outputs) {
        struct stat info;
        if (curveFiles.empty() || ::stat(output.c_str(), &info) != 0)
            continue;
        for (const auto& [curveFile, curve] : curveFiles)
            if (info.st_dev == curveFile.st_dev && info.st_ino == curveFile.st_ino)
                throw HostFailure(output, "refusing to overwrite the curve file " + *curve);
    }
}

int runMap(MapOptions options, const CLI::App& app)
{
    if (!options.format.empty() && options.format[0] == '.')
        options.format.erase(0, 1);
    const MapInputs expanded =
        expandMapInputs(options.inputs, options.recursive, app.count("--dir") ? options.folder : std::string());
    if (expanded.files.empty())
        throw HostFailure("map", "no image or array files among the inputs" +
                                     (expanded.skipped > 0 ? "; " + skippedLine(expanded) : std::string()));
    options.inputs = expanded.files;
    options.subfolders = expanded.subfolders;
    checkOptions(options, app);
    if (expanded.skipped > 0)
        std::fprintf(stderr, "kahost: %s\n", printableText(skippedLine(expanded)).c_str());
    std::size_t jobs = defaultJobs();
    if (app.count("--jobs")) {
        const int given = wholeNumber(options.jobs, "-j");
        if (given < 1)
            throw HostFailure("-j", "must be at least 1");
        jobs = std::size_t(given);
    }

    std::vector<std::string> outputs;
    std::map<std::string, std::string> firstInputOf;
    for (std::size_t k = 0; k < options.inputs.size(); ++k) {
        const std::string& input = options.inputs[k];
        const std::string folder = (std::filesystem::path(options.folder) / options.subfolders[k]).string();
        const std::string output =
            app.count("--output") ? options.output : outputNameFor(input, folder, options.suffix, options.format);
        const std::string key = std::filesystem::path(output).lexically_normal().string();
        if (!firstInputOf.emplace(key, input).second)
            throw HostFailure(input, "would be written to " + output + " as " + firstInputOf[key] + " is");
        outputs.push_back(output);
    }
    refuseOutputsOverCurveFiles(outputs, options.curves);
    std::vector<ChannelCurve> curves;
    {
        CurveWarnings warnings;
        for (const std::string& curve : options.curves)
            for (ChannelCurve& channel : channelCurvesOf(curve, options.bits))
                curves.push_back(std::move(channel));
        printCurveWarnings(warnings);
    }
    checkCurveCount(options, curves.size());
    if (app.count("--dir")) {
        std::error_code error;
        if (std::filesystem::exists(options.folder, error) && !std::filesystem::is_directory(options.folder, error))
            throw HostFailure(options.folder, "not a folder");
        std::filesystem::create_directories(options.folder, error);
        if (error)
            throw HostFailure(options.folder, "cannot create the folder: " + error.message());
        // The folders a recursive INPUT's subfolders go to.
        for (const std::string& subfolder : options.subfolders) {
            const std::string path = (std::filesystem::path(options.folder) / subfolder).string();
            if (!subfolder.empty() && (std::filesystem::create_directories(path, error), error))
                throw HostFailure(path, "cannot create the folder: " + error.message());
        }
    }

    Module module = loadModuleNamed(options.module);

    MapRun run(options, outputs, std::move(curves), std::move(module));
    // Outputs that could never be written are refused before any image is read.
    std::vector<bool> skipped(outputs.size(), false);
    const FilesRead inputs(options.inputs);
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        try {
            run.checked(k, checkWritable(nullptr, outputs[k], inputs));
        } catch (...) {
            skipped[k] = true;
            run.refuse(failureLine(std::current_exception(), options.inputs[k]));
        }
    }
    return run.run(jobs, skipped);
}

}  // namespace

Command addMapCommand(CLI::App& root)
{
    CLI::App* app = root.add_subcommand("map", "Map every INPUT image through the module, a curve per colour channel.");
    auto options = std::make_shared<MapOptions>();
    app->add_option("-c,--curve", options->curves,
                    "a curve for every colour channel, or one per colour channel in order")
        ->type_name("CURVE")
        ->required()
        ->allow_extra_args(false);
    auto* output = app->add_option("-o,--output", options->output, "where the single INPUT goes")->type_name("OUTPUT");
    auto* folder = app->add_option("-d,--dir", options->folder,
                                   "the folder every INPUT goes to, under its own name (made if missing)")
                       ->type_name("DIR");
    output->excludes(folder);
    app->add_option("-j,--jobs", options->jobs, "files mapped at once (default: one per core it may run on)")
        ->type_name("JOBS");
    app->add_flag("--map-alpha", options->mapAlpha, "map the alpha channel as well");
    app->add_flag("-r,--recursive", options->recursive,
                  "a folder INPUT stands for the image files in its subfolders too, each written under its path in "
                  "the folder (without it: the files directly in the folder)");
    app->add_option("--quality", options->quality, "encoder quality from 1 to 100, for formats that have one")
        ->type_name("Q");
    app->add_option("--page", options->pageText,
                    "read page N of every image INPUT, counted from 0 (default 0): a page of a multi-page TIFF, "
                    "a part of a multi-part OpenEXR; .npy inputs ignore it")
        ->type_name("N");
    app->add_option("--bits", options->bitsText,
                    "the images' values use the low B bits (12 for 12-bit data in uint16): each CURVE is defined on "
                    "0 to 2^B-1 (2^B elements unless given), values above read its last element")
        ->type_name("B");
    app->add_option("--suffix", options->suffix, "added to each output's name before its extension")->type_name("S");
    app->add_option("--format", options->format,
                    "the outputs' format (npy or an image format: png, tif, jpg, exr, webp, pnm, bmp, ...) instead of "
                    "the input's")
        ->type_name("EXT");
    app->add_option("--module", options->module, "the module to run (default tonelut)")->type_name("MODULE");
    app->add_option("INPUT", options->inputs,
                    "the images to map; a folder stands for the image files in it, sorted by name; files that are "
                    "not images (.xmp, .txt, ...) are skipped")
        ->required();
    app->footer(mapFooter);
    return {app,
            "kahost map -c CURVE [-c CURVE ...] [-o OUTPUT | -d DIR] [-j JOBS] [-r] [--map-alpha] [--quality Q] "
            "[--page N] [--bits B] [--suffix S] "
            "[--format EXT] [--] INPUT...",
            [app, options] { return runMap(*options, *app); }};
}

}  // namespace kahost
