// Curve arguments: the values of each curve and the arguments refused.

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "common/host_failure.h"
#include "curves/curves.h"
#include "support/module_fixture.h"

namespace {

// Besides returning the values, it checks the shape of each curve built through it: doubles in a
// single column. Without a second argument there is no image, which specs such as equalize need.
std::vector<double> curveValues(const std::string& spec, const kaArray_tag* first = nullptr)
{
    const kahost::ArrayPtr curve = kahost::makeCurve(spec, first);
    EXPECT_EQ(kaGetClassID(curve.get()), kaDOUBLE_CLASS);
    EXPECT_EQ(kahost::dimensionsOf(curve.get())[1], 1u);
    return testing_support::contentsOf<double>(curve.get());
}

TEST(Curves, Values)
{
    // These samples are sums of powers of two, so they can be compared exactly. The linear curve
    // below shows the limits: 0.25 and anything below give 0, 0.75 and above give 1, and the
    // middle gives 0.5.
    EXPECT_EQ(curveValues("gamma:2:5"), (std::vector<double>{0, 0.0625, 0.25, 0.5625, 1}));
    EXPECT_EQ(curveValues("linear:0.25,0.75:5"), (std::vector<double>{0, 0, 0.5, 1, 1}));
    EXPECT_EQ(curveValues("invert:3"), (std::vector<double>{1, 0.5, 0}));
    EXPECT_EQ(curveValues("gamma:0.5").size(), 256u);
    EXPECT_EQ(curveValues("invert").size(), 256u);
    // Element 128 of 256 stands at 128/255, since the last element, 255, must stand at exactly 1.
    EXPECT_DOUBLE_EQ(curveValues("gamma:2.2")[128], std::pow(128.0 / 255, 2.2));
}

TEST(Curves, EqualizeCountsLevels)
{
    // uint8 levels for N = 4 are p / 64.
    const kahost::ArrayPtr image = testing_support::makeArray<unsigned char>(kaUINT8_CLASS, {4, 1}, {0, 63, 64, 255});
    // 0 and 63 fall in level 0, 64 in level 1 and 255 in level 3. The running count 2, 3, 3, 4
    // over 4 values gives the curve; the empty level 2 repeats its neighbour.
    EXPECT_EQ(curveValues("equalize:4", image.get()), (std::vector<double>{0.5, 0.75, 0.75, 1}));
    // equalize accepts a single level, where gamma and invert refuse a length of 1.
    EXPECT_EQ(curveValues("equalize:1", image.get()), (std::vector<double>{1}));

    // The two values lie on either side of the split between two uint16 levels, so each is counted
    // once.
    const kahost::ArrayPtr wide = testing_support::makeArray<unsigned short>(kaUINT16_CLASS, {2, 1}, {32767, 32768});
    EXPECT_EQ(curveValues("equalize:2", wide.get()), (std::vector<double>{0.5, 1}));

    // NaN and -3 count in level 0, 0.5 in level 2, and 1 and 7 in the last level. That is 2, 2, 3
    // and 5 of 5 values, and NaN stays part of the total.
    const kahost::ArrayPtr floating =
        testing_support::makeArray<double>(kaDOUBLE_CLASS, {5, 1}, {std::nan(""), -3, 0.5, 1, 7});
    EXPECT_EQ(curveValues("equalize:4", floating.get()), (std::vector<double>{0.4, 0.4, 0.6, 1}));

    // With no values to count there is no total to divide by; the curve is then the straight ramp.
    const kahost::ArrayPtr empty = kahost::createArray(kaUINT8_CLASS, {0, 3});
    EXPECT_EQ(curveValues("equalize:3", empty.get()), (std::vector<double>{0, 0.5, 1}));
}

TEST(Curves, EqualizeCountsOfPiecesSumToTheWholeImage)
{
    // With five levels each spans about 13107 values: 0, 9000, 9000 and 123 fall in level 0, none
    // in level 1, and 30000, 40000 and 65535 in levels 2, 3 and 4.
    const std::vector<unsigned short> values = {0, 9000, 9000, 40000, 65535, 123, 30000};
    const kahost::ArrayPtr whole = testing_support::makeArray<unsigned short>(kaUINT16_CLASS, {7, 1}, values);
    const kahost::ArrayPtr head =
        testing_support::makeArray<unsigned short>(kaUINT16_CLASS, {3, 1}, {values.begin(), values.begin() + 3});
    // The second piece has another shape than the first on purpose: only the values count, not
    // their arrangement.
    const kahost::ArrayPtr tail =
        testing_support::makeArray<unsigned short>(kaUINT16_CLASS, {2, 2}, {values.begin() + 3, values.end()});
    // The vector's size chooses the number of levels, and the calls add to what it holds, so it
    // must start at zero.
    std::vector<std::uint64_t> counts(5, 0);
    kahost::addLevelCounts(head.get(), counts, "pieces");
    kahost::addLevelCounts(tail.get(), counts, "pieces");
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{4, 0, 1, 1, 1}));
    // Equal counts must lead to exactly the curve made from the whole image, so an image can be
    // counted in pieces without changing the result.
    EXPECT_EQ(testing_support::contentsOf<double>(kahost::equalizeCurveFromCounts(counts).get()),
              curveValues("equalize:5", whole.get()));

    const kahost::ArrayPtr logical = kahost::createArray(kaLOGICAL_CLASS, {2, 2});
    EXPECT_THROW(kahost::addLevelCounts(logical.get(), counts, "pieces"), kahost::HostFailure);
}

