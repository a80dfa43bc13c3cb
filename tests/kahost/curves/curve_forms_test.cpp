// The curve forms of x beyond the basic ones: values against the formulas
// and the standards' reference points, each transfer function undone by
// its inverse, composition, and the arguments refused.

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/host_failure.h"
#include "curves/curve_forms.h"
#include "curves/curves.h"
#include "support/module_fixture.h"

namespace {

// Builds the curve without an image, so only specs that are functions of x alone can come through
// here. The array returned by makeCurve lives until the full expression ends, long enough for
// contentsOf to fill the vector from it.
std::vector<double> curveValues(const std::string& spec)
{
    return testing_support::contentsOf<double>(kahost::makeCurve(spec, nullptr).get());
}

// The form's function at any x, not only at the samples.
double valueAt(const std::string& name, const std::string& parameters, double x)
{
    // A missing form is reported with EXPECT because the ASSERT macros cannot be used in a
    // function that returns a value. The NaN returned then makes the caller's EXPECT_NEAR fail
    // too, instead of dereferencing null.
    const kahost::CurveForm* form = kahost::findCurveForm(name);
    EXPECT_NE(form, nullptr) << name;
    return form == nullptr ? std::nan("") : form->make(parameters, name)(x);
}

// Equals 1/2 at x = b and rises with x when a is above 0; a larger a makes the step around b
// steeper.
double logistic(double a, double b, double x) { return 1 / (1 + std::exp(a * (b - x))); }

// Sigmoidal contrast as it is usually written, with exponentials.
double sigmoidal(double a, double b, double x)
{
    // Shifts and scales the logistic so that 0 maps to 0 and 1 to 1. With a = 0 this is 0/0, which
    // is why the sigmoid:0 row below expects the plain line x instead of calling it.
    return (logistic(a, b, x) - logistic(a, b, 0)) / (logistic(a, b, 1) - logistic(a, b, 0));
}

struct FormulaCase {
    // The :101 at its end must agree with the k / 100 positions at which the formula is evaluated.
    const char* spec;  // sampled at 101 points
    std::function<double(double)> formula;
};

// The expected values include the edges of each form. A sample exactly on a threshold counts as
// above it, so threshold:0.5 gives 1 at x = 0.5 and threshold:0 gives 1 even at x = 0. posterize:4
// has the levels 0, 1/3, 2/3 and 1: x = 0.5 gives round(1.5) / 3 = 2/3. log:1.5 passes 1 from
// about x = 0.587 and is cut there. sigmoid:5 without a middle is held against 0.5.
const FormulaCase formulaCases[] = {
    {"sigmoid:5:101", [](double x) { return sigmoidal(5, 0.5, x); }},
    {"sigmoid:12,0.3:101", [](double x) { return sigmoidal(12, 0.3, x); }},
    {"sigmoid:3,0:101", [](double x) { return sigmoidal(3, 0, x); }},
    {"sigmoid:0:101", [](double x) { return x; }},
    {"sigmoid:-5:101",
     [](double y) {
         // A negative contrast is the inverse of the positive one. y is first put back into the
         // logistic's own range [s0, s1], then the logistic is solved for x: b - ln(1/s - 1) / a.
         // For y = 0.5, s is 0.5, the logarithm is 0 and x is 0.5.
         const double s0 = logistic(5, 0.5, 0), s1 = logistic(5, 0.5, 1);
         // The clamp removes the rounding error that could put the two ends slightly outside [0,
         // 1].
         return std::clamp(0.5 - std::log(1 / (y * (s1 - s0) + s0) - 1) / 5, 0.0, 1.0);
     }},
    {"log:1:101", [](double x) { return std::log2(1 + x); }},
    {"log:1.5:101", [](double x) { return std::min(1.0, 1.5 * std::log2(1 + x)); }},
    {"posterize:4:101", [](double x) { return std::round(x * 3) / 3; }},
    {"posterize:2:101", [](double x) { return x < 0.5 ? 0.0 : 1.0; }},
    {"threshold:0.5:101", [](double x) { return x < 0.5 ? 0.0 : 1.0; }},
    {"threshold:0:101", [](double) { return 1.0; }},
    {"solarize:0.5:101", [](double x) { return x < 0.5 ? x : 1 - x; }},
    {"solarize:1:101", [](double x) { return x < 1 ? x : 0.0; }},
};

TEST(CurveForms, ValuesFollowTheirFormulas)
{
    for (const FormulaCase& c : formulaCases) {
        const std::vector<double> values = curveValues(c.spec);
        // The size is asserted first because sample k stands at k / 100 only when there are 101 of
        // them.
        ASSERT_EQ(values.size(), 101u) << c.spec;
        for (std::size_t k = 0; k < values.size(); ++k)
            EXPECT_NEAR(values[k], c.formula(double(k) / 100), 1e-12) << c.spec << " at " << k;
    }
}

TEST(CurveForms, ToneLiftsItsRegionsAndAlwaysRises)
{
    // A tone curve is held against the points curve it should equal. The lift 0.5 raises the point
    // at 0.25 by 0.06 to 0.31, the lift 0 leaves 0.5 alone, and -0.75 lowers the point at 0.75 by
    // 0.09 to 0.66; both come to 0.12 per unit of lift.
    const std::vector<double> tone = curveValues("tone:0.5,0,-0.75:1001");
    const std::vector<double> points = curveValues("points:0,0/0.25,0.31/0.5,0.5/0.75,0.66/1,1:1001");
    for (std::size_t k = 0; k < tone.size(); ++k)
        EXPECT_NEAR(tone[k], points[k], 1e-15) << k;
    // Lifts at the ends of their range. Alternating signs push neighbouring points towards each
    // other, where the curve has the least room left to rise.
    for (const char* spec : {"tone:1,-1,1:4096", "tone:-1,1,-1:4096", "tone:1,1,1:4096"}) {
        const std::vector<double> values = curveValues(spec);
        // is_sorted accepts equal neighbours, so a flat stretch passes and only a fall is an
        // error.
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << spec;
        EXPECT_GE(*std::min_element(values.begin(), values.end()), 0.0) << spec;
        EXPECT_LE(*std::max_element(values.begin(), values.end()), 1.0) << spec;
    }
    // No lift at all must give the identity. Quarters are exact in binary, so the comparison needs
    // no tolerance.
    EXPECT_EQ(curveValues("tone:0,0,0:5"), (std::vector<double>{0, 0.25, 0.5, 0.75, 1}));
}

struct ReferencePoint {
    const char* name;
    double x;
    double y;
    // Given per point because some references are rounded to a few digits while others are exact;
    // 0 demands equality.
    double tolerance;
};

// PQ's constants, from the standard.
const double pqC1 = 3424.0 / 4096, pqM2 = 2523.0 / 4096 * 128;

// Many points lie at the joins between a curve's segments. bt709 at 0.018 expects the power
// segment's value, about 0.08125, where the linear one would give 4.5 * 0.018 = 0.081, so the row
// fixes which segment owns the join. pq of 0 is not 0 but c1 to the power m2, about 7.3e-7, while
// pq-inverse of 0 is exactly 0.
const ReferencePoint referencePoints[] = {
    {"srgb", 0, 0, 0},
    {"srgb", 0.0031308, 0.04045, 1e-6},
    {"srgb", 0.5, 0.735356983052449, 1e-12},
    {"srgb", 1, 1, 1e-15},
    {"srgb-inverse", 0.04045, 0.0031308, 1e-7},
    {"srgb-inverse", 1, 1, 1e-15},
    {"bt709", 0.01, 0.045, 1e-15},
    {"bt709", 0.018, 1.099 * std::pow(0.018, 0.45) - 0.099, 1e-15},
    {"bt709", 1, 1, 1e-15},
    {"bt709-inverse", 0.045, 0.01, 1e-15},
    {"bt709-inverse", 1, 1, 1e-15},
    {"pq", 0, std::pow(pqC1, pqM2), 1e-18},
    {"pq", 0.01, 0.508078421517399, 1e-9},  // 100 cd/m2
    {"pq", 1, 1, 1e-15},
    {"pq-inverse", 0, 0, 0},
    {"pq-inverse", 0.508078421517399, 0.01, 1e-9},
    {"pq-inverse", 1, 1, 1e-15},
    {"hlg", 0, 0, 0},
    {"hlg", 1.0 / 12, 0.5, 1e-15},
    {"hlg", 1, 1, 1e-6},
    {"hlg-inverse", 0.5, 1.0 / 12, 1e-15},
    {"hlg-inverse", 1, 1, 1e-6},
    {"lstar", 216.0 / 24389, 0.08, 1e-15},
    {"lstar", 0.18, 0.494961, 1e-6},  // middle grey, L* 49.5
    {"lstar", 1, 1, 1e-15},
    {"lstar-inverse", 0.08, 216.0 / 24389, 1e-15},
    {"lstar-inverse", 0.5, 0.184187, 1e-6},
    {"lstar-inverse", 1, 1, 1e-15},
};

TEST(CurveForms, ExtremeContrastsStayInRange)
{
    // Contrasts at which the plain formula breaks down. At 1e6 and beyond the exponentials
    // overflow; at 1e-300 the two ends of the logistic are equal in a double and the quotient is
    // 0/0. With contrast -40 and middle 0, logistic(40, 0, 1) rounds to exactly 1, so solving for
    // x at the top would take the logarithm of 0.
    for (const char* spec :
         {"sigmoid:1e6:1001", "sigmoid:-1e6:1001", "sigmoid:1e300,0.2:1001", "sigmoid:-1e300,0.2:1001",
          "sigmoid:1e-300:1001", "sigmoid:-1e-300:1001", "sigmoid:-40,0:1001", "sigmoid:-40,1:1001"}) {
        const std::vector<double> values = curveValues(spec);
        // Fixing the first sample at 0 also bounds the others from below, since the loop then
        // shows that they do not fall.
        EXPECT_EQ(values.front(), 0) << spec;
        EXPECT_NEAR(values.back(), 1, 1e-12) << spec;
        // Comparisons with NaN are false, so a NaN anywhere after the first sample fails here as
        // well.
        for (std::size_t k = 1; k < values.size(); ++k)
            ASSERT_TRUE(values[k] >= values[k - 1] && values[k] <= 1) << spec << " at " << k << ": " << values[k];
    }
}

TEST(CurveForms, TransferFunctionsAtTheStandardsReferencePoints)
{
    // The forms are called directly at p.x, as points such as 0.0031308 do not fall on the samples
    // of a curve.
    for (const ReferencePoint& p : referencePoints)
        EXPECT_NEAR(valueAt(p.name, "", p.x), p.y, p.tolerance) << p.name << "(" << p.x << ")";
    // Never past [0, 1], also where the formulas' constants overshoot.
    for (const char* name : {"srgb", "srgb-inverse", "bt709", "bt709-inverse", "pq", "pq-inverse", "hlg", "hlg-inverse",
                             "lstar", "lstar-inverse"})
        for (const double value : curveValues(std::string(name) + ":4097"))
            ASSERT_TRUE(value >= 0 && value <= 1) << name << ": " << value;
}

// Each transfer function and its inverse rise with their input at every
// level of a uint16 image, across the joins of their segments too.
TEST(CurveForms, TransferFunctionsRiseAtEveryUint16Level)
{
    for (const char* name : {"srgb", "srgb-inverse", "bt709", "bt709-inverse", "pq", "pq-inverse", "hlg", "hlg-inverse",
                             "lstar", "lstar-inverse"}) {
        // With 65536 elements, element k stands at k / 65535, the place of level k in a uint16
        // image.
        const std::vector<double> values = curveValues(std::string(name) + ":65536");
        for (std::size_t k = 1; k < values.size(); ++k)
            ASSERT_GE(values[k], values[k - 1]) << name << " at level " << k;
    }
}

TEST(CurveForms, EachInverseUndoesItsCurve)
{
    // The sigmoid pairs negate the contrast and keep the middle. The last one begins with the
    // negative contrast, so that undoing is tried in both directions.
    for (const char* pair :
         {"srgb|srgb-inverse", "bt709|bt709-inverse", "pq|pq-inverse", "hlg|hlg-inverse", "lstar|lstar-inverse",
          "sigmoid:5|sigmoid:-5", "sigmoid:12,0.3|sigmoid:-12,0.3", "sigmoid:-7,0.8|sigmoid:7,0.8"}) {
        // The length is appended after the second form and applies to the whole composite. With
        // 4097 samples the positions are k / 4096, exact in a double. The tolerance of 1e-12 holds
        // only if the second form receives the first one's unrounded result, not an element of a
        // table.
        const std::vector<double> values = curveValues(std::string(pair) + ":4097");
        for (std::size_t k = 0; k < values.size(); ++k)
            ASSERT_NEAR(values[k], double(k) / 4096, 1e-12) << pair << " at " << k;
    }
}

TEST(CurveForms, CompositeSamplesEachFormLeftToRight)
{
    const std::vector<double> values = curveValues("srgb-inverse|gamma:0.8|srgb:9");
    ASSERT_EQ(values.size(), 9u);
    for (std::size_t k = 0; k < values.size(); ++k) {
        // Nine samples put x at multiples of 1/8. The expected value nests the calls from the
        // inside out, so the form written first is applied first.
        const double x = double(k) / 8;
        EXPECT_DOUBLE_EQ(values[k], valueAt("srgb", "", std::pow(valueAt("srgb-inverse", "", x), 0.8))) << k;
    }
    // Without a length or an image a composite gets 256 elements, like a single curve.
    EXPECT_EQ(curveValues("invert|invert").size(), 256u);
    // The order shows in the numbers: at x = 0.25, gamma before invert gives 1 - 0.0625 = 0.9375,
    // while the reverse would give 0.75 squared, 0.5625.
    EXPECT_EQ(curveValues("gamma:2|invert:5"), (std::vector<double>{1, 0.9375, 0.75, 0.4375, 0}));
    // A single form is the same curve as before composition existed.
    EXPECT_EQ(curveValues("gamma:2.2|linear:0,1"), curveValues("gamma:2.2"));
    EXPECT_TRUE(kahost::isCurveSpec("srgb-inverse|gamma:0.8|srgb"));
    EXPECT_TRUE(kahost::isCurveSpec("lstar"));
    // The name must match as a whole; starting with a known form is not enough.
    EXPECT_FALSE(kahost::isCurveSpec("srgbx"));
}

struct RefusedCase {
    const char* spec;
    const char* reason;  // part of the message
};

// All rows are tried without an image. The malformed stretch specs are still refused for their
// arguments, so those are checked before the image is asked for; only the well-formed
// stretch:2%,98% gets as far as the missing image. For a form without parameters, such as srgb,
// the first field after the name is already the length, hence the message for srgb:1.
const RefusedCase refusedCases[] = {
    {"tone:0,0", "expected tone:SHADOWS,MIDTONES,HIGHLIGHTS"},
    {"tone:1.5,0,0", "SHADOWS must be a lift in [-1, 1]"},
    {"tone:0,0,-2", "HIGHLIGHTS must be a lift in [-1, 1]"},
    {"sigmoid", "expected sigmoid:CONTRAST[,MID][:N]"},
    {"sigmoid:", "CONTRAST must be a number"},
    {"sigmoid:x", "CONTRAST must be a finite number, not 'x'"},
    {"sigmoid:inf", "CONTRAST must be a finite number"},
    {"sigmoid:5,1.5", "MID must be in [0, 1], not 1.5"},
    {"sigmoid:5,0.5,1", "expected sigmoid:CONTRAST[,MID][:N]"},
    {"sigmoid:5:1", "the curve length must be at least 2"},
    {"log", "expected log:GAIN[:N]"},
    {"log:0", "the gain must be above 0"},
    {"log:-2", "the gain must be above 0"},
    {"log:2x", "the gain must be a finite number, not '2x'"},
    {"posterize:1", "LEVELS must be a whole number from 2"},
    {"posterize:2.5", "LEVELS must be a whole number from 2"},
    {"posterize:-4", "LEVELS must be a whole number from 2"},
    {"posterize:nan", "LEVELS must be a finite number"},
    {"threshold:1.5", "the threshold must be in [0, 1], not 1.5"},
    {"threshold:-0.1", "the threshold must be in [0, 1], not -0.1"},
    {"threshold", "expected threshold:T[:N]"},
    {"solarize:2", "the threshold must be in [0, 1], not 2"},
    {"srgb:1", "the curve length must be at least 2"},
    {"srgb:x", "expected a whole number, not 'x'"},
    {"pq:256:2", "too many ':' fields for a pq curve"},
    {"lstar-inverse:0", "the curve length must be at least 2"},
    {"srgb:16|gamma:2", "a composite's length comes once, after its last curve"},
    {"srgb|equalize", "equalize is a table counted from the image"},
    {"srgb|curve.txt", "not a curve form: 'curve.txt'"},
    {"srgb|sharpen:2", "not a curve form: 'sharpen'"},
    {"gamma:0.5|", "a curve on each side of every '|'"},
    {"srgb||srgb", "a curve on each side of every '|'"},
    {"srgb|gamma:-1", "the gamma must be above 0"},
    {"stretch", "expected stretch:LOW%,HIGH%[:N]"},
    {"stretch:5%", "expected stretch:LOW%,HIGH%[:N]"},
    {"stretch:98%,2%", "stretch needs percentiles 0 <= LOW < HIGH <= 100"},
    {"stretch:-1%,50%", "stretch needs percentiles 0 <= LOW < HIGH <= 100"},
    {"stretch:a%,50%", "the percentile must be a finite number"},
    {"stretch:2%,98%", "stretch needs an image as the first argument"},
    {"stretch:2%,98%|srgb", "stretch is made from the image's percentiles, not a function of x"},
};

TEST(CurveForms, BadArgumentsAreRefusedByName)
{
    for (const RefusedCase& c : refusedCases) {
        try {
            // The result is dropped; reaching the next line means that nothing was thrown. An
            // exception of another type is not caught here and fails the test through GoogleTest.
            kahost::makeCurve(c.spec, nullptr);
            ADD_FAILURE() << c.spec << " accepted";
        } catch (const kahost::HostFailure& failure) {
            // The subject is the whole argument as given, for composites too, not just the part at
            // fault.
            EXPECT_EQ(failure.subject(), c.spec);
            EXPECT_NE(std::string(failure.reason()).find(c.reason), std::string::npos)
                << c.spec << ": " << failure.reason();
        }
    }
}

// A composite is split into its parts before any part is read as a file:
// match in one is refused by name, its reference never opened.
TEST(CurveForms, MatchInACompositeIsRefusedUnread)
{
    // Compared in full further down, unlike the table above, which looks only for a part of the
    // message.
    const char* const reason =
        "match is made from the image's and a reference's histograms, not a function of x: it cannot be part of a "
        "composite";
    // match is tried on both sides of the '|', because a check of the first name alone would miss
    // the second spec.
    for (const std::string spec : {"match:ref.png|gamma:2", "gamma:2|match:ref.png"}) {
        // Declared outside the try block so that it can be checked after the refusal; the reader
        // sets it through its reference capture.
        bool read = false;
        const kahost::ReferenceReader reader = [&read](const std::string&) {
            read = true;
            return kahost::ReferenceImage{};
        };
        try {
            kahost::makeCurve(spec, nullptr, 0, 0, reader);
            ADD_FAILURE() << spec << " accepted";
        } catch (const kahost::HostFailure& failure) {
            EXPECT_EQ(failure.subject(), spec);
            EXPECT_EQ(std::string(failure.reason()), reason) << spec;
        }
        EXPECT_FALSE(read) << spec;
        // These queries must answer without throwing even though makeCurve refuses the same spec:
        // they stand outside the try block, so an exception would fail the test.
        EXPECT_FALSE(kahost::isMadeFromImage(spec)) << spec;
        EXPECT_EQ(kahost::fileReadBy(spec), "") << spec;
    }
    // Asked directly for the reference of such a composite, the function throws rather than taking
    // everything after "match:" as a file name.
    EXPECT_THROW(kahost::matchReferenceOf("match:ref.png|gamma:2"), kahost::HostFailure);
}

TEST(CurveForms, HelpListsEveryForm)
{
    // Walks the program's own list of forms, so a form added there without a line in the help
    // fails this test.
    for (const kahost::CurveForm& form : kahost::curveForms())
        EXPECT_NE(kahost::curveFormsHelp().find(form.name), std::string::npos) << form.name;
}

}  // namespace
