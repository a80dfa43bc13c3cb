// kahost map as a photographer runs it: folders of mixed files, a curve
// per channel, alpha kept, per-file failures and their exit status,
// interruption, and the progress line on a terminal only.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "curves/curves.h"
#include "io/array_files.h"
#include "kahost/array.h"
#include "support/module_fixture.h"
#include "support/npy_bytes.h"
#include "support/reference.h"
#include "support/run_kahost.h"
#include "support/temp_folder.h"

extern char** environ;

namespace {

using testing_support::kahost;
using testing_support::KahostRun;
using testing_support::quoted;
using testing_support::readWhole;
using testing_support::substitute;
using testing_support::TempFolder;

// A uint8 or uint16 image of the given dimensions, values spread over the
// whole range.
kahost::ArrayPtr randomImage(kaClassID id, const std::vector<std::size_t>& dims, unsigned seed)
{
    kahost::ArrayPtr image = kahost::createArray(id, dims);
    std::mt19937 random(seed);
    for (std::size_t k = 0; k < kaGetNumberOfElements(image.get()); ++k) {
        if (id == kaUINT8_CLASS)
            kahost::dataOf<unsigned char>(image.get())[k] = static_cast<unsigned char>(random());
        else
            kahost::dataOf<unsigned short>(image.get())[k] = static_cast<unsigned short>(random());
    }
    return image;
}

std::string writeImage(const TempFolder& folder, const std::string& name, const kahost::ArrayPtr& image)
{
    const std::string path = folder.file(name);
    kahost::writeArrayFile(image.get(), path, {});
    return path;
}

template <typename T>
std::vector<T> planeOf(const kaArray_tag* image, std::size_t channel)
{
    const std::vector<std::size_t> dims = kahost::dimensionsOf(image);
    const std::size_t plane = dims[0] * dims[1];
    const T* data = kahost::dataOf<T>(image) + channel * plane;
    return std::vector<T>(data, data + plane);
}

// Every element of `channel` of `input` through `curve` (values at k/(N-1)),
// N being the length a curve given without one has for images of class T.
template <typename T>
std::vector<T> expectedPlane(const kaArray_tag* input, std::size_t channel, const std::function<double(double)>& curve)
{
    const std::uint64_t m = std::numeric_limits<T>::max();
    std::vector<double> lut(sizeof(T) == 1 ? 256 : 65536);
    for (std::size_t k = 0; k < lut.size(); ++k)
        lut[k] = curve(double(k) / double(lut.size() - 1));
    std::vector<T> out;
    for (T p : planeOf<T>(input, channel))
        out.push_back(T(reference::integerResult(p, m, lut)));
    return out;
}

double invert(double x) { return 1 - x; }

std::vector<std::string> entriesOf(const std::string& folder)
{
    std::vector<std::string> names;
    if (std::filesystem::is_directory(folder))
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(MapCommand, MixedFolderThroughDir)
{
    TempFolder folder;
    std::filesystem::create_directory(folder.file("in"));
    const kahost::ArrayPtr gray = randomImage(kaUINT8_CLASS, {5, 7}, 1);
    const kahost::ArrayPtr rgb = randomImage(kaUINT8_CLASS, {5, 7, 3}, 2);
    const kahost::ArrayPtr rgba = randomImage(kaUINT8_CLASS, {5, 7, 4}, 3);
    const kahost::ArrayPtr deep = randomImage(kaUINT16_CLASS, {5, 7}, 4);
    const std::vector<std::string> inputs = {
        writeImage(folder, "in/gray.png", gray),
        writeImage(folder, "in/rgb.png", rgb),
        writeImage(folder, "in/rgba.png", rgba),
        writeImage(folder, "in/deep.tif", deep),
        folder.write("in/corrupt.png", "\x89PNG\r\n\x1a\n but not really"),
        folder.write("in/int16.npy",
                     testing_support::npyFile("<i2", true, "(1, 2)", testing_support::bytesOf<short>({1, 2})))};
    std::string arguments = "map -j 3 -c invert -d " + quoted(folder.file("out"));
    for (const std::string& input : inputs)
        arguments += " " + quoted(input);

    const KahostRun run = kahost(folder, arguments);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("kahost: " + inputs[4] + ": "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("error: " + inputs[5] + ": pixkit:tonelut:unsupportedInputClass: "), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("mapped 4 of 6 files, 2 failed"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(entriesOf(folder.file("out")), (std::vector<std::string>{"deep.tif", "gray.png", "rgb.png", "rgba.png"}));

    const kahost::ArrayPtr grayOut = kahost::readArrayFile(folder.file("out/gray.png"));
    EXPECT_EQ(planeOf<unsigned char>(grayOut.get(), 0), expectedPlane<unsigned char>(gray.get(), 0, invert));
    const kahost::ArrayPtr deepOut = kahost::readArrayFile(folder.file("out/deep.tif"));
    EXPECT_EQ(planeOf<unsigned short>(deepOut.get(), 0), expectedPlane<unsigned short>(deep.get(), 0, invert));
    const kahost::ArrayPtr rgbOut = kahost::readArrayFile(folder.file("out/rgb.png"));
    const kahost::ArrayPtr rgbaOut = kahost::readArrayFile(folder.file("out/rgba.png"));
    for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(planeOf<unsigned char>(rgbOut.get(), c), expectedPlane<unsigned char>(rgb.get(), c, invert)) << c;
        EXPECT_EQ(planeOf<unsigned char>(rgbaOut.get(), c), expectedPlane<unsigned char>(rgba.get(), c, invert)) << c;
    }
    EXPECT_EQ(planeOf<unsigned char>(rgbaOut.get(), 3), planeOf<unsigned char>(rgba.get(), 3)) << "alpha changed";
}

TEST(MapCommand, OnlyModuleErrorsExitOne)
{
    TempFolder folder;
    const std::string refused = folder.write(
        "int16.npy", testing_support::npyFile("<i2", true, "(1, 2)", testing_support::bytesOf<short>({1, 2})));
    const std::string good = writeImage(folder, "good.png", randomImage(kaUINT8_CLASS, {2, 2}, 5));
    const KahostRun run =
        kahost(folder, "map -c gamma:2 -d " + quoted(folder.file("out")) + " " + quoted(refused) + " " + quoted(good));
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(entriesOf(folder.file("out")), (std::vector<std::string>{"good.png"}));
}

// A name found in a folder reaches the terminal escaped, in every line
// that carries it.
TEST(MapCommand, NamesFoundInAFolderArePrintedEscaped)
{
    TempFolder folder;
    std::filesystem::create_directory(folder.file("in"));
    folder.write("in/\x1b]0;title\x07.npy",
                 testing_support::npyFile("<i2", true, "(1, 2)", testing_support::bytesOf<short>({1, 2})));
    const KahostRun run =
        kahost(folder, "map -c invert -d " + quoted(folder.file("out")) + " " + quoted(folder.file("in")));
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("\\x1b]0;title\\x07.npy: pixkit:tonelut:unsupportedInputClass"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
}

TEST(MapCommand, CurveCountIsCheckedPerFile)
{
    TempFolder folder;
    const std::string gray = writeImage(folder, "gray.png", randomImage(kaUINT8_CLASS, {2, 2}, 14));
    const std::string rgb = writeImage(folder, "rgb.png", randomImage(kaUINT8_CLASS, {2, 2, 3}, 15));
    const KahostRun run = kahost(folder, "map -c invert -c invert -c gamma:2 -d " + quoted(folder.file("out")) + " " +
                                             quoted(gray) + " " + quoted(rgb));
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.err.rfind("kahost: " + gray + ": 3 curves given for 1 colour channel: ", 0), 0u) << run.err;
    EXPECT_EQ(entriesOf(folder.file("out")), (std::vector<std::string>{"rgb.png"}));
}

TEST(MapCommand, CurvePerChannelAgainstReference)
{
    TempFolder folder;
    const kahost::ArrayPtr rgb = randomImage(kaUINT8_CLASS, {6, 9, 3}, 6);
    const kahost::ArrayPtr rgba = randomImage(kaUINT8_CLASS, {6, 9, 4}, 7);
    const std::string rgbIn = writeImage(folder, "rgb.png", rgb), rgbaIn = writeImage(folder, "rgba.png", rgba);
    const std::function<double(double)> curves[] = {invert, [](double x) { return x * x; },
                                                    [](double x) { return std::clamp((x - 0.2) / 0.6, 0.0, 1.0); },
                                                    [](double x) { return std::sqrt(x); }};
    const std::string three = "-c invert -c gamma:2 -c linear:0.2,0.8 ";

    ASSERT_EQ(kahost(folder, "map " + three + "-o " + quoted(folder.file("a.png")) + " " + quoted(rgbIn)).status, 0);
    ASSERT_EQ(
        kahost(folder, "map " + three + "--suffix -s -d " + quoted(folder.file("out")) + " " + quoted(rgbaIn)).status,
        0);
    const KahostRun alpha = kahost(folder, "map --map-alpha " + three + "-c gamma:0.5 --format npy -d " +
                                               quoted(folder.file("all")) + " " + quoted(rgbaIn));
    ASSERT_EQ(alpha.status, 0) << alpha.err;

    const kahost::ArrayPtr a = kahost::readArrayFile(folder.file("a.png"));
    const kahost::ArrayPtr s = kahost::readArrayFile(folder.file("out/rgba-s.png"));
    const kahost::ArrayPtr all = kahost::readArrayFile(folder.file("all/rgba.npy"));
    for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(planeOf<unsigned char>(a.get(), c), expectedPlane<unsigned char>(rgb.get(), c, curves[c])) << c;
        EXPECT_EQ(planeOf<unsigned char>(s.get(), c), expectedPlane<unsigned char>(rgba.get(), c, curves[c])) << c;
    }
    EXPECT_EQ(planeOf<unsigned char>(s.get(), 3), planeOf<unsigned char>(rgba.get(), 3));
    for (std::size_t c = 0; c < 4; ++c)
        EXPECT_EQ(planeOf<unsigned char>(all.get(), c), expectedPlane<unsigned char>(rgba.get(), c, curves[c])) << c;
}

TEST(MapCommand, EqualizeIsMadePerChannel)
{
    TempFolder folder;
    // Three 2 x 2 planes with different histograms; .npy has no alpha.
    const std::string input = folder.write("rgb.npy", testing_support::npyFile("|u1", true, "(2, 2, 3)",
                                                                               std::string("\x00\x00\x00\xff"
                                                                                           "\x00\xff\xff\xff"
                                                                                           "\x07\x07\x07\x07",
                                                                                           12)));
    const KahostRun run = kahost(folder, "map -c equalize -o " + quoted(folder.file("out.npy")) + " " + quoted(input));
    ASSERT_EQ(run.status, 0) << run.err;
    const kahost::ArrayPtr out = kahost::readArrayFile(folder.file("out.npy"));
    EXPECT_EQ(testing_support::contentsOf<unsigned char>(out.get()),
              (std::vector<unsigned char>{191, 191, 191, 255, 64, 255, 255, 255, 255, 255, 255, 255}));
}

TEST(MapCommand, DoubleDashEndsOptions)
{
    TempFolder folder;
    writeImage(folder, "-dash.png", randomImage(kaUINT8_CLASS, {2, 3}, 8));
    const KahostRun run = kahost(folder, "map -c invert -d out -- -dash.png", "cd " + quoted(folder.file("")) + " &&");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::filesystem::exists(folder.file("out/-dash.png")));
}

struct RefusalCase {
    const char* name;
    std::string arguments;  // IMAGE, OUT and DIR are replaced
    const char* message;    // start of standard error
};

const RefusalCase refusalCases[] = {
    {"emptyOutput", "map -c invert -o '' IMAGE", "kahost: -o: the output name is empty"},
    {"emptyFolder", "map -c invert -d '' IMAGE", "kahost: -d: the folder name is empty"},
    {"noDestination", "map -c invert IMAGE", "kahost: map: give -o "},
    {"outputForMany", "map -c invert -o OUT/x.png IMAGE DIR/other.png", "kahost: -o: takes a single INPUT"},
    {"outputAndFolder", "map -c invert -o OUT/x.png -d OUT IMAGE", "kahost: map: "},
    {"noCurve", "map -d OUT IMAGE", "kahost: map: "},
    {"noInput", "map -c invert -d OUT", "kahost: map: "},
    {"curveCountBeforeReading", "map -c invert -c invert -d OUT DIR/none.png", "kahost: --curve: 2 curves given"},
    {"badCurveBeforeReading", "map -c gamma:-1 -d OUT DIR/none.png", "kahost: gamma:-1: the gamma must be above 0"},
    {"badTextCurve", "map -c DIR/bad.txt -d OUT IMAGE",
     "kahost: DIR/bad.txt: line 1, column 5: value 2 must be a finite number, not 'nan'"},
    {"badQuality", "map -c invert --quality 101 -d OUT IMAGE", "kahost: --quality: must be from 1 to 100"},
    {"badJobs", "map -c invert -j 0 -d OUT IMAGE", "kahost: -j: must be at least 1"},
    {"badFormat", "map -c invert --format xyz -d OUT IMAGE", "kahost: --format: unknown format 'xyz'"},
    {"sameOutputTwice", "map -c invert -d OUT IMAGE IMAGE", "kahost: IMAGE: would be written to OUT/image.png"},
    {"overTheInput", "map -c invert -d DIR IMAGE", "kahost: IMAGE: refusing to overwrite the input file"},
    {"overTheCurveFile", "map -c DIR/curve.npy -o DIR/curve.npy DIR/none.png",
     "kahost: DIR/curve.npy: refusing to overwrite the curve file DIR/curve.npy"},
    {"overTheCurveFileThroughALink", "map -c invert -c DIR/curve.npy -c invert -o DIR/link.npy IMAGE",
     "kahost: DIR/link.npy: refusing to overwrite the curve file DIR/curve.npy"},
    {"overTheCurveFileInAFolder", "map -c curve.npy --format npy -d . curve.png",
     "kahost: ./curve.npy: refusing to overwrite the curve file curve.npy"},
    {"missingInput", "map -c invert -d OUT DIR/none.png", "kahost: DIR/none.png: No such file"},
    {"folderIsAFile", "map -c invert -d IMAGE DIR/other.png", "kahost: IMAGE: not a folder"},
};

class MapRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(MapRefusal, StatusMessageAndNothingWritten)
{
    const RefusalCase& c = GetParam();
    TempFolder folder;
    const std::string image = writeImage(folder, "image.png", randomImage(kaUINT8_CLASS, {3, 3}, 9));
    const std::string before = readWhole(image);
    writeImage(folder, "other.png", randomImage(kaUINT8_CLASS, {3, 3}, 10));
    folder.write("bad.txt", "0.5 nan");
    const std::string curve = writeImage(folder, "curve.npy", kahost::makeCurve("gamma:2:16", nullptr));
    const std::string curveBefore = readWhole(curve);
    std::filesystem::create_symlink("curve.npy", folder.file("link.npy"));
    const std::string dir = folder.file("").substr(0, folder.file("").size() - 1);
    const std::string out = folder.file("out");
    const auto fill = [&](std::string text) {
        for (const auto& [key, value] :
             {std::pair<std::string, std::string>{"IMAGE", image}, {"OUT", out}, {"DIR", dir}})
            text = substitute(text, key, value);
        return text;
    };