TEST(Curves, BadArgumentsAreRefusedByName)
{
    // An image is passed so that equalize:0 is refused for its length and not for want of an
    // image.
    const kahost::ArrayPtr image = kahost::createArray(kaUINT8_CLASS, {2, 2});
    const kahost::ArrayPtr logical = kahost::createArray(kaLOGICAL_CLASS, {2, 2});
    // Covers missing, zero, negative, non-finite and overflowing numbers, text after a number, a
    // space before one, lengths below 2 or far too large, extra fields, and linear bounds that are
    // equal or reversed.
    for (const char* spec :
         {"gamma",         "gamma:",         "gamma:0",        "gamma:-1",   "gamma:inf",  "gamma:nan",
          "gamma:1e999",   "gamma:2x",       "gamma:2:1",      "gamma:2:0",  "gamma:2:-5", "gamma:2:99999999999999",
          "gamma:2:256:1", "linear:0.8,0.2", "linear:0.5,0.5", "linear:a,b", "linear:0.1", "linear:0,1,2",
          "invert:1",      "invert:x",       "equalize:0",     "gamma: 2"}) {
        try {
            kahost::makeCurve(spec, image.get());
            ADD_FAILURE() << spec << " accepted";
        } catch (const kahost::HostFailure& failure) {
            EXPECT_EQ(failure.subject(), spec);
        }
    }
    // A string from Python may hold a NUL, which must not end the number.
    EXPECT_THROW(kahost::makeCurve(std::string("gamma:0.5\0junk", 14), nullptr), kahost::HostFailure);
    // equalize needs an image to count, and a logical one is not accepted.
    EXPECT_THROW(kahost::makeCurve("equalize", nullptr), kahost::HostFailure);
    EXPECT_THROW(kahost::makeCurve("equalize", logical.get()), kahost::HostFailure);
    EXPECT_TRUE(kahost::isCurveSpec("gamma:2"));
    // A longer name that starts with a known one is no curve, and neither is a file name; callers
    // can use this to tell curves from files.
    EXPECT_FALSE(kahost::isCurveSpec("gammas:2"));
    EXPECT_FALSE(kahost::isCurveSpec("photo.png"));
}

