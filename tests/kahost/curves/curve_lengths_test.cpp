// A curve given without a length follows the image's class, and --bits B
// maps integer values that use the low B bits through a curve over
// [0, 2^B - 1], handed to the module as its full-range equivalent.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/host_failure.h"
#include "curves/curve_bits.h"
#include "curves/curves.h"
#include "io/npy_format.h"
#include "support/module_fixture.h"
#include "support/npy_bytes.h"
#include "support/npy_in_memory.h"
#include "support/reference.h"
#include "support/run_kahost.h"

namespace {

using testing_support::KahostRun;
using testing_support::quoted;
using testing_support::TempFolder;

struct LengthCase {
    const char* name;
    kaClassID id;  // kaUNKNOWN_CLASS: no image
    // Elements expected when the spec names no length.
    std::size_t length;
};

// Without an image, and for the 8-bit classes, a curve has 256 elements; uint16 and the floating
// classes get 65536, one for each uint16 level.
const LengthCase lengthCases[] = {
    {"noImage", kaUNKNOWN_CLASS, 256}, {"uint8", kaUINT8_CLASS, 256},     {"int8", kaINT8_CLASS, 256},
    {"uint16", kaUINT16_CLASS, 65536}, {"single", kaSINGLE_CLASS, 65536}, {"double", kaDOUBLE_CLASS, 65536},
};

// Adds nothing to the base class; it only carries the parameter for TEST_P.
class DefaultLength : public testing::TestWithParam<LengthCase> {};

TEST_P(DefaultLength, FollowsTheFirstInputsClass)
{
    // Only the class matters for the lengths tested here, so the smallest of images will do.
    const kahost::ArrayPtr image =
        GetParam().id == kaUNKNOWN_CLASS ? nullptr : kahost::createArray(GetParam().id, {2, 2});
    const auto lengthOf = [&](const std::string& spec) {
        return std::size_t(kaGetNumberOfElements(kahost::makeCurve(spec, image.get()).get()));
    };
    EXPECT_EQ(lengthOf("gamma:0.5"), GetParam().length);
    // A composite without a length follows the image in the same way as a single curve.
    EXPECT_EQ(lengthOf("srgb-inverse|gamma:0.8|srgb"), GetParam().length);
    // A length in the spec wins over the image's class, whatever that class is.
    EXPECT_EQ(lengthOf("gamma:0.5:1000"), 1000u);
    // equalize counts the image's values, so the row without an image cannot ask for it: makeCurve
    // refuses equalize there.
    if (GetParam().id == kaUINT8_CLASS || GetParam().id == kaUINT16_CLASS || GetParam().id == kaDOUBLE_CLASS) {
        EXPECT_EQ(lengthOf("equalize"), GetParam().length);  // as many levels as elements
    }
}

// The row's name becomes the end of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Classes, DefaultLength, testing::ValuesIn(lengthCases),
                         [](const testing::TestParamInfo<LengthCase>& info) { return std::string(info.param.name); });

// A uint16 .npy of 256 x 256 values.
std::string uint16Npy(const TempFolder& folder, const std::string& name, const std::vector<unsigned short>& values)
{
    // The values' bytes are copied as they lie in memory under a header that says little-endian,
    // so this presumes a little-endian host.
    std::string data(reinterpret_cast<const char*>(values.data()), values.size() * 2);
    // Fills the rest with zeros, so a short list still gives 256 x 256 elements; the caller sees
    // those extra zeros when it decodes the file. Values beyond 65536 would be cut off.
    data.resize(65536 * 2, '\0');
    return folder.write(name, testing_support::npyFile("<u2", false, "(256, 256)", data));
}

std::vector<unsigned short> uint16Values(const std::string& path)
{
    // Inputs and outputs are both read back through this function, so the two vectors share one
    // element order and can be compared directly.
    const std::string bytes = testing_support::readWhole(path);
    const kahost::ArrayPtr array =
        testing_support::decodeNpy(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), path);
    return testing_support::contentsOf<unsigned short>(array.get());
}

