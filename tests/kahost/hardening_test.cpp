// kahost where resources run short or inputs are odd: an address-space
// limit, a module file cut short, curve numbers at the ends of the double
// range, a demo that cannot finish, and timings of very many calls.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "curves.h"
#include "host_failure.h"
#include "support/npy_bytes.h"
#include "support/run_kahost.h"
#include "support/spawn_kahost.h"
#include "support/temp_folder.h"
#include "support/temporary_files.h"
#include "timed_calls.h"


namespace {

namespace fs = std::filesystem;
using testing_support::kahost;
using testing_support::KahostRun;
using testing_support::quoted;
using testing_support::readWhole;
using testing_support::TempFolder;
using testing_support::temporariesIn;

// --- Address-space limits -------------------------------------------------

struct LimitCase {
    const char* name;
    const char* descr;
    // Their product is the number of data bytes written to the file, so elementSize must agree
    // with the type in descr.
    std::size_t rows, columns, elementSize;
    std::size_t limitMiB;
    bool mustRun;  // else it may also fail cleanly for want of memory
};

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
    const std::string input = folder.write(
        "image.npy", testing_support::npyFile(c.descr, true, shape, std::string(c.rows * c.columns * c.elementSize, '\x5a')));
    // The output exists beforehand, so that a failed run can be shown to have left it as it was.
    const std::string output = folder.write("out.npy", "earlier result");
    testing_support::ChildLimits limits;
    // The limit is in bytes; the cast comes first so that the shift is done in the type of the
    // limit.
    limits.addressSpace = rlim_t(c.limitMiB) << 20;
    const int status = testing_support::waitForChild(
        testing_support::spawnKahost(folder, {"call", "-o", output, "tonelut", input, "invert:65536"}, limits));
    const std::string err = readWhole(folder.file("stderr.txt"));
    // The exit status read below has a meaning only if the child exited by itself. An abort or a
    // segmentation fault ends the test here, with the signal's number.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << err;
    // A case that need not run is still held to a complete result if it reports success. One that
    // must run takes this branch whatever its status, so a clean failure fails the test.
    if (c.mustRun || WEXITSTATUS(status) == 0) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << err;
        EXPECT_EQ(readWhole(output).rfind("\x93NUMPY", 0), 0u);
    } else {
        EXPECT_EQ(WEXITSTATUS(status), 2) << err;
        EXPECT_EQ(err.rfind("kahost: ", 0), 0u) << err;
        // Leaves out the first letter to match both "Out of memory" and "out of memory".
        EXPECT_NE(err.find("ut of memory"), std::string::npos) << err;
        EXPECT_EQ(readWhole(output), "earlier result");
    }
    // Checked after success and failure alike: neither may leave a temporary file next to the
    // output.
    EXPECT_TRUE(temporariesIn(folder.file("")).empty());
}

