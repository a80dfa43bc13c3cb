// uint8 and uint16 images through curves of every interesting length,
// against the reference arithmetic, for every value of the class.

#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "support/module_fixture.h"
#include "support/reference.h"

namespace {

using testing_support::makeArray;
using testing_support::makeCurve;
using testing_support::mapThrough;

// A curve of n elements with NaN, 0, 1 and -0.0 placed among smooth values.
std::vector<double> curveOfLength(std::size_t n, unsigned seed)
{
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> curve(n);
    for (double& v : curve)
        v = unit(random);
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(), 0.0, 1.0, -0.0, 0.5, 127.5 / 255};
    for (std::size_t k = 0; k < std::size(specials) && k < n; ++k)
        curve[(k * 7919) % n] = specials[k];
    return curve;
}

template <typename T>
void expectEveryValueMapsAsReference(kaClassID id, std::size_t curveLength, const std::vector<std::size_t>& dims)
{
    const std::uint64_t m = std::numeric_limits<T>::max();
    std::vector<T> values(dims[0] * dims[1]);
    for (std::size_t k = 0; k < values.size(); ++k)
        values[k] = static_cast<T>(k % (m + 1));
    const std::vector<double> lut = curveOfLength(curveLength, unsigned(curveLength));

    const kahost::ArrayPtr image = makeArray(id, dims, values);
    const kahost::ArrayPtr curve = makeCurve(lut);
    const kahost::ArrayPtr result = mapThrough(image.get(), curve.get());
    ASSERT_NE(result, nullptr);
    const std::vector<T> mapped = testing_support::contentsOf<T>(result.get());
    for (std::size_t k = 0; k < values.size(); ++k)
        ASSERT_EQ(std::uint64_t(mapped[k]), reference::integerResult(values[k], m, lut))
            << "value " << +values[k] << " curve length " << curveLength;
}

class Uint8Mapping : public testing::TestWithParam<std::size_t> {};
class Uint16Mapping : public testing::TestWithParam<std::size_t> {};

// Sizes from one piece on the calling thread to many pieces of many columns.
TEST_P(Uint8Mapping, MatchesReference)
{
    expectEveryValueMapsAsReference<unsigned char>(kaUINT8_CLASS, GetParam(), {16, 16});
    expectEveryValueMapsAsReference<unsigned char>(kaUINT8_CLASS, GetParam(), {256, 400});
}

TEST_P(Uint16Mapping, MatchesReference)
{
    expectEveryValueMapsAsReference<unsigned short>(kaUINT16_CLASS, GetParam(), {256, 256});
    expectEveryValueMapsAsReference<unsigned short>(kaUINT16_CLASS, GetParam(), {100, 7});
    // Large enough for the whole-call table of results and streamed output.
    if (GetParam() > 4096)
        expectEveryValueMapsAsReference<unsigned short>(kaUINT16_CLASS, GetParam(), {2048, 4096});
}

INSTANTIATE_TEST_SUITE_P(CurveLengths, Uint8Mapping, testing::Values(1, 2, 3, 255, 256, 257, 1000, 65536));
INSTANTIATE_TEST_SUITE_P(CurveLengths, Uint16Mapping, testing::Values(1, 2, 256, 257, 65535, 65536, 65537, 100000));

TEST(IntegerMapping, NamedCases)
{
    std::vector<unsigned char> all(256);
    std::iota(all.begin(), all.end(), 0);
    const kahost::ArrayPtr image = makeArray(kaUINT8_CLASS, {16, 16}, all);

    std::vector<double> identity(256);
    for (std::size_t i = 0; i < 256; ++i)
        identity[i] = double(i) / 255;
    const kahost::ArrayPtr same = mapThrough(image.get(), makeCurve(identity).get());
    EXPECT_EQ(testing_support::contentsOf<unsigned char>(same.get()), all);

    const std::vector<unsigned char> step =
        testing_support::contentsOf<unsigned char>(mapThrough(image.get(), makeCurve({0, 1}).get()).get());
    for (int p = 0; p < 256; ++p)
        EXPECT_EQ(step[p], p < 128 ? 0 : 255) << p;

    const std::vector<unsigned char> half =
        testing_support::contentsOf<unsigned char>(mapThrough(image.get(), makeCurve({0.5}).get()).get());
    EXPECT_EQ(half, std::vector<unsigned char>(256, 128));

    // 65536 elements for uint8: pixel p reads element 257 p.
    std::vector<double> marked(65536, 0.0);
    for (std::size_t p = 0; p < 256; ++p)
        marked[257 * p] = double(p) / 255;
    const kahost::ArrayPtr wide = mapThrough(image.get(), makeCurve(marked).get());
    EXPECT_EQ(testing_support::contentsOf<unsigned char>(wide.get()), all);

    const kahost::ArrayPtr top = makeArray<unsigned short>(kaUINT16_CLASS, {1, 3}, {0, 1000, 65535});
    const kahost::ArrayPtr ones = mapThrough(top.get(), makeCurve({1.0, 1.0, 1.0}).get());
    EXPECT_EQ(testing_support::contentsOf<unsigned short>(ones.get()),
              (std::vector<unsigned short>{65535, 65535, 65535}));
    const kahost::ArrayPtr nans = mapThrough(top.get(), makeCurve({std::nan("")}).get());
    EXPECT_EQ(testing_support::contentsOf<unsigned short>(nans.get()), (std::vector<unsigned short>{0, 0, 0}));
}

// A curve of any shape is its elements in storage order.
TEST(IntegerMapping, CurveShapeDoesNotMatter)
{
    std::vector<unsigned short> values(65536);
    std::iota(values.begin(), values.end(), 0);
    const kahost::ArrayPtr image = makeArray(kaUINT16_CLASS, {256, 256}, values);
    for (std::size_t n : {std::size_t(300), std::size_t(65536)}) {
        const std::vector<double> lut = curveOfLength(n, 5);
        const std::vector<unsigned short> column =
            testing_support::contentsOf<unsigned short>(mapThrough(image.get(), makeCurve(lut).get()).get());
        for (const std::vector<std::size_t>& dims : {std::vector<std::size_t>{1, n}, {n / 4, 2, 2}, {2, 1, n / 2}}) {
            const kahost::ArrayPtr curve = makeArray(kaDOUBLE_CLASS, dims, lut);
            EXPECT_EQ(testing_support::contentsOf<unsigned short>(mapThrough(image.get(), curve.get()).get()), column)
                << "curve of " << n << " in " << dims.size() << " dimensions";
        }
    }
}

}  // namespace
