// Curves drawn through control points as the programs that made them draw
// them: the natural cubic spline (spline:, Photoshop's .acv) and GIMP's
// curves; and GIMP's store of presets, one chosen by number or name.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/host_failure.h"
#include "curves/curves.h"
#include "support/module_fixture.h"
#include "support/npy_bytes.h"
#include "support/run_kahost.h"

namespace {

using testing_support::KahostRun;
using testing_support::quoted;
using testing_support::TempFolder;

struct Knot {
    double x, y;
};

// The natural cubic spline through the knots, from its definition: a cubic
// on each piece through its two knots, with the first and second
// derivatives continuous at the inner knots and the second derivative 0 at
// both ends. Continuity of the first derivative gives, for the second
// derivatives M at the inner knots, the tridiagonal system
//   h[i-1] M[i-1] + 2 (h[i-1] + h[i]) M[i] + h[i] M[i+1] = 6 (s[i] - s[i-1])
// (h the pieces' widths, s their slopes), solved here as a dense system by
// Gaussian elimination with partial pivoting. Unclamped; constant beyond
// the end knots.
class NaturalSpline {
public:
    explicit NaturalSpline(std::vector<Knot> knots) : k_(std::move(knots)), m_(k_.size(), 0.0)
    {
        const std::size_t inner = k_.size() - 2;
        std::vector<std::vector<double>> a(inner, std::vector<double>(inner + 1, 0.0));
        for (std::size_t r = 0; r < inner; ++r) {
            const std::size_t i = r + 1;
            const double before = k_[i].x - k_[i - 1].x, after = k_[i + 1].x - k_[i].x;
            if (r > 0)
                a[r][r - 1] = before;
            a[r][r] = 2 * (before + after);
            if (r + 1 < inner)
                a[r][r + 1] = after;
            a[r][inner] = 6 * ((k_[i + 1].y - k_[i].y) / after - (k_[i].y - k_[i - 1].y) / before);
        }
        for (std::size_t c = 0; c < inner; ++c) {
            std::size_t pivot = c;
            for (std::size_t r = c + 1; r < inner; ++r)
                if (std::abs(a[r][c]) > std::abs(a[pivot][c]))
                    pivot = r;
            std::swap(a[c], a[pivot]);
            for (std::size_t r = c + 1; r < inner; ++r) {
                const double f = a[r][c] / a[c][c];
                for (std::size_t j = c; j <= inner; ++j)
                    a[r][j] -= f * a[c][j];
            }
        }
        for (std::size_t c = inner; c-- > 0;) {
            double sum = a[c][inner];
            for (std::size_t j = c + 1; j < inner; ++j)
                sum -= a[c][j] * m_[j + 1];
            m_[c + 1] = sum / a[c][c];
        }
    }

