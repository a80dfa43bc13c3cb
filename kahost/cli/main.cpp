// kahost: the command-line host. Runs an extension module on arrays read
// from files or built from curve arguments, as the host itself would.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "array_files.h"
#include "curves.h"
#include "demo.h"
#include "elapsed.h"
#include "host_failure.h"
#include "kahost/error.h"
#include "kahost/loader.h"
#include "module_lookup.h"
#include "summary.h"
#include "timed_calls.h"

namespace {

using kahost::HostFailure;

constexpr int exitModuleError = 1;
constexpr int exitHostFailure = 2;

const char* const usage =
    "usage:\n"
    "  kahost call [--nargout N] [--repeat N] [--timings] [-o OUTPUT] MODULE [ARG ...]\n"
    "  kahost demo [DIR]\n"
    "  kahost --help\n";

const char* const help =
    "\n"
    "call   loads MODULE (a path, or a bare name looked up beside kahost and in\n"
    "       KAHOST_PATH) and calls it once with one input array per ARG.\n"
    "       An ARG is a file (.npy, .png, .tif, .tiff) or a curve:\n"
    "         gamma:G[:N]       element k = (k/(N-1))^G\n"
    "         linear:LO,HI[:N]  clamp((k/(N-1) - LO)/(HI - LO), 0, 1)\n"
    "         invert[:N]        1 - k/(N-1)\n"
    "         equalize[:N]      cumulative histogram of the first input\n"
    "       N defaults to 256. --nargout N is passed to the module as given\n"
    "       (default 1). -o OUTPUT writes output 0 by its extension; without it\n"
    "       a summary is printed. --repeat N makes N calls and prints timing.\n"
    "       --timings prints where the time went: reading, loading, calling\n"
    "       and, with -o, writing and flushing the output to the disk.\n"
    "demo   equalizes a built-in low-contrast image and writes input.png,\n"
    "       output.png and figure.png into DIR (default tonelut-demo).\n"
    "\n"
    "exit status: 0 success, 1 the module raised an error, 2 kahost failed\n"
    "(a file, an argument, the output or the module could not be used).\n"
    "\n"
    "example:\n"
    "  kahost call -o bright.png tonelut photo.png gamma:0.5\n"
    "  kahost call --repeat 30 tonelut image.npy equalize:256\n";

int parseInteger(const std::string& text, const char* option)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || value < -2147483647L - 1 || value > 2147483647L)
        throw HostFailure(option, "expected a whole number, not '" + text + "'");
    return int(value);
}

struct CallOptions {
    int nargout = 1;
    int repeat = 1;
    bool timings = false;
    std::string output;
    std::string module;
    std::vector<std::string> arguments;
};

CallOptions parseCall(int argc, char** argv)
{
    CallOptions options;
    int k = 2;
    const auto valueOf = [&](const std::string& option) -> std::string {
        if (k + 1 >= argc)
            throw HostFailure(option, "needs a value");
        return argv[++k];
    };
    for (; k < argc; ++k) {
        const std::string word = argv[k];
        if (word == "--nargout")
            options.nargout = parseInteger(valueOf(word), "--nargout");
        else if (word.rfind("--nargout=", 0) == 0)
            options.nargout = parseInteger(word.substr(10), "--nargout");
        else if (word == "--repeat")
            options.repeat = parseInteger(valueOf(word), "--repeat");
        else if (word.rfind("--repeat=", 0) == 0)
            options.repeat = parseInteger(word.substr(9), "--repeat");
        else if (word == "--timings")
            options.timings = true;
        else if (word == "-o" || word == "--output")
            options.output = valueOf(word);
        else if (word == "--")
            continue;
        else if (word.size() > 1 && word[0] == '-' && options.module.empty())
            throw HostFailure(word, "unknown option");
        else
            break;
    }
    if (k >= argc)
        throw HostFailure("call", "no MODULE given");
    if (options.repeat < 1)
        throw HostFailure("--repeat", "must be at least 1");
    options.module = argv[k++];
    for (; k < argc; ++k) {
        const std::string word = argv[k];
        if (word == "-o" || word == "--output" || word == "--timings" || word.rfind("--nargout", 0) == 0 ||
            word.rfind("--repeat", 0) == 0)
            throw HostFailure(word, "options go before MODULE");
        options.arguments.push_back(word);
    }
    return options;
}

