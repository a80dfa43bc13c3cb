// kahost as a user runs it: exit statuses, messages, and the rule that a
// failed call writes nothing and changes nothing.

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "io/npy_format.h"
#include "kahost/array.h"
#include "support/npy_bytes.h"
#include "support/npy_in_memory.h"
#include "support/run_kahost.h"
#include "support/spawn_kahost.h"
#include "support/temp_folder.h"
#include "support/temporary_files.h"

namespace {

using testing_support::kahost;
using testing_support::KahostRun;
using testing_support::quoted;
using testing_support::readWhole;
using testing_support::substitute;
using testing_support::TempFolder;

// Runs the kahost program on files in a fresh TempFolder and judges it by exit status, printed
// text and what is left in the folder. Most tests build one command string with quoted paths; the
// tables hold placeholder words that substitute() turns into real paths before the run. Status 0
// is success, 1 an error raised by the module, 2 a run that kahost itself gives up. The
// address-space tests spawn the program from an argument list instead, with limits for the child.
// The image written here, with pixels 0, 64, 128 and 255, is the usual input.
std::string imageNpy(const TempFolder& folder)
{
    return folder.write("image.npy",
                        testing_support::npyFile("|u1", true, "(2, 2)", std::string("\x00\x40\x80\xff", 4)));
}

TEST(CommandLine, SummaryWithoutOutput)
{
    TempFolder folder;
    const KahostRun run = kahost(folder, "call tonelut " + quoted(imageNpy(folder)) + " invert");
    EXPECT_EQ(run.status, 0) << run.err;
    // Inverting 0, 64, 128, 255 still spans 0 to 255. Without -o this one line is all the output
    // there is.
    EXPECT_EQ(run.out, "uint8 2x2, min 0, max 255\n");
    EXPECT_EQ(run.err, "");
}

TEST(CommandLine, NargoutIsPassedAsGiven)
{
    TempFolder folder;
    const std::string image = imageNpy(folder);
    for (const char* nargout : {"0", "--nargout=1"}) {
        // An entry that starts with two dashes is already a whole option; a bare number gets the
        // option's name before it. So the loop covers both spellings, --nargout 0 and --nargout=1,
        // and asking for no output still yields the summary.
        const std::string option =
            nargout[0] == '-' && nargout[1] == '-' ? nargout : std::string("--nargout ") + nargout;
        const KahostRun run = kahost(folder, "call " + option + " tonelut " + quoted(image) + " invert");
        EXPECT_EQ(run.status, 0) << nargout << ": " << run.err;
        EXPECT_EQ(run.out, "uint8 2x2, min 0, max 255\n");
    }
}

// Refusals that say what is wrong with what was given: a curve made from
// an image takes a real uint8, uint16, double or single one, and says which
// argument is not; numbers that differ are printed so that they differ.
struct MessageCase {
    const char* arguments;  // DIR is the test's folder
    const char* message;    // part of standard error, DIR replaced
};

// The complex file appears both as the image and as match's reference, because the message has to
// say which of the two was refused. The same refusals are asked of call, curve and map.
const MessageCase messageCases[] = {
    {"curve -o DIR/plot.png --image DIR/i32.npy gamma:2",
     "kahost: DIR/i32.npy: a plot's histogram needs a real uint8, uint16, double or single image, not int32"},
    {"curve DIR/close.cube", "the domain's minimum must be below its maximum, not 0.5 to 0.49999999999999994"},
    {"call tonelut DIR/gray.npy match:DIR/complex.npy",
     "kahost: match:DIR/complex.npy: match needs a real uint8, uint16, double or single reference, not a complex one"},
    {"call tonelut DIR/complex.npy match:DIR/gray.npy",
     "match needs a real uint8, uint16, double or single image, not a complex one"},
    {"call tonelut DIR/complex.npy stretch:1%,99%",
     "stretch needs a real uint8, uint16, double or single image, not a complex one"},
    {"call tonelut DIR/complex.npy equalize",
     "equalize needs a real uint8, uint16, double or single image, not a complex one"},
    {"curve --image DIR/complex.npy equalize",
     "equalize needs a real uint8, uint16, double or single image, not a complex one"},
    {"curve --image DIR/complex.npy stretch:1%,99%",
     "stretch needs a real uint8, uint16, double or single image, not a complex one"},
    {"map -c match:DIR/complex.npy -o DIR/out.npy DIR/gray.npy",
     "match needs a real uint8, uint16, double or single reference, not a complex one"},
    {"map -c stretch:1%,99% -o DIR/out.npy DIR/complex.npy",
     "stretch needs a real uint8, uint16, double or single image, not a complex one"},
    {"call tonelut DIR/gray.npy match:DIR/i32.npy",
     "match needs a real uint8, uint16, double or single reference, not int32"},
};

TEST(CommandLine, RefusalsNameWhatIsWrong)
{
    TempFolder folder;
    // The explicit length is needed: the first pixel is a zero byte, at which a plain C string
    // would end.
    folder.write("gray.npy", testing_support::npyFile("|u1", false, "(2, 2)", std::string("\x00\x40\x80\xff", 4)));
    folder.write("i32.npy",
                 testing_support::npyFile("<i4", false, "(2,)", testing_support::bytesOf<std::int32_t>({1, 2})));
    // Two complex numbers from four doubles, 0.2+0.5i and 0.7+0i. The class alone decides the
    // refusal.
    folder.write("complex.npy",
                 testing_support::npyFile("<c16", false, "(2,)", testing_support::bytesOf<double>({0.2, 0.5, 0.7, 0})));
    // The second number is the double next below 0.5. Printed with six digits the message would
    // read 0.5 to 0.5, so the expected text needs all 17.
    folder.write("close.cube", "LUT_1D_INPUT_RANGE 0.5 0.49999999999999994\nLUT_1D_SIZE 2\n0 0 0\n1 1 1\n");
    // Drops the last character of the folder's path, the separator, since the tables write their
    // own slash after DIR. The expected messages are compared as text, so a doubled slash would
    // matter.
    const std::string dir = folder.file("").substr(0, folder.file("").size() - 1);
    for (const MessageCase& c : messageCases) {
        const KahostRun run = kahost(folder, substitute(c.arguments, "DIR", dir));
        EXPECT_EQ(run.status, 2) << c.arguments << ": " << run.err;
        // Searched for anywhere in the text, not just at its start, because several expected
        // messages leave out the prefix that names the program and the argument.
        EXPECT_NE(run.err.find(substitute(c.message, "DIR", dir)), std::string::npos) << c.arguments << ": " << run.err;
        // These are the two outputs the cases ask for; a refused command must not have created
        // either.
        EXPECT_FALSE(std::filesystem::exists(folder.file("out.npy"))) << c.arguments;
        EXPECT_FALSE(std::filesystem::exists(folder.file("plot.png"))) << c.arguments;
    }
}

// Every line that carries a name from outside goes out escaped, so that a
// file's name cannot drive the terminal. NAME stands for a name holding an
// escape sequence, DIR for the test's folder.
struct EscapedCase {
    const char* arguments;
    int status;
    const char* shown;  // part of what is printed, NAME escaped
};

// The first three rows succeed and carry the name in ordinary output, the last two fail and carry
// it in an error message, so both ways of printing are covered.
const EscapedCase escapedCases[] = {
    {"curve DIR/NAME.csv", 0, ": 2 elements, min 0, max 1"},
    {"curve --image DIR/image.npy DIR/NAME.csv", 0, ": 2 elements, min 0, max 1"},
    {"demo DIR/NAME", 0, "/input.png  (uint8"},
    {"NAME", 2, ": unknown command"},
    {"version NAME", 2, "kahost: version: "},
};

TEST(CommandLine, NamesFromOutsideArePrintedEscaped)
{
    // Three control bytes sit in this name: 0x1b twice and 0x07 once. In the escaped form each
    // becomes a backslash, an x and two hex digits, while the printable characters stay as they
    // are.
    const std::string name = "c\x1b]0;owned\x07\x1b[2J";
    const std::string escaped = "c\\x1b]0;owned\\x07\\x1b[2J";
    for (const EscapedCase& c : escapedCases) {
        // A folder for each case, so that the directory demo makes in one round is not there in
        // the next.
        TempFolder folder;
        imageNpy(folder);
        // Only the curve rows read this file. Its two lines are the "2 elements, min 0, max 1"
        // they expect.
        folder.write(name + ".csv", "0\n1\n");
        const std::string dir = folder.file("").substr(0, folder.file("").size() - 1);
        // NAME is replaced first, and quoted, as the shell would otherwise act on its semicolon
        // and brackets. A quoted part joined to DIR/ and .csv is still one shell word.
        const KahostRun run = kahost(folder, substitute(substitute(c.arguments, "NAME", quoted(name)), "DIR", dir));
        EXPECT_EQ(run.status, c.status) << c.arguments << ": " << run.err;
        // The streams are joined because the rows differ in where the name is printed.
        const std::string printed = run.out + run.err;
        EXPECT_NE(printed.find(escaped), std::string::npos) << c.arguments << ": " << printed;
        EXPECT_NE(printed.find(c.shown), std::string::npos) << c.arguments << ": " << printed;
        // Finding the escaped form is not enough: the raw name could be printed a second time, so
        // no 0x1b byte may appear at all.
        EXPECT_EQ(printed.find('\x1b'), std::string::npos) << c.arguments << ": " << printed;
    }
}

TEST(CommandLine, WritesTheResultByExtension)
{
    TempFolder folder;
    const std::string image = imageNpy(folder);
    for (const char* name : {"out.npy", "out.png", "out.tiff"}) {
        const KahostRun run =
            kahost(folder, "call -o " + quoted(folder.file(name)) + " tonelut " + quoted(image) + " invert:2");
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string back = readWhole(folder.file(name));
        EXPECT_FALSE(back.empty());
    }
    const std::string npy = readWhole(folder.file("out.npy"));
    const kahost::ArrayPtr result =
        testing_support::decodeNpy(reinterpret_cast<const unsigned char*>(npy.data()), npy.size(), "out");
    const auto* v = kahost::dataOf<unsigned char>(result.get());
    // invert:2 is the curve 1, 0. Pixels 0 and 64 round to index 0 and give 255; 128 and 255 round
    // to index 1 and give 0.
    EXPECT_EQ(std::vector<unsigned char>(v, v + 4), (std::vector<unsigned char>{255, 255, 0, 0}));
    // Nothing but the outputs and the captured streams is left behind.
    std::size_t entries = 0;
    // A hidden name counts as 100, so one leftover temporary file spoils the sum even if an
    // expected file is missing. The six are the image, three outputs and two captured streams.
    for (const auto& entry : std::filesystem::directory_iterator(folder.file("")))
        entries += entry.path().filename().string()[0] == '.' ? 100 : 1;
    EXPECT_EQ(entries, 6u);
}

TEST(CommandLine, RepeatPrintsTiming)
{
    TempFolder folder;
    const KahostRun run = kahost(folder, "call --repeat 5 tonelut " + quoted(imageNpy(folder)) + " gamma:2");
    EXPECT_EQ(run.status, 0);
    // rfind with position 0 can match only at the very start, so comparing it with 0 means "begins
    // with". The same test is used for messages further down.
    EXPECT_EQ(run.err.rfind("timing: 5 calls, median ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(" ms, min "), std::string::npos);
}

TEST(CommandLine, WarningThenResult)
{
    TempFolder folder;
    // The elements are 1+5i and 0+5i. The real parts are a valid curve, while 5 would be out of
    // range if the imaginary parts were checked or used.
    const std::string curve = folder.write(
        "curve.npy", testing_support::npyFile("<c16", true, "(2,)", testing_support::bytesOf<double>({1, 5, 0, 5})));
    const KahostRun run = kahost(folder, "call tonelut " + quoted(imageNpy(folder)) + " " + quoted(curve));
    EXPECT_EQ(run.status, 0);
    // Compared as a whole, so the warning must come exactly once and nothing else may be written
    // to standard error. The status stays 0.
    EXPECT_EQ(run.err,
              "warning: pixkit:tonelut:imaginaryPartOfTransformArrayIgnored: The imaginary part of the transform "
              "array is ignored.\n");
    EXPECT_EQ(run.out, "uint8 2x2, min 0, max 255\n");
}

// One command line that must fail. Besides the words listed below, OBJECT is replaced in the
// arguments; in the message only IMAGE, DIR and OBJECT are.
struct FailureCase {
    const char* name;
    std::string arguments;  // IMAGE, OUT, DIR and BAD are replaced
    int status;
    const char* message;  // start of standard error
};

// Rows with status 1 reach the module and begin with its error identifier; rows with status 2 are
// refused by kahost and begin with its own name or the usage text. The first field becomes the
// test's name, so it must be unique and made of letters, digits or underscores.
const FailureCase failureCases[] = {
    {"noArguments", "call -o OUT tonelut", 1, "error: pixkit:tonelut:invalidInputArgs: "},
    {"oneArgument", "call -o OUT tonelut IMAGE", 1, "error: pixkit:tonelut:invalidInputArgs: "},
    {"threeArguments", "call -o OUT tonelut IMAGE invert invert", 1, "error: pixkit:tonelut:invalidInputArgs: "},
    {"twoOutputs", "call --nargout 2 -o OUT tonelut IMAGE invert", 1, "error: pixkit:tonelut:tooManyOutputArgs: "},
    {"outOfRangeCurve", "call -o OUT tonelut IMAGE BAD", 1,
     "error: pixkit:tonelut:outOfRangeElementsOfTransformArray: "},
    {"imageAsCurve", "call -o OUT tonelut IMAGE IMAGE", 1, "error: pixkit:tonelut:trasformArrayMustBeDouble: "},
    {"missingFile", "call -o OUT tonelut DIR/none.npy invert", 2, "kahost: DIR/none.npy: No such file"},
    {"directoryInput", "call -o OUT tonelut DIR/sub.npy invert", 2, "kahost: DIR/sub.npy: is a directory"},
    {"unknownArgument", "call -o OUT tonelut IMAGE gamma2", 2, "kahost: gamma2: not an array file or a curve"},
    {"badCurve", "call -o OUT tonelut IMAGE gamma:-1", 2, "kahost: gamma:-1: the gamma must be above 0"},
    {"unknownModule", "call -o OUT nomodule IMAGE invert", 2, "kahost: nomodule: module nomodule.kax not found"},
    {"notAModule", "call -o OUT IMAGE IMAGE invert", 2, "kahost: IMAGE: cannot load module"},
    {"badOutputExtension", "call -o DIR/out.gif tonelut IMAGE invert", 2, "kahost: DIR/out.gif: unknown output format"},
    {"outputOverInput", "call -o IMAGE tonelut IMAGE invert", 2, "kahost: IMAGE: refusing to overwrite the input file"},
    {"outputOverTextCurveThroughLink", "call -o DIR/link.npy tonelut IMAGE DIR/curve.txt", 2,
     "kahost: DIR/link.npy: refusing to overwrite the input file DIR/curve.txt"},
    {"outputFolderMissing", "call -o DIR/none/out.npy tonelut IMAGE invert", 2,
     "kahost: DIR/none/out.npy: cannot create"},
    {"outputIsFolder", "call -o DIR/sub.npy tonelut IMAGE invert", 2, "kahost: DIR/sub.npy: is a directory"},
    {"pngOfDouble", "call -o DIR/out.png tonelut DIR/double.npy invert", 2, "kahost: DIR/out.png: cannot write PNG"},
    {"absurdOutputCount", "call --nargout 2000000000 -o OUT tonelut IMAGE invert", 2, "kahost: tonelut: cannot ask"},
    // The host gives a module up to 4096 output slots: the module itself
    // answers for the last of them.
    {"outputSlotsAtTheLimit", "call --nargout 4096 -o OUT tonelut IMAGE invert", 1,
     "error: pixkit:tonelut:tooManyOutputArgs: "},
    {"outputSlotsPastTheLimit", "call --nargout 4097 -o OUT tonelut IMAGE invert", 2, "kahost: tonelut: cannot ask"},
    {"objectFileAsModule", "call -o OUT OBJECT IMAGE invert", 2,
     "kahost: OBJECT: cannot load module OBJECT: not a shared object\n"},
    {"badRepeat", "call --repeat 0 tonelut IMAGE invert", 2, "kahost: --repeat: must be at least 1"},
    {"optionAfterModule", "call tonelut IMAGE invert -o OUT", 2, "kahost: -o: options go before MODULE"},
    {"qualityOutOfRange", "call --quality 101 -o DIR/out.jpg tonelut IMAGE invert", 2,
     "kahost: --quality: must be from 1 to 100"},
    {"qualityNotANumber", "call --quality=high -o DIR/out.jpg tonelut IMAGE invert", 2,
     "kahost: --quality: expected a whole number"},
    {"mapAlphaAfterModule", "call -o OUT tonelut IMAGE invert --map-alpha", 2,
     "kahost: --map-alpha: options go before MODULE"},
    {"jpegOfFourChannels", "call -o DIR/out.jpg tonelut DIR/rgba.npy invert", 2,
     "kahost: DIR/out.jpg: cannot write JPEG"},
    {"unknownVerb", "frobnicate", 2, "usage:"},
    {"noModule", "call", 2, "kahost: call: no MODULE given"},
    {"emptyOutputName", "call -o '' tonelut IMAGE invert", 2, "kahost: -o: the output name is empty"},
    {"unknownOption", "call --frob tonelut IMAGE invert", 2, "kahost: --frob: unknown option"},
    {"unknownOptionBeforeDashes", "call --frob -- tonelut IMAGE invert", 2, "kahost: --frob: unknown option"},
    {"nothingAfterDashes", "call -o OUT --", 2, "kahost: call: no MODULE given"},
    {"badNargout", "call --nargout=x tonelut IMAGE invert", 2, "kahost: --nargout: expected a whole number, not 'x'"},
    {"negativeNargout", "call --nargout -1 tonelut IMAGE invert", 2, "kahost: --nargout: must be at least 0, not -1\n"},
};

class CommandLineFailure : public testing::TestWithParam<FailureCase> {};

// Every case gets the same set of files, whether it uses them or not, so the checks at the end can
// be the same for all: nothing that was there has changed, and nothing was added.
TEST_P(CommandLineFailure, StatusMessageAndNothingWritten)
{
    const FailureCase& c = GetParam();
    TempFolder folder;
    const std::string image = imageNpy(folder);
    const std::string imageBefore = readWhole(image);
    // OUT names a file that already exists, which shows that a failing call neither replaces nor
    // empties an earlier result.
    const std::string out = folder.write("existing.npy", "previous contents");
    // The second element, 1.5, lies above 1, so the module itself refuses this curve.
    const std::string bad = folder.write(
        "bad.npy", testing_support::npyFile("<f8", true, "(2,)", testing_support::bytesOf<double>({0, 1.5})));
    folder.write("double.npy", testing_support::npyFile("<f8", true, "(1,)", testing_support::bytesOf<double>({0.5})));
    // One pixel of four channels. None of its bytes is zero, so the literal can be passed without
    // a length.
    folder.write("rgba.npy", testing_support::npyFile("|u1", true, "(1, 1, 4)", "\x01\x02\x03\x04"));
    // A directory whose name ends like an array file, so the extension raises no objection and the
    // refusal has to come from what the path is.
    std::filesystem::create_directory(folder.file("sub.npy"));
    const std::string curve = folder.write("curve.txt", "0 1\n");
    // The target is relative and is resolved from the link's own folder. Output through link.npy
    // would overwrite curve.txt, which comparing the two names alone would not reveal.
    std::filesystem::create_symlink("curve.txt", folder.file("link.npy"));
    const std::string dir = folder.file("").substr(0, folder.file("").size() - 1);

    std::string arguments = c.arguments;
    // The first pair is spelled out because the list takes its element type from it; the bare
    // braces after it cannot supply one. The paths go in unquoted, so they must hold nothing the
    // shell would split.
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"IMAGE", image},
                                     {"OUT", out},
                                     {"BAD", bad},
                                     {"DIR", dir},
                                     {"OBJECT", OBJECT_FILE_PATH}})
        arguments = substitute(arguments, key, value);
    const KahostRun run = kahost(folder, arguments);