// Computes the result independently of the curve code: p is limited to top, divided by it, raised
// to g and scaled to 65535. With top = 4095, the input 5000 counts as 4095 and gives the ratio 1,
// the same as the highest level.
std::vector<unsigned short> expectedThrough(const std::vector<unsigned short>& input, double top, double g)
{
    std::vector<unsigned short> expected;
    for (const unsigned short p : input)
        expected.push_back((unsigned short)reference::scaledValue(std::pow(std::min(double(p), top) / top, g), 65535));
    return expected;
}

// A plain TEST that shares its name with the fixture above. The parameterised suite is registered
// as Classes/DefaultLength, so the two do not clash.
TEST(DefaultLength, SixteenBitRampKeepsEveryLevelInCallAndMap)
{
    TempFolder folder;
    std::vector<unsigned short> ramp(65536);
    // The index is a size_t because an unsigned short would wrap to 0 after 65535 and the loop
    // would not end.
    for (std::size_t p = 0; p < ramp.size(); ++p)
        ramp[p] = (unsigned short)p;
    const std::string input = uint16Npy(folder, "ramp.npy", ramp);
    // Expectations come from the file as decoded, not from the ramp, so they have the same element
    // order as the outputs.
    const std::vector<unsigned short> decoded = uint16Values(input);
    const std::vector<unsigned short> expected = expectedThrough(decoded, 65535, 0.5);
    KahostRun run = testing_support::kahost(
        folder, "call -o " + quoted(folder.file("call.npy")) + " tonelut " + quoted(input) + " gamma:0.5");
    // Stops here on failure, before an output file that may not exist is read, and shows the
    // program's error text.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(uint16Values(folder.file("call.npy")), expected);
    // The same curve through the other command must give the same values. Neither command names a
    // length; a 256-element curve would merge neighbouring levels of the ramp.
    run =
        testing_support::kahost(folder, "map -c gamma:0.5 -o " + quoted(folder.file("map.npy")) + " " + quoted(input));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(uint16Values(folder.file("map.npy")), expected);
}

TEST(Bits, TwelveBitRampThroughGammaInCallAndMap)
{
    TempFolder folder;
    std::vector<unsigned short> values;
    for (unsigned p = 0; p < 4096; ++p)
        values.push_back((unsigned short)p);
    values.insert(values.end(), {4096, 40000, 65535});  // above 12 bits: the curve's last element
    const std::string input = uint16Npy(folder, "twelve.npy", values);
    const std::vector<unsigned short> decoded = uint16Values(input);
    // Here top is 2^12 - 1, so level 4095 already reaches the end of the curve. The zeros that
    // fill up the file are part of the comparison too.
    const std::vector<unsigned short> expected = expectedThrough(decoded, 4095, 0.5);
    KahostRun run = testing_support::kahost(
        folder, "call --bits 12 -o " + quoted(folder.file("call.npy")) + " tonelut " + quoted(input) + " gamma:0.5");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(uint16Values(folder.file("call.npy")), expected);
    run = testing_support::kahost(
        folder, "map --bits 12 -c gamma:0.5 -o " + quoted(folder.file("map.npy")) + " " + quoted(input));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(uint16Values(folder.file("map.npy")), expected);
}

TEST(Bits, FullRangeCurveTakesTheNearestElement)
{
    const kahost::ArrayPtr curve = testing_support::makeCurve({0, 0.5, 1});
    // Two bits leave the levels 0 to 3, spread over the three elements in steps of 2/3. Positions
    // 2/3 and 4/3 both round to element 1, hence 0.5 twice. The result has one element for each
    // uint8 level.
    const std::vector<double> full =
        testing_support::contentsOf<double>(kahost::fullRangeCurve(curve.get(), 2, kaUINT8_CLASS, "c").get());
    ASSERT_EQ(full.size(), 256u);
    // q = 0, 1, 2, 3 sit at 0, 2/3, 4/3 and 2 of the curve's three elements.
    EXPECT_EQ(std::vector<double>(full.begin(), full.begin() + 5), (std::vector<double>{0, 0.5, 0.5, 1, 1}));
    // Levels above 3 do not fit in two bits and take the curve's last element, up to level 255.
    EXPECT_EQ(full.back(), 1);
}