kahost::Module loadModule(const std::string& path)
{
    try {
        return kahost::Module::load(path);
    } catch (const kahost::Error& error) {
        throw HostFailure(path, error.text());
    }
}

int runCall(int argc, char** argv)
{
    const CallOptions options = parseCall(argc, argv);
    const std::string modulePath = kahost::resolveModule(options.module);

    const auto start = kahost::Clock::now();
    std::vector<kahost::ArrayPtr> owned;
    std::vector<std::string> inputFiles;
    for (const std::string& argument : options.arguments) {
        if (kahost::isCurveSpec(argument)) {
            owned.push_back(kahost::makeCurve(argument, owned.empty() ? nullptr : owned.front().get()));
            continue;
        }
        owned.push_back(kahost::readArrayFile(argument));
        inputFiles.push_back(argument);
    }
    if (!options.output.empty())
        kahost::checkWritable(nullptr, options.output, inputFiles);

    std::vector<const kaArray_tag*> inputs;
    for (const kahost::ArrayPtr& a : owned)
        inputs.push_back(a.get());
    const auto read = kahost::Clock::now();
    const kahost::Module module = loadModule(modulePath);
    const auto loaded = kahost::Clock::now();
    kahost::TimedCalls calls;
    try {
        calls = kahost::callRepeatedly(module, options.nargout, inputs, options.repeat);
    } catch (const kahost::Error& error) {
        throw HostFailure(options.module, error.text());  // refused by the host before the module ran
    }

    for (const kahost::Message& warning : calls.first.warnings)
        std::fprintf(stderr, "warning: %s: %s\n", warning.identifier.c_str(), warning.text.c_str());
    if (calls.last.error) {
        if (calls.last.error->identifier == "kahost:array:outOfMemory")  // the host's failure, not the module's
            throw HostFailure(options.module, calls.last.error->text);
        std::fprintf(stderr, "error: %s: %s\n", calls.last.error->identifier.c_str(), calls.last.error->text.c_str());
        return exitModuleError;
    }
    if (options.repeat > 1)
        std::fprintf(stderr, "timing: %d calls, median %.3f ms%s, min %.3f ms\n", options.repeat, calls.median(),
                     calls.timings.sampled() ? " (from a uniform sample of the calls)" : "", calls.minimum());

    const kaArray_tag* output = calls.last.output.get();
    if (options.output.empty()) {
        std::printf("%s\n", output ? kahost::summarize(output).c_str() : "no output");
        if (options.timings)
            std::fprintf(stderr, "timings: read %.1f ms, load %.1f ms, call %.1f ms\n", kahost::millisecondsBetween(start, read),
                         kahost::millisecondsBetween(read, loaded), calls.median());
        return 0;
    }
    if (output == nullptr)
        throw HostFailure(options.module, "the module returned no output to write");
    kahost::WriteTimings written;
    kahost::writeArrayFile(output, options.output, inputFiles, &written);
    if (options.timings)
        std::fprintf(stderr, "timings: read %.1f ms, load %.1f ms, call %.1f ms, write %.1f ms, flush %.1f ms\n",
                     kahost::millisecondsBetween(start, read), kahost::millisecondsBetween(read, loaded), calls.median(),
                     written.writeMilliseconds, written.flushMilliseconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        const std::string verb = argc > 1 ? argv[1] : "";
        if (verb == "--help" || verb == "-h" || verb == "help") {
            std::printf("%s%s", usage, help);
            return 0;
        }
        if (verb == "call")
            return runCall(argc, argv);
        if (verb == "demo") {
            if (argc > 3)
                throw HostFailure("demo", "takes at most one folder");
            return kahost::runDemo(argc == 3 ? argv[2] : "tonelut-demo");
        }
        std::fprintf(stderr, "%s", usage);
        if (!verb.empty())
            std::fprintf(stderr, "kahost: %s: unknown command\n", verb.c_str());
        return exitHostFailure;
    } catch (const HostFailure& failure) {
        std::fprintf(stderr, "kahost: %s: %s\n", failure.subject().c_str(), failure.reason());
    } catch (const kahost::Error& error) {
        std::fprintf(stderr, "kahost: %s: %s\n", error.identifier().c_str(), error.text());
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "kahost: out of memory\n");
    } catch (const std::exception& error) {
        // Anything else a module or its libraries let through.
        std::fprintf(stderr, "kahost: unexpected failure: %s\n", error.what());
    }
    return exitHostFailure;
}