    const KahostRun run = kahost(folder, fill(c.arguments), "cd " + quoted(dir) + " &&");
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.err.rfind(fill(c.message), 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(readWhole(image), before);
    EXPECT_EQ(readWhole(curve), curveBefore);
    EXPECT_EQ(entriesOf(out), std::vector<std::string>{});
    for (const std::string& name : entriesOf(dir))
        EXPECT_NE(name.find(".tmp-"), 0u) << "temporary file left: " << name;
}

INSTANTIATE_TEST_SUITE_P(Cases, MapRefusal, testing::ValuesIn(refusalCases),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(MapCommand, ModuleThrowingAnythingIsAFailure)
{
    TempFolder folder;
    const std::string image = writeImage(folder, "image.png", randomImage(kaUINT8_CLASS, {2, 2}, 11));
    const KahostRun map = kahost(folder, "map --module " + quoted(THROWING_MODULE_PATH) + " -c invert -d " +
                                             quoted(folder.file("out")) + " " + quoted(image));
    EXPECT_EQ(map.status, 2) << map.err;
    EXPECT_EQ(map.err.rfind("kahost: " + image + ": unexpected failure", 0), 0u) << map.err;
    EXPECT_EQ(entriesOf(folder.file("out")), std::vector<std::string>{});
    const KahostRun call = kahost(folder, "call " + quoted(THROWING_MODULE_PATH) + " " + quoted(image) + " invert");
    EXPECT_EQ(call.status, 2) << call.err;
    EXPECT_EQ(call.err.rfind("kahost: unexpected failure", 0), 0u) << call.err;
}

// The kahost binary and `arguments`, as exec takes them.
struct KahostCommand {
    explicit KahostCommand(const std::vector<std::string>& arguments) : words{KAHOST_BINARY}
    {
        words.insert(words.end(), arguments.begin(), arguments.end());
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
    }
    std::vector<std::string> words;
    std::vector<char*> argv;
};

// Starts kahost with `arguments`, its output streams in files of `folder`.
pid_t startKahost(const TempFolder& folder, const std::vector<std::string>& arguments)
{
    KahostCommand command(arguments);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, folder.file("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, folder.file("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // Signals as a terminal's foreground job gets them, even when the tests
    // run in the background.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    EXPECT_EQ(posix_spawn(&child, command.argv[0], &actions, &attributes, command.argv.data(), environ), 0);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

TEST(MapCommand, InterruptedRunLeavesOnlyWholeOutputs)
{
    TempFolder folder;
    std::filesystem::create_directory(folder.file("in"));
    const kahost::ArrayPtr image = randomImage(kaUINT8_CLASS, {1000, 1000}, 12);
    std::vector<std::string> inputs;
    for (int k = 0; k < 60; ++k)
        inputs.push_back(writeImage(folder, "in/" + std::to_string(k) + ".npy", image));
    const std::vector<unsigned char> expected = expectedPlane<unsigned char>(image.get(), 0, invert);

    for (const int signal : {SIGINT, SIGTERM}) {
        const std::string out = folder.file("out" + std::to_string(signal));
        std::vector<std::string> arguments = {"map", "-j", "1", "-c", "invert", "-d", out};
        arguments.insert(arguments.end(), inputs.begin(), inputs.end());
        const pid_t child = startKahost(folder, arguments);
        ASSERT_GT(child, 0);
        // Interrupt once the first output is in place, as a user who has seen it.
        int status = 0;
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (!entriesOf(out).empty()) {
                kill(child, signal);
                ASSERT_EQ(waitpid(child, &status, 0), child);
                break;
            }
            std::this_thread::yield();
        }
        EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == signal) ||
                    (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << signal << ": " << status;
        for (const std::string& name : entriesOf(out)) {
            ASSERT_NE(name.find(".tmp-"), 0u) << "temporary file left: " << name;
            const kahost::ArrayPtr written = kahost::readArrayFile(out + "/" + name);
            EXPECT_EQ(planeOf<unsigned char>(written.get(), 0), expected) << name;
        }
    }
}

// Runs kahost on a pseudo-terminal and returns all it printed there.
std::string onTerminal(const std::vector<std::string>& arguments)
{
    KahostCommand command(arguments);
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child == 0) {
        execv(command.argv[0], command.argv.data());
        _exit(127);
    }
    std::string seen;
    char buffer[4096];
    for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0)
            seen.append(buffer, std::size_t(n));
    close(terminal);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    return seen;
}

TEST(MapCommand, ProgressLineOnlyOnATerminal)
{
    TempFolder folder;
    std::vector<std::string> arguments = {"map", "-j", "1", "-c", "invert", "-d", folder.file("out")};
    for (int k = 0; k < 3; ++k)
        arguments.push_back(writeImage(folder, std::to_string(k) + ".png", randomImage(kaUINT8_CLASS, {4, 4}, 13)));

    const std::string terminal = onTerminal(arguments);
    EXPECT_NE(terminal.find("\r\033[K0/3 files"), std::string::npos) << terminal;
    EXPECT_NE(terminal.find("\r\033[K3/3 files, "), std::string::npos) << terminal;
    EXPECT_NE(terminal.find(" images/s, 0:00 left"), std::string::npos) << terminal;
    EXPECT_NE(terminal.find("\r\033[Kmapped 3 of 3 files, 0 failed, in "), std::string::npos) << terminal;

    std::string plain;
    for (std::size_t k = 0; k < arguments.size(); ++k)
        plain += " " + testing_support::quoted(arguments[k]);
    const KahostRun run = kahost(folder, plain);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err.rfind("mapped 3 of 3 files, 0 failed, in ", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

TEST(MapCommand, GeneratedHelp)
{
    TempFolder folder;
    for (const char* arguments : {"map --help", "help map"}) {
        const KahostRun run = kahost(folder, arguments);
        EXPECT_EQ(run.status, 0) << arguments;
        EXPECT_NE(run.out.find("usage: kahost map -c CURVE [-c CURVE ...]"), std::string::npos) << run.out;
        for (const char* form :
             {"points:X,Y/X,Y/...[:N]", "levels:BLACK,WHITE[,GAMMA][:N]", "--map-alpha", "--suffix S"})
            EXPECT_NE(run.out.find(form), std::string::npos) << arguments << ": " << form;
    }
    const KahostRun all = kahost(folder, "--help");
    EXPECT_NE(all.out.find("  kahost map -c CURVE"), std::string::npos) << all.out;
}

}  // namespace