// An image matched to itself already has the reference's histogram: every
// value comes back as it was, the highest among them too.
TEST(Curves, MatchingAnImageToItselfLeavesItUnchanged)
{
    // One image with repeated values and gaps, one with a single value throughout, and one of 16
    // bits. Their highest values, 201, 128 and 65534, lie below the top of their class, so a curve
    // that stretched the maximum to full range would show.
    std::vector<kahost::ArrayPtr> images;
    images.push_back(testing_support::makeArray<unsigned char>(kaUINT8_CLASS, {2, 3}, {0, 7, 7, 90, 200, 201}));
    images.push_back(testing_support::makeArray<unsigned char>(kaUINT8_CLASS, {1, 2}, {128, 128}));
    images.push_back(
        testing_support::makeArray<unsigned short>(kaUINT16_CLASS, {3, 2}, {5, 5, 1000, 40000, 40001, 65534}));
    for (const kahost::ArrayPtr& image : images) {
        // Stands in for reading a file: whatever name it is given, it returns a fresh copy of the
        // current image. It holds the image by reference and so must not outlive this pass of the
        // loop.
        const kahost::ReferenceReader itself = [&](const std::string&) {
            kahost::ReferenceImage copy;
            copy.file = kahost::createArray(kaGetClassID(image.get()), kahost::dimensionsOf(image.get()));
            // The copy was created with the same class and dimensions, so both buffers have the
            // same number of bytes.
            std::memcpy(kaGetData(copy.file.get()), kaGetData(image.get()), kahost::dataBytesOf(image.get()));
            return copy;
        };
        const kahost::ArrayPtr curve = kahost::makeCurve("match:itself.npy", image.get(), 0, 0, itself);
        const kahost::ArrayPtr mapped = testing_support::mapThrough(image.get(), curve.get());
        // memcmp below reads this many bytes from both arrays, so the sizes have to agree first.
        ASSERT_EQ(kahost::dataBytesOf(mapped.get()), kahost::dataBytesOf(image.get()));
        EXPECT_EQ(std::memcmp(kaGetData(mapped.get()), kaGetData(image.get()), kahost::dataBytesOf(image.get())), 0)
            << "image of class " << kaGetClassID(image.get());
    }
}

void expectNear(const std::vector<double>& got, const std::vector<double>& expected, const std::string& spec)
{
    // Guards the indexing of expected below. A failed ASSERT returns from this helper only, so the
    // calling test goes on with its next case.
    ASSERT_EQ(got.size(), expected.size()) << spec;
    for (std::size_t k = 0; k < got.size(); ++k)
        EXPECT_NEAR(got[k], expected[k], 1e-12) << spec << " at " << k;
}

TEST(Curves, PointsAndLevelsValues)
{
    // The curved rows can be checked by hand. For points:0,0/0.5,0.8/1,1 at x = 0.25, the middle
    // of the first piece, the mean of its ends is 0.4 and the tangents add 0.5 / 8 * (1.6 - 1) =
    // 0.0375, giving 0.4375. The third number of levels is a gamma applied as its reciprocal: with
    // 2, x = 0.5 gives the square root of 0.5.
    const struct {
        const char* spec;
        std::vector<double> values;
    } cases[] = {
        {"points:0,0/1,1:5", {0, 0.25, 0.5, 0.75, 1}},
        {"points:0.25,0.2/0.75,0.6:5", {0.2, 0.2, 0.4, 0.6, 0.6}},               // constant beyond the end points
        {"points:0,0/0.5,0.8/1,1:5", {0, 0.4375, 0.8, 0.9375, 1}},               // Hermite pieces, tangents 1.6, 1, 0.4
        {"points:0,0/0.4,0.5/0.6,0.5/1,1:6", {0, 0.3125, 0.5, 0.5, 0.6875, 1}},  // a flat piece stays flat
        {"levels:0.2,0.8:5", {0, 0.05 / 0.6, 0.5, 0.55 / 0.6, 1}},
        {"levels:0,1,2:5", {0, 0.5, std::sqrt(0.5), std::sqrt(0.75), 1}},
        {"levels:0.5,1,0.5:3", {0, 0, 1}},
    };
    for (const auto& c : cases)
        expectNear(curveValues(c.spec), c.values, c.spec);
    EXPECT_EQ(curveValues("points:0,0/1,1").size(), 256u);
    // Without a gamma, levels is the linear curve, equal to the last bit.
    EXPECT_EQ(curveValues("levels:0,1"), curveValues("linear:0,1"));
}

TEST(Curves, PointsStayMonotoneAndInRange)
{
    // Steep and shallow pieces side by side, where unlimited cubic tangents overshoot.
    for (const char* spec :
         {"points:0,0/0.1,0.05/0.2,0.9/1,1:1001", "points:0,0/0.05,1/1,1:1001", "points:0,1/0.5,0.9/0.52,0/1,0:1001"}) {
        const std::vector<double> values = curveValues(spec);
        // The last spec falls from 1 to 0, so the direction to check is taken from the curve's two
        // ends.
        const bool rising = values.back() >= values.front();
        for (std::size_t k = 1; k < values.size(); ++k) {
            // Equal neighbours are allowed, as flat pieces must stay flat, but a step against the
            // direction is the overshoot being looked for.
            ASSERT_TRUE(rising ? values[k] >= values[k - 1] : values[k] <= values[k - 1]) << spec << " at " << k;
            ASSERT_TRUE(values[k] >= 0 && values[k] <= 1) << spec << " at " << k;
        }
    }
}