TEST(Bits, EqualizeCountsTheLevelsOfTheLowBits)
{
    const kahost::ArrayPtr image =
        testing_support::makeArray<unsigned short>(kaUINT16_CLASS, {4, 1}, {0, 1000, 4095, 5000});
    // Element p is the share of values at or below p. One value of four is 0, giving 0.25, and
    // 1000 raises it to 0.5. 5000 is above 12 bits and counts as 4095, so the last step goes from
    // 0.5 to 1.
    const std::vector<double> curve =
        testing_support::contentsOf<double>(kahost::curveOnLowBits("equalize", image.get(), 12).get());
    ASSERT_EQ(curve.size(), 4096u);
    EXPECT_EQ(curve[0], 0.25);
    // The curve stays flat between occupied levels; checking both sides of each step shows that it
    // falls on the exact level.
    EXPECT_EQ(curve[999], 0.25);
    EXPECT_EQ(curve[1000], 0.5);
    EXPECT_EQ(curve[4094], 0.5);
    EXPECT_EQ(curve[4095], 1);
}

struct BitsRefusal {
    const char* name;
    std::string arguments;  // IMAGE8, IMAGE16 and DOUBLE stand for files
    // Part of the error output; rows that begin with "kahost: " also fix what the message names as
    // its subject.
    const char* message;
};

const BitsRefusal bitsRefusals[] = {
    {"zero", "call --bits 0 tonelut IMAGE16 gamma:2", "kahost: --bits: must be from 1 to 16, not 0"},
    {"seventeen", "call --bits 17 tonelut IMAGE16 gamma:2", "kahost: --bits: must be from 1 to 16, not 17"},
    {"moreThanUint8", "call --bits 12 tonelut IMAGE8 gamma:2", "--bits 12 is more than a uint8 image holds"},
    {"floating", "call --bits 8 tonelut DOUBLE gamma:2", "--bits is for uint8 and uint16 images"},
    {"curveFirst", "call --bits 12 tonelut gamma:2 IMAGE16", "kahost: gamma:2: --bits maps the first input's levels"},
    {"mapFloating", "map --bits 8 -c gamma:2 -d OUT DOUBLE", "--bits is for uint8 and uint16 images"},
};

class BitsRefused : public testing::TestWithParam<BitsRefusal> {};

TEST_P(BitsRefused, NamesWhatIsWrong)
{
    // All the input files are written for every row, though a row uses at most one; substituting a
    // placeholder that a row lacks should leave its arguments alone.
    TempFolder folder;
    std::string arguments = GetParam().arguments;
    arguments = testing_support::substitute(arguments, "IMAGE16", quoted(uint16Npy(folder, "i16.npy", {1, 2})));
    // Two uint8 values, given as the bytes of the letters a and b; only the class matters for the
    // refusal.
    arguments = testing_support::substitute(
        arguments, "IMAGE8", quoted(folder.write("i8.npy", testing_support::npyFile("|u1", false, "(2,)", "ab"))));
    arguments = testing_support::substitute(
        arguments, "DOUBLE",
        quoted(folder.write("d.npy",
                            testing_support::npyFile("<f8", false, "(1,)", testing_support::bytesOf<double>({0.5})))));
    arguments = testing_support::substitute(arguments, "OUT", quoted(folder.file("out")));
    const KahostRun run = testing_support::kahost(folder, arguments);
    // A refused argument ends the program with status 2, which sets it apart from success.
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, BitsRefused, testing::ValuesIn(bitsRefusals),
                         [](const testing::TestParamInfo<BitsRefusal>& info) { return std::string(info.param.name); });

}  // namespace
