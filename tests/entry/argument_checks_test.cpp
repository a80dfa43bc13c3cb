// The module's argument checks: their order, the warning, and that a failed
// check creates nothing.

#include <dlfcn.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "kahost/error.h"
#include "support/module_fixture.h"

// This file is tables of cases, one case a line, as a table reads; the
// formatter would fold them one field a line.
// clang-format off

namespace {

using kahost::ArrayPtr;
using testing_support::args;
using testing_support::makeArray;
using testing_support::makeCurve;
using testing_support::tonelutModule;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

ArrayPtr smallImage() { return makeArray<unsigned char>(kaUINT8_CLASS, {2, 2}, {0, 64, 128, 255}); }

ArrayPtr complexImage()
{
    ArrayPtr image = kahost::createArray(kaUINT8_CLASS, {2, 2}, kaCOMPLEX);
    return image;
}

ArrayPtr complexCurve(const std::vector<double>& real)
{
    ArrayPtr curve = kahost::createArray(kaDOUBLE_CLASS, {real.size(), 1}, kaCOMPLEX);
    std::copy(real.begin(), real.end(), kahost::dataOf<double>(curve.get()));
    std::fill_n(kahost::imagDataOf<double>(curve.get()), real.size(), 7.0);  // ignored, even out of range
    return curve;
}

// Complex means the flag set and imaginary data present: either alone is real.
ArrayPtr withComplexFlag(ArrayPtr array, bool flag)
{
    kahost::setComplexFlag(array.get(), flag);
    return array;
}

struct CheckCase {
    const char* name;
    int nOutputs;
    std::function<std::vector<ArrayPtr>()> arguments;
    const char* error;  // null: the call succeeds
    int warnings;
};

const CheckCase checkCases[] = {
    {"oneArgumentFiveOutputs", 5,
     [] {
         std::vector<ArrayPtr> v;
         v.push_back(smallImage());
         return v;
     },
     "invalidInputArgs", 0},
    {"noArguments", 1, [] { return std::vector<ArrayPtr>(); }, "invalidInputArgs", 0},
    {"threeArguments", 1,
     [] {
         auto v = args(smallImage(), makeCurve({0, 1}));
         v.push_back(makeCurve({0, 1}));
         return v;
     },
     "invalidInputArgs", 0},
    {"twoOutputs", 2, [] { return args(smallImage(), makeCurve({0, 1})); }, "tooManyOutputArgs", 0},
    {"twoOutputsAndComplexImage", 2, [] { return args(complexImage(), makeCurve({0, 1})); }, "tooManyOutputArgs", 0},
    {"complexImageSingleCurve", 1,
     [] { return args(complexImage(), makeArray<float>(kaSINGLE_CLASS, {2, 1}, {0.f, 1.f})); },
     "inputImageMustBeReal", 0},
    {"singleCurve", 1, [] { return args(smallImage(), makeArray<float>(kaSINGLE_CLASS, {2, 1}, {0.f, 1.f})); },
     "trasformArrayMustBeDouble", 0},
    {"emptySingleCurve", 1, [] { return args(smallImage(), makeArray<float>(kaSINGLE_CLASS, {0, 0}, {})); },
     "trasformArrayMustBeDouble", 0},
    {"uint8Curve", 1, [] { return args(smallImage(), makeArray<unsigned char>(kaUINT8_CLASS, {1, 1}, {1})); },
     "trasformArrayMustBeDouble", 0},
    {"emptyDoubleCurve", 1, [] { return args(smallImage(), makeArray<double>(kaDOUBLE_CLASS, {0, 0}, {})); },
     "emptyTransformArray", 0},
    {"emptyComplexCurve", 1, [] { return args(smallImage(), kahost::createArray(kaDOUBLE_CLASS, {0, 3}, kaCOMPLEX)); },
     "emptyTransformArray", 0},
    {"complexCurveInRange", 1, [] { return args(smallImage(), complexCurve({0, 0.5, 1})); }, nullptr, 1},
    {"complexCurveOutOfRange", 1, [] { return args(smallImage(), complexCurve({0, 1.5, 1})); },
     "outOfRangeElementsOfTransformArray", 1},
    {"positiveInfinity", 1, [] { return args(smallImage(), makeCurve({0, inf})); }, "outOfRangeElementsOfTransformArray", 0},
    {"negativeInfinity", 1, [] { return args(smallImage(), makeCurve({-inf, 1})); }, "outOfRangeElementsOfTransformArray", 0},
    {"nextAfterOne", 1, [] { return args(smallImage(), makeCurve({0, std::nextafter(1.0, 2.0)})); },
     "outOfRangeElementsOfTransformArray", 0},
    {"tinyNegative", 1, [] { return args(smallImage(), makeCurve({0.5, -4.9e-324})); },
     "outOfRangeElementsOfTransformArray", 0},
    {"edgesNegativeZeroAndNaN", 1, [] { return args(smallImage(), makeCurve({0.0, -0.0, nan, 1.0})); }, nullptr, 0},
    {"complexFlagWithoutImaginaryImage", 1, [] { return args(withComplexFlag(smallImage(), true), makeCurve({0, 1})); },
     nullptr, 0},
    {"complexFlagWithoutImaginaryCurve", 1, [] { return args(smallImage(), withComplexFlag(makeCurve({0, 1}), true)); },
     nullptr, 0},
    {"imaginaryDataWithoutFlagImage", 1, [] { return args(withComplexFlag(complexImage(), false), makeCurve({0, 1})); },
     nullptr, 0},
    {"imaginaryDataWithoutFlagCurve", 1, [] { return args(smallImage(), withComplexFlag(complexCurve({0, 1}), false)); },
     nullptr, 0},
    {"zeroOutputs", 0, [] { return args(smallImage(), makeCurve({0, 1})); }, nullptr, 0},
    {"negativeOutputs", -3, [] { return args(smallImage(), makeCurve({0, 1})); }, nullptr, 0},
};

class ArgumentChecks : public testing::TestWithParam<CheckCase> {};

TEST_P(ArgumentChecks, FirstFailingCheckWins)
{
    const CheckCase& c = GetParam();
    const std::vector<ArrayPtr> owned = c.arguments();
    const std::vector<const kaArray_tag*> inputs = testing_support::inputsOf(owned);

    const std::uint64_t createdBefore = kahost::arraysCreated();
    const std::uint64_t aliveBefore = kahost::arraysAlive();
    kahost::CallResult result = tonelutModule().call(c.nOutputs, inputs);

    ASSERT_EQ(result.warnings.size(), std::size_t(c.warnings));
    for (const kahost::Message& w : result.warnings)
        EXPECT_EQ(w.identifier, "pixkit:tonelut:imaginaryPartOfTransformArrayIgnored");

    if (c.error != nullptr) {
        ASSERT_TRUE(result.error.has_value());
        EXPECT_EQ(result.error->identifier, std::string("pixkit:tonelut:") + c.error);
        EXPECT_FALSE(result.error->text.empty());
        EXPECT_EQ(result.output, nullptr);
        EXPECT_EQ(kahost::arraysCreated(), createdBefore) << "a failed check must create nothing";
    } else {
        ASSERT_FALSE(result.error.has_value()) << result.error->identifier;
        ASSERT_NE(result.output, nullptr);
        EXPECT_EQ(kahost::arraysCreated(), createdBefore + 1);
    }
    result.output.reset();
    EXPECT_EQ(kahost::arraysAlive(), aliveBefore);
}

INSTANTIATE_TEST_SUITE_P(CheckTable, ArgumentChecks, testing::ValuesIn(checkCases),
                         [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST(ArgumentChecks, ComplexCurveUsesTheRealPartOnly)
{
    const ArrayPtr image = smallImage();
    const ArrayPtr curve = complexCurve({1.0, 0.0});  // inverts
    kahost::CallResult result = tonelutModule().call(1, {image.get(), curve.get()});
    ASSERT_FALSE(result.error.has_value());
    EXPECT_EQ(testing_support::contentsOf<unsigned char>(result.output.get()),
              (std::vector<unsigned char>{255, 255, 0, 0}));
}

// Classes the module does not serve reach the creation first, and the error
// comes after it: one array is created, then freed by the host.
TEST(ArgumentChecks, UnsupportedClassIsRefusedAfterCreation)
{
    for (kaClassID id : {kaINT16_CLASS, kaLOGICAL_CLASS, kaUINT32_CLASS, kaINT64_CLASS, kaHALF_CLASS}) {
        const ArrayPtr image = kahost::createArray(id, {3, 2});
        const ArrayPtr curve = makeCurve({0, 1});
        const std::uint64_t createdBefore = kahost::arraysCreated();
        const std::uint64_t aliveBefore = kahost::arraysAlive();
        kahost::CallResult result = tonelutModule().call(1, {image.get(), curve.get()});
        ASSERT_TRUE(result.error.has_value()) << kahost::findClass(id)->name;
        EXPECT_EQ(result.error->identifier, "pixkit:tonelut:unsupportedInputClass");
        EXPECT_EQ(kahost::arraysCreated(), createdBefore + 1);
        EXPECT_EQ(kahost::arraysAlive(), aliveBefore);
    }
}

// Called directly, as the host does, a failed check leaves slot 0 exactly
// as it was passed and unwinds with the host's error.
TEST(ArgumentChecks, FailedCheckLeavesSlotZeroUntouched)
{
    void* handle = dlopen(TONELUT_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    using Entry = void (*)(int, kaArray_tag*[], int, const kaArray_tag*[]);
    auto entry = reinterpret_cast<Entry>(dlsym(handle, "kaxFunction"));
    ASSERT_NE(entry, nullptr);

    const ArrayPtr image = smallImage();
    const ArrayPtr curve = makeCurve({0, 2});
    kaArray_tag sentinel;
    kaArray_tag* outputs[1] = {&sentinel};
    const kaArray_tag* inputs[2] = {image.get(), curve.get()};
    try {
        entry(1, outputs, 2, inputs);
        ADD_FAILURE() << "expected an error";
    } catch (const kahost::Error& error) {
        EXPECT_EQ(error.identifier(), "pixkit:tonelut:outOfRangeElementsOfTransformArray");
    }
    EXPECT_EQ(outputs[0], &sentinel);
    dlclose(handle);
}

}  // namespace