    EXPECT_EQ(run.status, c.status) << run.err;
    std::string expected = c.message;
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"IMAGE", image}, {"DIR", dir}, {"OBJECT", OBJECT_FILE_PATH}})
        expected = substitute(expected, key, value);
    // Only the start is compared, so a row may stop before wording that varies, such as the
    // system's reason for a failed open.
    EXPECT_EQ(run.err.rfind(expected, 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(readWhole(out), "previous contents");
    EXPECT_EQ(readWhole(image), imageBefore);
    EXPECT_EQ(readWhole(curve), "0 1\n");
    // Temporary files are told by a name that begins with .tmp- at position 0. The check covers
    // the folder itself, not sub.npy.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_NE(entry.path().filename().string().find(".tmp-"), 0u) << "temporary file left: " << entry.path();
    // The new files that some rows name as output. Their absence shows that a refused format
    // leaves no empty file behind.
    EXPECT_FALSE(std::filesystem::exists(folder.file("out.gif")));
    EXPECT_FALSE(std::filesystem::exists(folder.file("out.png")));
    EXPECT_FALSE(std::filesystem::exists(folder.file("out.jpg")));
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineFailure, testing::ValuesIn(failureCases),
                         [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(CommandLine, BareNameIsFoundOnTheSearchPath)
{
    TempFolder folder;
    std::filesystem::create_directory(folder.file("modules"));
    // Copied under another name, so the module can be found as "other" only through this folder.
    std::filesystem::copy_file(TONELUT_MODULE_PATH, folder.file("modules/other.kax"));
    const std::string image = imageNpy(folder);
    // The first entry of the colon-separated path does not exist and has to be passed over, not
    // treated as an error.
    const KahostRun found =
        kahost(folder, "call other " + quoted(image) + " invert", "KAHOST_PATH=/nonexistent:" + folder.file("modules"));
    EXPECT_EQ(found.status, 0) << found.err;
    // The same command with an empty search path must fail, which shows that the run before found
    // the module through the path and not in some default place.
    const KahostRun missing = kahost(folder, "call other " + quoted(image) + " invert", "KAHOST_PATH=");
    EXPECT_EQ(missing.status, 2);
}

TEST(CommandLine, DemoWritesItsPictures)
{
    TempFolder folder;
    const KahostRun run = kahost(folder, "demo " + quoted(folder.file("demo")));
    ASSERT_EQ(run.status, 0) << run.err;
    // The demo folder is not made by the test, so the program has to create it. The size bound
    // only tells a real picture from an empty or cut file.
    for (const char* name : {"input.png", "output.png", "figure.png"})
        EXPECT_GT(std::filesystem::file_size(folder.file(std::string("demo/") + name)), 1000u) << name;
    EXPECT_NE(run.out.find("figure.png"), std::string::npos);
}

// Timing and repeating change what is printed, never what is written.
TEST(CommandLine, TimingsAndRepeatsWriteTheSameOutput)
{
    TempFolder folder;
    const std::string image = imageNpy(folder);
    const KahostRun timed = kahost(folder, "call --repeat 3 --timings -o " + quoted(folder.file("timed.npy")) +
                                               " tonelut " + quoted(image) + " gamma:2");
    ASSERT_EQ(timed.status, 0) << timed.err;
    // --repeat prints a line beginning "timing: ", so the plural is what singles out this one. The
    // last occurrence is taken, as other text may come before it.
    const std::size_t line = timed.err.rfind("timings: ");
    ASSERT_NE(line, std::string::npos) << timed.err;
    double read, load, call, write, flush;
    // sscanf returns how many numbers it read and stops at the first mismatch, so 5 means that all
    // five labels are there in this order.
    EXPECT_EQ(std::sscanf(timed.err.c_str() + line,
                          "timings: read %lf ms, load %lf ms, call %lf ms, write %lf ms, flush %lf ms", &read, &load,
                          &call, &write, &flush),
              5)
        << timed.err;
    ASSERT_EQ(
        kahost(folder, "call -o " + quoted(folder.file("plain.npy")) + " tonelut " + quoted(image) + " gamma:2").status,
        0);
    // Compared byte for byte: three timed calls must leave the same file as one plain call.
    EXPECT_EQ(readWhole(folder.file("timed.npy")), readWhole(folder.file("plain.npy")));
}

TEST(CommandLine, HelpAndUsage)
{
    TempFolder folder;
    const KahostRun help = kahost(folder, "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("kahost call"), std::string::npos);
    // An empty command line is a usage error, unlike an explicit --help.
    EXPECT_EQ(kahost(folder, "").status, 2);
}

TEST(CommandLine, ReferencePageShowsTheGeneratedSynopses)
{
    TempFolder folder;
    const std::string help = kahost(folder, "--help").out;
    const std::string page = readWhole(TONELUT_CLI_PAGE);
    // The lines of the usage block, up to its last: "kahost --help | ...".
    std::size_t synopses = 0;
    std::size_t start = help.find("usage:\n");
    ASSERT_NE(start, std::string::npos) << help;
    // The 7 skips "usage:" and its newline. A synopsis line begins with two spaces and the
    // program's name, 9 characters; the walk ends at the --help line, recognised by 15, or at the
    // first line that is no synopsis.
    for (start += 7; help.compare(start, 9, "  kahost ") == 0 && help.compare(start, 15, "  kahost --help") != 0;) {
        const std::size_t end = help.find('\n', start);
        // The two leading spaces belong to the help text only; the page shows the lines without
        // them.
        const std::string line = help.substr(start + 2, end - start - 2);
        // The newline on both sides makes the whole line match, so a page line with an extra
        // option at its end does not pass for the shorter one.
        EXPECT_NE(page.find("\n" + line + "\n"), std::string::npos) << TONELUT_CLI_PAGE " lacks: " << line;
        ++synopses;
        start = end + 1;
    }
    // As many as the page's first block shows: none of its lines is stale.
    const std::size_t block = page.find("```sh\n") + 6;
    std::size_t shown = 0;
    // Counts the lines from the block's start that begin with the program's name. The --help line
    // is not counted above, so the page's block must leave it out for the totals to agree.
    for (std::size_t at = block; page.compare(at, 7, "kahost ") == 0; at = page.find('\n', at) + 1)
        ++shown;
    EXPECT_EQ(synopses, shown) << help;
    // Without a lower bound, two empty lists would agree at 0 and the test would pass having
    // compared nothing.
    EXPECT_GE(synopses, 4u) << help;
}

TEST(CommandLine, TextCurveFile)
{
    TempFolder folder;
    // The comma after the first number is deliberate input: a line may end in a separator without
    // adding an element.
    const std::string curve = folder.write("curve.csv", "1,\n0.5\n0\n");
    const KahostRun run = kahost(folder, "call -o " + quoted(folder.file("out.npy")) + " tonelut " +
                                             quoted(imageNpy(folder)) + " " + quoted(curve));
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string npy = readWhole(folder.file("out.npy"));
    const kahost::ArrayPtr result =
        testing_support::decodeNpy(reinterpret_cast<const unsigned char*>(npy.data()), npy.size(), "out");
    // The middle element, 0.5, scales to 127.5 and is rounded up, hence 128 and not 127.
    const auto* v = kahost::dataOf<unsigned char>(result.get());
    // 0, 64, 128, 255 take elements 0, 1, 1, 2 of the three-element curve.
    EXPECT_EQ(std::vector<unsigned char>(v, v + 4), (std::vector<unsigned char>{255, 128, 128, 0}));
}

TEST(CommandLine, DoubleDashEndsTheOptions)
{
    TempFolder folder;
    // A module name that starts with a dash would be taken for an option anywhere before the
    // double dash.
    std::filesystem::copy_file(TONELUT_MODULE_PATH, folder.file("-t.kax"));
    const std::string image = imageNpy(folder);
    // The name is given with its extension and without a folder, so it is still looked up on the
    // search path.
    const KahostRun run =
        kahost(folder, "call -o " + quoted(folder.file("out.npy")) + " -- -t.kax " + quoted(image) + " invert",
               "KAHOST_PATH=" + quoted(folder.file("")));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::filesystem::exists(folder.file("out.npy")));
}

TEST(CommandLine, FailedWriteToStandardOutputIsAFailure)
{
    TempFolder folder;
    const std::string image = imageNpy(folder);
    // Both a call's summary and the help text go to standard output, and losing either must be
    // reported.
    for (const std::string& arguments : {"call tonelut " + quoted(image) + " invert", std::string("--help")}) {
        const std::string err = folder.file("stderr.txt");
        // Writes to /dev/full fail as on a full disk. The command is built by hand because
        // standard output has to go there instead of to a captured file.
        const int raw = std::system(("'" KAHOST_BINARY "' " + arguments + " >/dev/full 2>'" + err + "'").c_str());
        // system() returns a wait status, not the exit code, so it has to be taken apart first.
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 2) << arguments << ": " << raw;
        EXPECT_EQ(readWhole(err).rfind("kahost: standard output: cannot write: ", 0), 0u) << readWhole(err);
    }
}

// An address-space limit: the call runs, or fails cleanly for want of
// memory, and never aborts.
struct LimitCase {
    const char* name;
    const char* descr;
    // elementSize repeats in bytes what descr says, and the two must agree or the file's data
    // would not fit its shape.
    std::size_t rows, columns, elementSize;
    std::size_t limitMiB;
    bool mustRun;  // else it may also fail cleanly for want of memory
};

// The uint8 image takes 6,000,000 bytes, about 5.7 MiB. The uint16 one takes 24,000,000, about
// 22.9 MiB, so 120 MiB is a little over five times its size. The limits from 24 to 64 MiB may stop
// the run at different points, or not at all.
const LimitCase limitCases[] = {
    {"uint8Under200MiB", "|u1", 2000, 3000, 1, 200, true},
    {"uint16UnderFiveTimesItsSize", "<u2", 3000, 4000, 2, 120, true},
    {"uint8Under24MiB", "|u1", 2000, 3000, 1, 24, false},
    {"uint8Under28MiB", "|u1", 2000, 3000, 1, 28, false},
    {"uint8Under32MiB", "|u1", 2000, 3000, 1, 32, false},
    {"uint8Under40MiB", "|u1", 2000, 3000, 1, 40, false},
    {"uint8Under64MiB", "|u1", 2000, 3000, 1, 64, false},
};

class AddressSpaceLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(AddressSpaceLimit, RunsOrFailsCleanlyNeverAborts)
{
#ifdef TONELUT_SANITIZED
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#endif
    const LimitCase& c = GetParam();
    TempFolder folder;
    const std::string shape = "(" + std::to_string(c.rows) + ", " + std::to_string(c.columns) + ")";
    // The pixel bytes are all 0x5a, so a uint16 reads the same in either byte order; the values
    // play no part in the checks.
    const std::string input = folder.write(
        "image.npy",
        testing_support::npyFile(c.descr, true, shape, std::string(c.rows * c.columns * c.elementSize, '\x5a')));
    const std::string output = folder.write("out.npy", "earlier result");
    testing_support::ChildLimits limits;
    // MiB to bytes, widened before the shift: 24 becomes 25165824. The limit is for the child
    // alone, as the test itself needs more.
    limits.addressSpace = rlim_t(c.limitMiB) << 20;
    const int status = testing_support::waitForChild(
        testing_support::spawnKahost(folder, {"call", "-o", output, "tonelut", input, "invert:65536"}, limits));
    const std::string err = readWhole(folder.file("stderr.txt"));
    // An abort or a crash ends the child by a signal. This has to stop the test, because an exit
    // status means something only after a normal exit.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << err;
    // A case that need not run but did is held to the same result as one that must.
    if (c.mustRun || WEXITSTATUS(status) == 0) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << err;
        EXPECT_EQ(readWhole(output).rfind("\x93NUMPY", 0), 0u);
    } else {
        EXPECT_EQ(WEXITSTATUS(status), 2) << err;
        EXPECT_EQ(err.rfind("kahost: ", 0), 0u) << err;
        // The first letter is left out so that both "Out of memory" and "out of memory" match.
        EXPECT_NE(err.find("ut of memory"), std::string::npos) << err;
        // Running out of memory must leave the earlier file as it was, not half overwritten.
        EXPECT_EQ(readWhole(output), "earlier result");
    }
    EXPECT_TRUE(testing_support::temporariesIn(folder.file("")).empty());
}

INSTANTIATE_TEST_SUITE_P(Limits, AddressSpaceLimit, testing::ValuesIn(limitCases),
                         [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// A module file cut short is refused, naming it.
TEST(ModuleFile, TruncatedModuleIsRefusedNamingIt)
{
    TempFolder folder;
    const std::string whole = readWhole(TONELUT_MODULE_PATH);
    const std::string input = folder.write("image.npy", testing_support::npyFile("|u1", true, "(1,)", "\x07"));
    // The lengths run from an empty file, through 10 bytes, less than an ELF header, and 64, the
    // size of an ELF64 header alone, to a module that lacks just its last byte.
    for (const std::size_t length :
         {std::size_t(0), std::size_t(10), std::size_t(64), std::size_t(4096), whole.size() / 2, whole.size() - 1}) {
        // The same path is rewritten in each round. The image and the curve are valid, so the
        // module file is the only thing left to refuse.
        const std::string module = folder.write("cut.kax", whole.substr(0, length));
        const KahostRun run = kahost(folder, "call " + quoted(module) + " " + quoted(input) + " invert");
        EXPECT_EQ(run.status, 2) << length << ": " << run.err;
        EXPECT_EQ(run.err.rfind("kahost: " + module + ": cannot load module", 0), 0u) << length << ": " << run.err;
    }
}

}  // namespace