TEST(Curves, MalformedPointsAndLevelsAreRefusedByName)
{
    // Points need at least two pairs, x strictly ascending, and both coordinates in [0, 1]; levels
    // needs LOW below HIGH and a finite gamma above 0. The last spline meets the rules on order
    // and range and is refused all the same: its points are 1e-300 apart, which makes slopes of
    // about 1e300.
    for (const char* spec : {"points",
                             "points:",
                             "points:0,0",
                             "points:0,0/0,1",
                             "points:0.5,0/0.2,1",
                             "points:0,0/1,2",
                             "points:-0.1,0/1,1",
                             "points:0,0/1",
                             "points:0,0/1,1,1",
                             "points:0,0/1,1:1",
                             "points:a,0/1,1",
                             "points:0,0//1,1",
                             "points:0,0/1,1:256:2",
                             "points:0,0/1,nan",
                             "levels",
                             "levels:0.5",
                             "levels:0.8,0.2",
                             "levels:0.5,0.5",
                             "levels:0,1,0",
                             "levels:0,1,-1",
                             "levels:0,1,2,3",
                             "levels:0,1:1",
                             "levels:0,1,inf",
                             "levels:x,1",
                             "spline:0,0",
                             "spline:0.5,0/0.2,1",
                             "spline:0,0/1,2",
                             "spline:0,0//1,1",
                             "spline:0,0/1e-300,1/2e-300,0/1,1"}) {
        try {
            kahost::makeCurve(spec, nullptr);
            ADD_FAILURE() << spec << " accepted";
        } catch (const kahost::HostFailure& failure) {
            EXPECT_EQ(failure.subject(), spec);
        }
    }
}

// Curve numbers at the ends of the double range.
struct CurveNumberCase {
    const char* argument;
    // An empty vector is what marks a row as refused; the test chooses its branch by it.
    std::vector<double> values;  // expected curve, empty when refused
    const char* reason;          // part of the message when refused
};

// The width from -1e308 to 1e308 is 2e308, more than a double holds, yet each x in [0, 1] must
// still land at 0.5. 1e-310 is a subnormal whose reciprocal overflows. 1e-400 rounds to 0 and so
// is refused as not above 0, while 1e309 becomes infinite. Leading zeros in a length are harmless,
// and 67108865 is one more than the longest curve.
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
    if (c.values.empty()) {
        try {
            kahost::makeCurve(c.argument, nullptr);
            ADD_FAILURE() << c.argument << " was accepted";
        } catch (const kahost::HostFailure& failure) {
            EXPECT_EQ(failure.subject(), c.argument);
            EXPECT_NE(std::string(failure.reason()).find(c.reason), std::string::npos) << failure.reason();
        }
        // Without this return, a refused row would call makeCurve again below, outside the try
        // block.
        return;
    }
    const kahost::ArrayPtr curve = kahost::makeCurve(c.argument, nullptr);
    // The loop reads through a bare pointer, so the number of elements must be right before it
    // starts.
    ASSERT_EQ(kaGetNumberOfElements(curve.get()), c.values.size());
    // Points into the curve's own storage, so curve has to stay in scope for as long as this is
    // used.
    const double* values = kahost::dataOf<double>(curve.get());
    for (std::size_t k = 0; k < c.values.size(); ++k)
        EXPECT_DOUBLE_EQ(values[k], c.values[k]) << c.argument << " element " << k;
}

INSTANTIATE_TEST_SUITE_P(Edges, CurveNumbers, testing::ValuesIn(curveNumberCases),
                         [](const testing::TestParamInfo<CurveNumberCase>& info) {
                             // Test names may hold only letters, digits and underscores, so each
                             // other character of the argument becomes '_'. The index at the end
                             // keeps arguments apart that differ only in such characters. The cast
                             // is needed because isalnum is undefined for negative char values.
                             std::string name;
                             for (const char ch : std::string(info.param.argument))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name + "_" + std::to_string(info.index);
                         });

}  // namespace
