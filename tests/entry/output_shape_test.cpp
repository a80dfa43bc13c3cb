// The output array: class and dimensions of the image, for every served
// class, including 3-D and empty images.

#include "support/module_fixture.h"

namespace {

// Calls the module on images of several classes and shapes and compares the output array with the
// image it came from. A ShapeCase gives one parameterised test, which checks the class, that the
// output is real, its dimensions and how many arrays are alive. A separate test looks at values
// instead, mapping a three-plane image through a two-element curve and checking the result to its
// last element.
struct ShapeCase {
    kaClassID id;
    std::vector<std::size_t> dims;
};

class OutputShape : public testing::TestWithParam<ShapeCase> {};

TEST_P(OutputShape, MatchesImage)
{
    const ShapeCase& c = GetParam();
    const kahost::ArrayPtr image = kahost::createArray(c.id, c.dims);
    const kahost::ArrayPtr curve = testing_support::makeCurve({0.25, 0.75});
    // Counted once image and curve exist, so the one extra array allowed at the end is the output
    // that result still owns; a leaked temporary would make it two.
    const std::uint64_t aliveBefore = kahost::arraysAlive();
    kahost::CallResult result = testing_support::tonelutModule().call(1, {image.get(), curve.get()});
    ASSERT_FALSE(result.error.has_value()) << result.error->identifier;
    ASSERT_NE(result.output, nullptr);
    EXPECT_EQ(kaGetClassID(result.output.get()), c.id);
    EXPECT_FALSE(kaIsComplex(result.output.get()));
    EXPECT_EQ(kahost::dimensionsOf(result.output.get()), kahost::dimensionsOf(image.get()));
    EXPECT_EQ(kaGetNumberOfDimensions(result.output.get()), kaGetNumberOfDimensions(image.get()));
    EXPECT_EQ(kahost::arraysAlive(), aliveBefore + 1);
}

const ShapeCase shapeCases[] = {
    {kaUINT8_CLASS, {0, 5}},         {kaUINT8_CLASS, {5, 0}},  {kaUINT8_CLASS, {4, 3, 2}},  {kaUINT8_CLASS, {2, 0, 3}},
    {kaUINT16_CLASS, {7, 1, 1, 3}},  {kaUINT16_CLASS, {0, 0}}, {kaDOUBLE_CLASS, {3, 4, 5}}, {kaDOUBLE_CLASS, {0, 2}},
    {kaSINGLE_CLASS, {100, 100, 3}}, {kaSINGLE_CLASS, {1, 0}},
};

INSTANTIATE_TEST_SUITE_P(Shapes, OutputShape, testing::ValuesIn(shapeCases),
                         [](const testing::TestParamInfo<ShapeCase>& info) {
                             // Sizes are joined by underscores, so {4, 3, 2} adds _4_3_2: gtest
                             // takes only letters, digits and underscores, and a repeated class
                             // and shape would repeat a name.
                             std::string name = kahost::findClass(info.param.id)->name;
                             for (std::size_t d : info.param.dims)
                                 name += "_" + std::to_string(d);
                             return name;
                         });

TEST(OutputShape, ThreeDimensionalImageMapsEveryPlane)
{
    std::vector<unsigned char> values(100 * 100 * 3);
    // 31 is odd, so 256 elements in a row take all byte values. A plane has 10000 elements, no
    // multiple of 256: the second starts at 240, not 0, so a repeated first plane would show.
    for (std::size_t k = 0; k < values.size(); ++k)
        values[k] = static_cast<unsigned char>(k * 31);
    const kahost::ArrayPtr image = testing_support::makeArray(kaUINT8_CLASS, {100, 100, 3}, values);
    const kahost::ArrayPtr curve = testing_support::makeCurve({1.0, 0.0});
    const kahost::ArrayPtr result = testing_support::mapThrough(image.get(), curve.get());
    const std::vector<unsigned char> mapped = testing_support::contentsOf<unsigned char>(result.get());
    // The curve has indices 0 and 1: 127/255 rounds to 0 and gives 255, 128/255 rounds to 1 and
    // gives 0.
    for (std::size_t k = 0; k < values.size(); ++k)
        ASSERT_EQ(mapped[k], values[k] < 128 ? 255 : 0) << k;
}

}  // namespace