INSTANTIATE_TEST_SUITE_P(Limits, AddressSpaceLimit, testing::ValuesIn(limitCases),
                         [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// --- Module files cut short -----------------------------------------------

TEST(ModuleFile, TruncatedModuleIsRefusedNamingIt)
{
    TempFolder folder;
    const std::string whole = readWhole(TONELUT_MODULE_PATH);
    const std::string input = folder.write("image.npy", testing_support::npyFile("|u1", true, "(1,)", "\x07"));
    // The lengths run from an empty file to one that lacks only its last byte. They must all be
    // shorter than the module, since substr would otherwise return it whole and the load would be
    // expected to fail on a complete file.
    for (const std::size_t length : {std::size_t(0), std::size_t(10), std::size_t(64), std::size_t(4096), whole.size() / 2,
                                     whole.size() - 1}) {
        const std::string module = folder.write("cut.kax", whole.substr(0, length));
        const KahostRun run = kahost(folder, "call " + quoted(module) + " " + quoted(input) + " invert");
        EXPECT_EQ(run.status, 2) << length << ": " << run.err;
        EXPECT_EQ(run.err.rfind("kahost: " + module + ": cannot load module", 0), 0u) << length << ": " << run.err;
    }
}

// --- Curve numbers at the ends of the range -------------------------------

struct CurveNumberCase {
    const char* argument;
    std::vector<double> values;  // expected curve, empty when refused
    const char* reason;          // part of the message when refused
};

// The width of -1e308 to 1e308 is 2e308, beyond the largest double, yet the curve must come out as
// 0.5 and not as infinity or NaN. With the tiny gamma, 0 stays 0 and any other input raised to
// nearly 0 gives 1. Leading zeros in a length do not count, so 067108865 is refused for being one
// above the limit, not for its digits. 1e-400 reads as 0 and therefore fails the test for a gamma
// above 0.
const CurveNumberCase curveNumberCases[] = {
    {"linear:-1e308,1e308:3", {0.5, 0.5, 0.5}, ""},
    {"linear:-1.7e308,1.7e308:2", {0.5, 0.5}, ""},
    {"linear:0,1e-310:3", {0, 1, 1}, ""},
    {"gamma:1e-310:3", {0, 1, 1}, ""},
    {"gamma:4.9e-324:2", {0, 1}, ""},
    {"gamma:1:0000000000002", {0, 1}, ""},
    {"gamma:1:00000000000000000000003", {0, 0.5, 1}, ""},
    {"gamma:1e-400", {}, "above 0"},
    {"gamma:1e309", {}, "finite number"},
    {"linear:-1e309,1", {}, "finite number"},
    {"gamma:1:067108865", {}, "at most 67108864"},
};

class CurveNumbers : public testing::TestWithParam<CurveNumberCase> {};

TEST_P(CurveNumbers, ValuesOrMessage)
{
    const CurveNumberCase& c = GetParam();
    // An empty list marks an argument that must be refused; the message is then searched for the
    // reason anywhere in it, not only at its start.
    if (c.values.empty()) {
        try {
            kahost::makeCurve(c.argument, nullptr);
            ADD_FAILURE() << c.argument << " was accepted";
        } catch (const kahost::HostFailure& failure) {
            EXPECT_EQ(failure.subject(), c.argument);
            EXPECT_NE(std::string(failure.reason()).find(c.reason), std::string::npos) << failure.reason();
        }
        return;
    }
    const kahost::ArrayPtr curve = kahost::makeCurve(c.argument, nullptr);
    // Stops the test on a wrong length, because the loop below would otherwise read past the end
    // of the curve.
    ASSERT_EQ(kaGetNumberOfElements(curve.get()), c.values.size());
    // Points into the array that curve owns, so curve has to outlive the loop.
    const double* values = kahost::dataOf<double>(curve.get());
    for (std::size_t k = 0; k < c.values.size(); ++k)
        EXPECT_DOUBLE_EQ(values[k], c.values[k]) << c.argument << " element " << k;
}

INSTANTIATE_TEST_SUITE_P(Edges, CurveNumbers, testing::ValuesIn(curveNumberCases),
                         [](const testing::TestParamInfo<CurveNumberCase>& info) {
                             // Test names may hold only letters, digits and underscores, so other
                             // characters become underscores. Different arguments could then look
                             // the same, and the index keeps them apart: "gamma:1e-310:3" becomes
                             // gamma_1e_310_3_3.
                             std::string name;
                             for (const char ch : std::string(info.param.argument))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name + "_" + std::to_string(info.index);
                         });

// --- The demo, all or nothing ---------------------------------------------

TEST(Demo, AFailedPictureLeavesNoneBehind)
{
    TempFolder folder;
    const std::string demo = folder.file("demo");
    // A folder already has the name of the picture, so no file can be put in its place.
    fs::create_directories(demo + "/figure.png");  // the last picture cannot be written
    const KahostRun run = kahost(folder, "demo " + quoted(demo));
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("kahost: " + demo + "/figure.png: "), std::string::npos) << run.err;
    // The other two pictures could have been written, so their absence shows that they are not
    // kept when a later one fails.
    EXPECT_FALSE(fs::exists(demo + "/input.png"));
    EXPECT_FALSE(fs::exists(demo + "/output.png"));
    EXPECT_TRUE(temporariesIn(demo).empty());
}

// --- Timings of many calls ------------------------------------------------

TEST(TimingSample, ExactUpToItsCapacityAndASampleBeyond)
{
    kahost::TimingSample few;
    for (const double ms : {3.0, 1.0, 2.0, 5.0})
        few.add(ms);
    EXPECT_FALSE(few.sampled());
    // With an even count the median is the mean of the two middle values: 1, 2, 3, 5 gives (2 + 3)
    // / 2 = 2.5, whatever order they were added in.
    EXPECT_EQ(few.median(), 2.5);
    EXPECT_EQ(few.minimum(), 1.0);

    // Ten times the capacity, in rising order: the sample must still stand
    // for all of them, not only the first or the last.
    kahost::TimingSample many;
    const std::uint64_t n = 10 * kahost::TimingSample::capacity;
    // Adds n down to 1. The smallest value comes last, long after the capacity is passed, so
    // minimum() is right only if it takes account of values the sample need not keep.
    for (std::uint64_t k = 0; k < n; ++k)
        many.add(double(n - k));
    EXPECT_TRUE(many.sampled());
    EXPECT_EQ(many.count(), n);
    EXPECT_EQ(many.minimum(), 1.0);
    // Allows 1 % of n either way. Keeping only the first tenth of the values would give a median
    // near 0.95 n, and only the last tenth one near 0.05 n, both far outside.
    EXPECT_NEAR(many.median(), double(n) / 2, double(n) * 0.01);
}

}  // namespace