    double operator()(double x) const
    {
        if (x <= k_.front().x)
            return k_.front().y;
        if (x >= k_.back().x)
            return k_.back().y;
        std::size_t i = 0;
        while (x > k_[i + 1].x)
            ++i;
        // The piece as a polynomial in d = x - x[i].
        const double h = k_[i + 1].x - k_[i].x, d = x - k_[i].x;
        const double slope = (k_[i + 1].y - k_[i].y) / h - h * (2 * m_[i] + m_[i + 1]) / 6;
        return k_[i].y + slope * d + m_[i] / 2 * d * d + (m_[i + 1] - m_[i]) / (6 * h) * d * d * d;
    }

private:
    std::vector<Knot> k_;
    std::vector<double> m_;
};

std::vector<double> columnOf(const std::string& argument, std::size_t length = 0)
{
    std::vector<kahost::ArrayPtr> curves = kahost::curvesNamedBy(argument, nullptr, length);
    EXPECT_EQ(curves.size(), 1u) << argument;
    return curves.empty() ? std::vector<double>() : testing_support::contentsOf<double>(curves[0].get());
}

std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// A .acv of one (composite) curve through points on 0 to 255, its words
// big-endian, each point as (output, input).
std::string acvOf(const std::vector<std::pair<unsigned, unsigned>>& points)
{
    std::vector<unsigned> words = {4, 1, unsigned(points.size())};
    for (const auto& [x, y] : points) {
        words.push_back(y);
        words.push_back(x);
    }
    std::string bytes;
    for (const unsigned word : words) {
        bytes += char(word >> 8);
        bytes += char(word & 0xff);
    }
    return bytes;
}

struct SplineCase {
    const char* name;
    std::vector<std::pair<unsigned, unsigned>> points;  // on 0 to 255
    bool leavesTheRange;                                // the spline leaves [0, 1] and is clamped
};

const SplineCase splineCases[] = {
    {"sCurve", {{0, 0}, {64, 40}, {128, 160}, {192, 210}, {255, 255}}, false},
    {"swings", {{0, 0}, {40, 250}, {80, 10}, {255, 255}}, true},
    {"flatEnds", {{30, 60}, {220, 200}}, false},
    {"threePoints", {{0, 20}, {100, 200}, {255, 230}}, false},
};

class NaturalSplineCurve : public testing::TestWithParam<SplineCase> {};

// spline: and a .acv of the same points both give the natural spline,
// clamped to [0, 1], at every sampled element.
TEST_P(NaturalSplineCurve, IsTheNaturalCubicThroughThePoints)
{
    std::vector<Knot> knots;
    std::string form = "spline:";
    for (const auto& [x, y] : GetParam().points) {
        knots.push_back({x / 255.0, y / 255.0});
        form += (form.size() > 7 ? "/" : "") + number(x / 255.0) + "," + number(y / 255.0);
    }
    const NaturalSpline spline(knots);
    TempFolder folder;
    const std::string acv = folder.write("curve.acv", acvOf(GetParam().points));
    const std::pair<std::string, std::size_t> curves[] = {{form + ":4097", 4097}, {acv, 65536}};
    for (const auto& [argument, length] : curves) {
        const std::vector<double> values = columnOf(argument);
        ASSERT_EQ(values.size(), length) << argument;
        bool clamped = false;
        for (std::size_t k = 0; k < length; k += 7) {
            const double y = spline(double(k) / double(length - 1));
            clamped = clamped || y < 0 || y > 1;
            ASSERT_NEAR(values[k], std::clamp(y, 0.0, 1.0), 1e-12) << argument << ", element " << k;
        }
        EXPECT_EQ(clamped, GetParam().leavesTheRange) << argument;
    }
}

INSTANTIATE_TEST_SUITE_P(Points, NaturalSplineCurve, testing::ValuesIn(splineCases),
                         [](const testing::TestParamInfo<SplineCase>& info) { return std::string(info.param.name); });

double bezier(double y0, double y1, double y2, double y3, double t)
{
    const double u = 1 - t;
    return y0 * u * u * u + 3 * y1 * u * u * t + 3 * y2 * u * t * t + y3 * t * t * t;
}

struct GimpSmoothCase {
    const char* name;
    const char* curve;             // the properties of a (curve ...) without samples
    std::vector<double> expected;  // the samples GIMP computes, at x = i / (n - 1)
};

// Each piece is a cubic Bezier with its inner handles at a third and two
// thirds of the way in x; the handles' heights follow the slope from the
// neighbour beyond the piece's other end, or, with no such neighbour (an
// end, or a corner point), point at the other handle.
const GimpSmoothCase gimpSmoothCases[] = {
    // (0, 0), (0.25, 0.5), (1, 1), five samples. First piece: only a right
    // neighbour, slope (1 - 0)/(1 - 0) = 1, y2 = 0.5 - 0.25/3, y1 = y2/2;
    // one sample step. Second: only a left neighbour, slope 1, y1 = 0.5 +
    // 0.75/3, y2 = 1 + (y1 - 1)/2; samples at t = 1/3 and 2/3.
    {"smooth",
     "(n-points 3) (points 6 0 0 0.25 0.5 1 1) (n-samples 5)",
     {0, 0.5, bezier(0.5, 0.75, 0.875, 1, 1.0 / 3), bezier(0.5, 0.75, 0.875, 1, 2.0 / 3), 1}},
    // (0, 0), a corner at (0.25, 0.5), (0.5, 0.6), (1, 1): the corner's
    // pieces see no neighbour across it; the last piece's left neighbour is
    // the corner, slope (1 - 0.5)/(1 - 0.25) = 2/3, y1 = 0.6 + (2/3)(0.5/3).
    {"corner",
     "(points 8 0 0 0.25 0.5 0.5 0.6 1 1) (point-types 4 smooth corner smooth smooth) (n-samples 5)",
     {0, 0.5, 0.6, bezier(0.6, 0.6 + 1.0 / 9, 1 + (0.6 + 1.0 / 9 - 1) / 2, 1, 0.5), 1}},
};

class GimpSmoothCurve : public testing::TestWithParam<GimpSmoothCase> {};

// A curve saved without samples maps through the samples GIMP computes
// from its points, straight lines between them.
TEST_P(GimpSmoothCurve, MapsThroughTheSamplesGimpComputes)
{
    TempFolder folder;
    const std::string path =
        folder.write("smooth.curves",
                     std::string("# GIMP curves tool settings\n(channel value)\n(curve ") + GetParam().curve + ")\n");
    const std::vector<double>& s = GetParam().expected;
    const std::vector<double> values = columnOf(path);
    ASSERT_EQ(values.size(), 65536u);
    for (std::size_t k = 0; k < values.size(); k += 97) {
        const double at = double(k) / 65535 * double(s.size() - 1);
        const std::size_t i = std::min(std::size_t(at), s.size() - 2);
        ASSERT_NEAR(values[k], s[i] + (s[i + 1] - s[i]) * (at - double(i)), 1e-12) << "element " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Curves, GimpSmoothCurve, testing::ValuesIn(gimpSmoothCases),
                         [](const testing::TestParamInfo<GimpSmoothCase>& info) {
                             return std::string(info.param.name);
                         });

// A preset whose value curve is the straight line through two samples.
std::string preset(const std::string& name, const char* samples)
{
    return "(GimpCurvesConfig " + name +
           "\n    (time 0)\n    (linear no)\n    (channel value)\n    (curve\n"
           "        (curve-type smooth)\n        (n-points 17)\n"
           "        (points 34 0 0 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 "
           "-1 -1 -1 -1 1 1)\n"
           "        (point-types 17 smooth smooth smooth smooth smooth smooth smooth smooth smooth smooth smooth "
           "smooth smooth smooth smooth smooth smooth)\n"
           "        (n-samples 2)\n        (samples 2 " +
           samples + ")))\n";
}

// GIMP's store: the last used settings unnamed, then the named presets.
const std::string presetStore = "# settings\n\n" + preset("\"\"", "0 0.5") + preset("\"Warm\"", "1 0") +
                                preset("\"Cross process\"", "0.25 1") + "\n# end of settings\n";

TEST(GimpPresetStore, APresetIsChosenByNumberOrName)
{
    TempFolder folder;
    const std::string store = folder.write("GimpCurvesConfig.settings", presetStore);
    EXPECT_TRUE(kahost::isCurveFile(store));
    const struct {
        const char* choice;
        double first, last;
    } choices[] = {{"#1", 0, 0.5}, {"#2", 1, 0}, {"#Warm", 1, 0}, {"#3", 0.25, 1}, {"#Cross process", 0.25, 1}};
    for (const auto& c : choices) {
        const std::vector<double> values = columnOf(store + c.choice);
        ASSERT_EQ(values.size(), 65536u) << c.choice;
        EXPECT_EQ(values.front(), c.first) << c.choice;
        EXPECT_EQ(values.back(), c.last) << c.choice;
    }
}

TEST(GimpPresetStore, WithoutAChoiceOrWithAWrongOneIsRefusedWithTheList)
{
    TempFolder folder;
    const std::string store = folder.write("GimpCurvesConfig.settings", presetStore);
    const std::string list = "1 (no name), 2 \"Warm\", 3 \"Cross process\"";
    const std::pair<std::string, std::string> cases[] = {
        {"", "holds 3 presets: choose one as " + store + "#N or " + store + "#NAME: " + list},
        {"#4", "no preset 4: it holds 3: " + list},
        {"#0", "no preset 0: it holds 3: " + list},
        {"#Cool", "no preset named \"Cool\": " + list},
    };
    for (const auto& [choice, reason] : cases) {
        try {
            kahost::curvesNamedBy(store + choice, nullptr);
            ADD_FAILURE() << choice << ": accepted";
        } catch (const kahost::HostFailure& failure) {
            EXPECT_EQ(failure.subject(), store) << choice;
            EXPECT_EQ(failure.reason(), reason) << choice;
        }
    }
    // A name two presets share chooses neither.
    const std::string twice =
        folder.write("twice.settings", "# settings\n" + preset("\"Warm\"", "1 0") + preset("\"Warm\"", "0 1"));
    try {
        kahost::curvesNamedBy(twice + "#Warm", nullptr);
        ADD_FAILURE() << "a shared name: accepted";
    } catch (const kahost::HostFailure& failure) {
        EXPECT_STREQ(failure.reason(),
                     "more than one preset is named \"Warm\": choose by number: 1 \"Warm\", 2 \"Warm\"");
    }
    EXPECT_EQ(columnOf(twice + "#2").front(), 0.0);
}

// A '#' belongs to a file's name where the whole argument names a file;
// only a GIMP file takes a choice of preset.
TEST(GimpPresetStore, HashIsAChoiceOnlyAfterAFileName)
{
    TempFolder folder;
    const std::string hashed = folder.write("take#1.csv", "0\n0.5\n1\n");
    EXPECT_EQ(columnOf(hashed), (std::vector<double>{0, 0.5, 1}));
    const std::string csv = folder.write("plain.csv", "0\n1\n");
    try {
        kahost::curvesNamedBy(csv + "#1", nullptr);
        ADD_FAILURE() << "accepted";
    } catch (const kahost::HostFailure& failure) {
        EXPECT_EQ(failure.subject(), csv + "#1");
        EXPECT_STREQ(failure.reason(),
                     ("only a GIMP curves file holds presets to choose with '#': " + csv + " is not one").c_str());
    }
}

TEST(GimpPresetStore, CurveListsThePresetsAndMapUsesTheChosenOne)
{
    TempFolder folder;
    const std::string store = folder.write("GimpCurvesConfig.settings", presetStore);
    KahostRun run = testing_support::kahost(folder, "curve " + quoted(store));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, store + ": 3 presets; choose one as " + store + "#N or " + store +
                           "#NAME\n  1  (no name)\n  2  Warm\n  3  Cross process\n");
    run = testing_support::kahost(folder, "curve " + quoted(store + "#Warm"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(
        run.out.find("#Warm: 65536 elements, min 0, max 1; at 0, 0.25, 0.5, 0.75, 1: 1 0.749996 0.499992 0.250004 0\n"),
        std::string::npos)
        << run.out;
    // The chosen preset inverts; the .npy of 0 and 255 comes out 255 and 0.
    const std::string image =
        folder.write("gray.npy", testing_support::npyFile("|u1", false, "(2,)", std::string("\x00\xff", 2)));
    const std::string out = folder.file("out.npy");
    run =
        testing_support::kahost(folder, "map -c " + quoted(store + "#2") + " -o " + quoted(out) + " " + quoted(image));
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string mapped = testing_support::readWhole(out);
    EXPECT_EQ(mapped.substr(mapped.size() - 2), std::string("\xff\x00", 2));
    run = testing_support::kahost(folder, "map -c " + quoted(store) + " -o " + quoted(out) + " " + quoted(image));
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("holds 3 presets: choose one as"), std::string::npos) << run.err;
}

}  // namespace
