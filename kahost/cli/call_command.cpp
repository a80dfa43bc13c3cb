// `kahost call`: one call of a module on arrays read from files or built
// from curve arguments, as the host itself would make it.

#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/band_mapping.h"
#include "cli/commands.h"
#include "cli/failure_text.h"
#include "cli/image_planes.h"
#include "cli/option_numbers.h"
#include "cli/summary.h"
#include "cli/timed_calls.h"
#include "common/elapsed.h"
#include "common/file_extension.h"
#include "common/host_failure.h"
#include "common/module_lookup.h"
#include "common/printable_text.h"
#include "curves/curve_bits.h"
#include "curves/curve_forms.h"
#include "curves/curves.h"
#include "io/array_files.h"
#include "io/band_pipeline.h"
#include "io/image_bands.h"
#include "io/image_format.h"
#include "io/output_file.h"
#include "io/read_ahead.h"
#include "kahost/error.h"
#include "kahost/loader.h"

namespace kahost {

namespace {

const std::string callFooter = std::string(
                                   "An ARG is an array file (.npy; images .png, .tif, .jpg, .exr, .webp, .pnm, "
                                   ".bmp,\ncamera raw), a curve file of one curve:\n") +
                               curveFilesHelp() + "or a curve:\n" + curveFormsHelp() + curveLengthHelp() +
                               "equalize reads the first input. Without -o a summary of output 0 is printed.\n"
                               "The alpha channel of a gray+alpha or RGBA image is copied through unchanged\n"
                               "unless --map-alpha; an image's metadata (ICC profile, EXIF, resolution) is\n"
                               "carried to an image output.\n"
                               "\n"
                               "Exit status: 0 success, 1 the module raised an error, 2 kahost failed\n"
                               "(a file, an argument, the output or the module could not be used).\n"
                               "\n"
                               "Examples:\n"
                               "  kahost call -o bright.png tonelut photo.png gamma:0.5\n"
                               "  kahost call --repeat 30 tonelut image.npy equalize:256\n";

// The image library's one-time load, reported apart because it is part of
// the first image's read (or write) and not of the file's own decoding.
std::string imageLibraryTiming()
{
    const double milliseconds = imageLibraryLoadMilliseconds();
    if (milliseconds <= 0)
        return "";
    char text[64];
    std::snprintf(text, sizeof text, ", image library %.1f ms", milliseconds);
    return text;
}

struct CallOptions {
    std::string nargout = "1";
    std::string repeat = "1";
    std::string quality = std::to_string(defaultJpegQuality);
    std::string page = "0";
    std::string bits;
    bool mapAlpha = false;
    std::string output;
    bool outputGiven = false;
    bool qualityGiven = false;
    bool timings = false;
    std::string module;
    std::vector<std::string> arguments;
};

// Whether `word` names one of call's own options (as `--name`,
// `--name=value`, `-x` or `-xvalue`), asked of the parser that declares them.
bool isOptionOfCall(const std::string& word, const CLI::App& app)
{
    if (word.size() < 2 || word[0] != '-')
        return false;
    const std::string name = word[1] == '-' ? word.substr(0, word.find('=')) : word.substr(0, 2);
    const CLI::Option* option = app.get_option_no_throw(name);
    return option != nullptr && option != app.get_help_ptr();
}

// MODULE is the first word that is not an option, and everything after
// it goes to the module as given. The words after a `--` given before
// MODULE reach the root parser instead, and are taken as they stand.
void takeModuleAndArguments(const std::vector<std::string>& words, const std::vector<std::string>& afterDashes,
                            const CLI::App& app, CallOptions& options)
{
    std::size_t k = 0;
    for (; k < words.size() && options.module.empty(); ++k) {
        if (words[k].size() > 1 && words[k][0] == '-')
            throw HostFailure(words[k], "unknown option");
        options.module = words[k];
    }
    std::vector<std::string> rest(words.begin() + std::ptrdiff_t(k), words.end());
    if (options.module.empty() && !afterDashes.empty()) {
        options.module = afterDashes.front();
        options.arguments.assign(afterDashes.begin() + 1, afterDashes.end());
        return;
    }
    if (options.module.empty())
        throw HostFailure("call", "no MODULE given");
    for (const std::string& word : rest) {
        if (isOptionOfCall(word, app))
            throw HostFailure(word, "options go before MODULE");
        options.arguments.push_back(word);
    }
}

void printModuleWarnings(const std::vector<Message>& warnings)
{
    for (const Message& warning : warnings)
        std::fprintf(stderr, "%s\n", printableText("warning: " + warning.identifier + ": " + warning.text).c_str());
}

// The curve ARG `argument` names, `first` being the first input (null
// before it is read): with --bits, a curve on the first input's low bits
// handed over at full range; otherwise a curve form or curve file. Null for
// an array or image file, which is read as an input of its own.
ArrayPtr curveArgument(const std::string& argument, const kaArray_tag* first, unsigned bits)
{
    if (bits != 0 && first != nullptr) {
        // Every argument after the image is a curve on its low bits.
        ArrayPtr curve = curveOnLowBits(argument, first, bits, readReferenceImage);
        if (curve == nullptr)
            curve = readArrayFile(argument);
        return fullRangeCurve(curve.get(), bits, kaGetClassID(first), argument);
    }
    return curveNamedBy(argument, first, 0, 0, readReferenceImage);
}

// What a call in bands needs to know of the command line.
struct BandedCall {
    const CallOptions& options;
    const std::string& modulePath;
    int page;
    unsigned bits;
    int quality;
    std::size_t bandBytes;
};

// Whether the call could go through the pipeline from what the command line
// alone says: the tonelut module asked for its one output once, into an
// image file, from an image file and curves that are not made from its
// pixels. Whether the formats serve bands is known once they are opened.
bool mayCallInBands(const CallOptions& options, int nargout, int repeat, const std::string& modulePath)
{
    if (nargout != 1 || repeat != 1 || !options.outputGiven || options.arguments.empty() ||
        !callableOnBands(modulePath))
        return false;
    const std::string& image = options.arguments.front();
    // An output written whole (PNM, OpenEXR, BMP) takes the whole call
    // before its input is opened.
    if (isCurveSpec(image) || !isImageExtension(extensionOf(image)) || !writtenInBands(extensionOf(options.output)))
        return false;
    for (std::size_t k = 1; k < options.arguments.size(); ++k)
        if (isMadeFromImage(options.arguments[k]))
            return false;
    return true;
}

// The call on the first image ARG's bands, read, mapped and written at once
// (band_pipeline.h): the same output, messages and exit status as one call
// on the whole image, holding bands, not images. Nothing when the files turn
// out not to go in bands (a format read or written whole, an output that
// cannot hold the image, a curve argument that fails): the whole call then
// runs, and says what it says.
std::optional<int> callInBands(const BandedCall& call)
{
    const CallOptions& options = call.options;
    const std::string& path = options.arguments.front();
    const auto start = Clock::now();
    checkWritableFromHeader(path, call.page, options.output);
    std::unique_ptr<BandReader> reader = openImageBands(path, extensionOf(path), imageMaxDecodedBytes, call.page);
    if (reader == nullptr)
        return std::nullopt;
    const BandedImage image = reader->image();
    // The file is decoded from here on while the curves, the output's codec
    // library and the module are made ready.
    reader = std::make_unique<ReadAhead>(std::move(reader), bandRowsOf(image, call.bandBytes));
    const std::size_t alpha = options.mapAlpha ? 0 : reader->details().alphaChannels;
    // The curves made as the whole call makes them, with the first input
    // of the image's class (all a curve not made from pixels reads of it).
    const ArrayPtr standIn = createArray(image.id, {1, 1});
    std::vector<ArrayPtr> curves;
    std::vector<std::string> inputFiles = {path};
    CurveWarnings curveWarnings;
    try {
        if (call.bits != 0)
            checkBitsFit(call.bits, image.id, path);
        for (std::size_t k = 1; k < options.arguments.size(); ++k) {
            const std::string& argument = options.arguments[k];
            if (const std::string file = fileReadBy(argument); !file.empty())
                inputFiles.push_back(file);
            if (ArrayPtr curve = curveArgument(argument, standIn.get(), call.bits)) {
                curves.push_back(std::move(curve));
            } else {
                ImageDetails details;
                curves.push_back(readArrayFile(argument, details, call.page));
            }
        }
        const ArrayPtr pixel = createArray(image.id, hostDimensions({1, 1, image.shape.channels}));
        checkArrayFits(pixel.get(), options.output);
    } catch (const HostFailure&) {
        return std::nullopt;
    }
    const OutputTarget target = checkWritable(nullptr, options.output, inputFiles);

    WriteOptions writeOptions;
    writeOptions.quality = call.quality;
    writeOptions.qualityGiven = options.qualityGiven;
    writeOptions.source = &reader->details();
    TemporaryFile temporary(target);
    std::unique_ptr<BandWriter> writer = createImageBands(image, temporary.descriptor(), temporary.path(), target.name,
                                                          extensionOf(target.name), writeOptions);
    if (writer == nullptr)
        return std::nullopt;
    printCurveWarnings(curveWarnings);
    const auto opened = Clock::now();
    const Module module = loadModuleNamed(call.modulePath);
    const auto loaded = Clock::now();

    std::vector<const kaArray_tag*> rest;
    for (const ArrayPtr& curve : curves)
        rest.push_back(curve.get());
    BandCalls calls(module, 1, image, {ChannelGroup{0, image.shape.channels - alpha, rest}}, options.module);
    BandTimings timings;
    bool mapped = false;
    try {
        mapped = runBandPipeline(*reader, *writer, calls.mapping(), call.bandBytes, &timings);
    } catch (const std::bad_alloc&) {
        throw HostFailure(path, "out of memory while mapping the file");
    }
    printModuleWarnings(calls.warnings());
    if (!mapped) {
        const Message& error = *calls.error();
        std::fprintf(stderr, "%s\n", printableText("error: " + error.identifier + ": " + error.text).c_str());
        return exitModuleError;
    }
    const auto written = Clock::now();
    temporary.commit();
    if (options.timings)
        std::fprintf(stderr,
                     "timings: read %.1f ms, load %.1f ms, call %.1f ms, write %.1f ms, flush %.1f ms%s; banded: "
                     "%zu %s, each stage summed over them\n",
                     millisecondsBetween(start, opened) + timings.readMilliseconds, millisecondsBetween(opened, loaded),
                     timings.mapMilliseconds, timings.writeMilliseconds, millisecondsBetween(written, Clock::now()),
                     imageLibraryTiming().c_str(), timings.bands, timings.bands == 1 ? "band" : "bands");
    return 0;
}

int runCall(CallOptions options, const std::vector<std::string>& words, const std::vector<std::string>& afterDashes,
            const CLI::App& app)
{
    takeModuleAndArguments(words, afterDashes, app, options);
    const int nargout = wholeNumber(options.nargout, "--nargout");
    // A caller asks for no outputs or some; a negative count is no request.
    if (nargout < 0)
        throw HostFailure("--nargout", "must be at least 0, not " + options.nargout);
    const int repeat = wholeNumber(options.repeat, "--repeat");
    if (repeat < 1)
        throw HostFailure("--repeat", "must be at least 1");
    const int quality = qualityNumber(options.quality);
    const int page = pageNumber(options.page);
    const unsigned bits = app.count("--bits") ? bitsNumber(options.bits) : 0;
    if (options.outputGiven && options.output.empty())
        throw HostFailure("-o", "the output name is empty");
    const std::string modulePath = resolveModule(options.module);
    if (mayCallInBands(options, nargout, repeat, modulePath))
        if (const std::optional<int> status =
                callInBands({options, modulePath, page, bits, quality, pipelineBandBytes}))
            return *status;

    const auto start = Clock::now();
    std::vector<ArrayPtr> owned;
    std::vector<std::string> inputFiles;
    ImageDetails image;  // of the first argument, when it is an image
    ArrayPtr colour;     // its colour planes, when its alpha is left alone
    const kaArray_tag* first = nullptr;
    CurveWarnings curveWarnings;
    for (const std::string& argument : options.arguments) {
        if (const std::string file = fileReadBy(argument); !file.empty())
            inputFiles.push_back(file);
        if (bits != 0 && first == nullptr && isCurveSpec(argument))
            throw HostFailure(argument, "--bits maps the first input's levels: give the image before its curve");
        if (ArrayPtr curve = curveArgument(argument, first, bits)) {
            owned.push_back(std::move(curve));
        } else {
            // An output that could not hold the first image is refused from
            // its header, before a large file is read to no purpose.
            if (owned.empty() && options.outputGiven)
                checkWritableFromHeader(argument, page, options.output);
            ImageDetails details;
            owned.push_back(readArrayFile(argument, details, page));
            if (owned.size() == 1) {
                image = details;
                if (image.alphaChannels > 0 && !options.mapAlpha)
                    colour = colourPlanes(owned.front().get(), image.alphaChannels);
            }
        }
        if (owned.size() == 1) {
            first = colour ? colour.get() : owned.front().get();
            if (bits != 0)
                checkBitsFit(bits, kaGetClassID(first), argument);
        }
    }
    printCurveWarnings(curveWarnings);
    OutputTarget target;
    if (options.outputGiven)
        target = checkWritable(nullptr, options.output, inputFiles);

    std::vector<const kaArray_tag*> inputs;
    for (const ArrayPtr& a : owned)
        inputs.push_back(a.get());
    if (colour)
        inputs.front() = colour.get();
    const auto read = Clock::now();
    const Module module = loadModuleNamed(modulePath);
    const auto loaded = Clock::now();
    TimedCalls calls;
    try {
        calls = callRepeatedly(module, nargout, inputs, repeat);
    } catch (const Error& error) {
        throw HostFailure(options.module, error.text());  // refused by the host before the module ran
    }

    printModuleWarnings(calls.first.warnings);
    if (calls.last.error) {
        if (calls.last.error->fromHost)
            throw HostFailure(options.module, calls.last.error->text);
        std::fprintf(stderr, "%s\n",
                     printableText("error: " + calls.last.error->identifier + ": " + calls.last.error->text).c_str());
        return exitModuleError;
    }
    if (repeat > 1)
        std::fprintf(stderr, "timing: %d calls, median %.3f ms%s, min %.3f ms\n", repeat, calls.median(),
                     calls.timings.sampled() ? " (from a uniform sample of the calls)" : "", calls.minimum());

    // The mapped colour planes back over the image's own, beside its alpha;
    // an output of another class or shape is written as it is.
    const bool overImage = colour && calls.last.output && copyOver(calls.last.output.get(), colour.get());
    const kaArray_tag* output = overImage ? owned.front().get() : calls.last.output.get();
    if (!options.outputGiven) {
        std::printf("%s\n", output ? summarize(output).c_str() : "no output");
        if (options.timings)
            std::fprintf(stderr, "timings: read %.1f ms, load %.1f ms, call %.1f ms%s\n",
                         millisecondsBetween(start, read), millisecondsBetween(read, loaded), calls.median(),
                         imageLibraryTiming().c_str());
        return 0;
    }
    if (output == nullptr)
        throw HostFailure(options.module, "the module returned no output to write");
    WriteOptions writeOptions;
    writeOptions.quality = quality;
    writeOptions.qualityGiven = options.qualityGiven;
    writeOptions.source = &image;
    WriteTimings written;
    writeArrayFile(output, target, writeOptions, &written);
    if (options.timings)
        std::fprintf(stderr, "timings: read %.1f ms, load %.1f ms, call %.1f ms, write %.1f ms, flush %.1f ms%s\n",
                     millisecondsBetween(start, read), millisecondsBetween(read, loaded), calls.median(),
                     written.writeMilliseconds, written.flushMilliseconds, imageLibraryTiming().c_str());
    return 0;
}

}  // namespace

Command addCallCommand(CLI::App& root)
{
    CLI::App* app = root.add_subcommand("call", "Call MODULE once, with one input array per ARG.");
    auto options = std::make_shared<CallOptions>();
    app->add_option("--nargout", options->nargout, "number of outputs asked of the module, passed as given (default 1)")
        ->type_name("N");
    app->add_option("--repeat", options->repeat, "make N calls and print their median and minimum time")
        ->type_name("N");
    app->add_option("-o,--output", options->output, "write output 0 to OUTPUT, in the format of its extension")
        ->type_name("OUTPUT");
    app->add_flag("--map-alpha", options->mapAlpha, "map an image's alpha channel too, not only its colours");
    app->add_option("--quality", options->quality,
                    "quality of a lossy output (JPEG, WebP), 1 to 100 (default: a JPEG input's own, else 95; WebP 100)")
        ->type_name("Q");
    app->add_option("--page", options->page,
                    "read page N of every image file ARG, counted from 0 (default 0): a page of a multi-page TIFF, "
                    "a part of a multi-part OpenEXR; .npy files ignore it")
        ->type_name("N");
    app->add_option("--bits", options->bits,
                    "the image's values use the low B bits (12 for 12-bit data in uint16): each curve ARG is defined "
                    "on 0 to 2^B-1 (2^B elements unless given), values above read its last element")
        ->type_name("B");
    app->add_flag("--timings", options->timings,
                  "print where the time went: reading, loading, calling and, with -o, writing and flushing the "
                  "output; with an image file, also the image library's one-time load (part of reading or writing)");
    // MODULE and its ARGs are taken as given: whatever follows MODULE goes
    // to the module, even if it looks like an option.
    app->prefix_command();
    app->footer(callFooter);
    return {app,
            "kahost call [--nargout N] [--repeat N] [--timings] [--map-alpha] [--quality Q] [--page N] [--bits B] [-o "
            "OUTPUT] [--] MODULE [ARG ...]",
            [&root, app, options] {
                options->outputGiven = app->count("--output") > 0;
                options->qualityGiven = app->count("--quality") > 0;
                return runCall(*options, app->remaining(), root.remaining(), *app);
            }};
}

}  // namespace kahost
