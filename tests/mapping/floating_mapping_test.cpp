// double and single images: the index rule at its edges, result bits, and
// a long curve for single images.

#include <cmath>
#include <limits>
#include <random>

#include "support/module_fixture.h"
#include "support/reference.h"

namespace {

using testing_support::makeArray;
using testing_support::makeCurve;
using testing_support::mapThrough;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Edge values of the index rule, then a sweep of [-0.1, 1.1].
template <typename T>
std::vector<T> probeValues()
{
    // On a 256-element curve T(0.5) gives the product 0.5 * 255 = 127.5, a tie between two
    // indexes. The three nextafter values lie one step above 1, below 0 and below 1, where a clamp
    // must agree with its neighbours.
    std::vector<T> values = {T(0.5),
                             T(1.5),
                             T(inf),
                             T(-inf),
                             T(-0.2),
                             T(nan),
                             T(-0.0),
                             T(0),
                             T(1),
                             std::nextafter(T(1), T(2)),
                             std::nextafter(T(0), T(-1)),
                             std::nextafter(T(1), T(0))};
    // The fixed seed repeats the same probes on each run, so a failing value can be found again.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(-0.1, 1.1);
    for (int k = 0; k < 20000; ++k)
        values.push_back(T(unit(random)));
    // Round fractions hit ties that random values would rarely meet: with 3 curve elements, k =
    // 250 gives 0.25 * 2 = 0.5 exactly.
    for (int k = 0; k <= 1000; ++k)
        values.push_back(T(k) / T(1000));
    return values;
}

// Elements rise strictly, so a read from a wrong index shows as a wrong value. For n = 4 they are
// about 0.083, 0.333, 0.583 and 0.833.
std::vector<double> distinctCurve(std::size_t n)
{
    std::vector<double> curve(n);
    for (std::size_t i = 0; i < n; ++i)
        curve[i] = (double(i) + 1.0 / 3.0) / double(n);  // not representable as float: rounding shows
    return curve;
}

// Maps the probes through a curve of distinct elements and compares each result with the element
// the reference index selects, converted to T. The class id must match T.
template <typename T>
void expectProbesMapAsReference(kaClassID id, std::size_t curveLength)
{
    const std::vector<T> values = probeValues<T>();
    const std::vector<double> lut = distinctCurve(curveLength);
    const kahost::ArrayPtr image = makeArray(id, {values.size(), 1}, values);
    const kahost::ArrayPtr result = mapThrough(image.get(), makeCurve(lut).get());
    ASSERT_NE(result, nullptr);
    const std::vector<T> mapped = testing_support::contentsOf<T>(result.get());
    // The subtraction is unsigned, so curveLength must be at least 1.
    const std::uint64_t last = curveLength - 1;
    for (std::size_t k = 0; k < values.size(); ++k) {
        // Single and double have separate references because the same x can round to different
        // indexes in the two precisions. The explicit casts let both arms compile for either T.
        const std::uint64_t i = std::is_same<T, double>::value ? reference::doubleIndex(double(values[k]), last)
                                                               : reference::singleIndex(float(values[k]), last);
        // Bits are compared, so even a last-place rounding difference fails. ASSERT stops at the
        // first mismatch instead of reporting thousands.
        ASSERT_EQ(reference::bitsOf(mapped[k]), reference::bitsOf(T(lut[i])))
            << "value " << values[k] << " curve length " << curveLength;
    }
}

class FloatingMapping : public testing::TestWithParam<std::size_t> {};

TEST_P(FloatingMapping, DoubleMatchesReference) { expectProbesMapAsReference<double>(kaDOUBLE_CLASS, GetParam()); }
TEST_P(FloatingMapping, SingleMatchesReference) { expectProbesMapAsReference<float>(kaSINGLE_CLASS, GetParam()); }

// Length 1 makes the last index 0, so every probe must read the sole element.
INSTANTIATE_TEST_SUITE_P(CurveLengths, FloatingMapping, testing::Values(1, 2, 3, 256, 1000, 65536));

// Recovers the index that was read from the value that came back: element i holds i / curveLength,
// so multiplying by the length returns i. With 256 elements, a result of 0.5 means index 128.
std::uint64_t indexReadFor(kaClassID id, double x, std::size_t curveLength)
{
    std::vector<double> lut(curveLength);
    for (std::size_t i = 0; i < curveLength; ++i)
        lut[i] = double(i) / double(curveLength);  // exact in float for these lengths
    const kahost::ArrayPtr curve = makeCurve(lut);
    if (id == kaDOUBLE_CLASS) {
        const kahost::ArrayPtr image = makeArray<double>(id, {1, 1}, {x});
        // The temporary result array lives until the end of the full expression, so its data must
        // be read here and no pointer to it kept.
        return std::uint64_t(
            std::llround(kahost::dataOf<double>(mapThrough(image.get(), curve.get()).get())[0] * curveLength));
    }
    const kahost::ArrayPtr image = makeArray<float>(id, {1, 1}, {float(x)});
    return std::uint64_t(
        std::llround(kahost::dataOf<float>(mapThrough(image.get(), curve.get()).get())[0] * curveLength));
}

TEST(FloatingMapping, NamedIndexCases)
{
    // Values past either end clamp to 0 or 255, and NaN reads index 0. The tie 127.5 gives 128,
    // which rounding half to even would also give, so the nearHalf check below is needed to tell
    // the rules apart.
    const struct {
        double x;
        std::uint64_t index;
    } cases[] = {{0.5, 128}, {1.5, 255}, {inf, 255}, {-0.2, 0}, {-inf, 0}, {nan, 0}, {-0.0, 0}, {0.0, 0}, {1.0, 255}};
    for (const auto& c : cases) {
        EXPECT_EQ(indexReadFor(kaDOUBLE_CLASS, c.x, 256), c.index) << "double " << c.x;
        EXPECT_EQ(indexReadFor(kaSINGLE_CLASS, c.x, 256), c.index) << "single " << c.x;
    }
    // The float nearest to 128.5/255: its single-precision product is exactly
    // 128.5, the double product just below.
    const float nearHalf = 128.5f / 255.0f;
    // 128.5 must go up to 129; rounding half to even would give 128.
    EXPECT_EQ(indexReadFor(kaSINGLE_CLASS, nearHalf, 256), 129u);
    EXPECT_EQ(indexReadFor(kaDOUBLE_CLASS, double(nearHalf), 256), 128u);
}

TEST(FloatingMapping, OneElementCurveFillsTheImage)
{
    const kahost::ArrayPtr image = makeArray<double>(kaDOUBLE_CLASS, {2, 3}, {-1, 0, 0.3, 1, 2, nan});
    const kahost::ArrayPtr result = mapThrough(image.get(), makeCurve({0.125}).get());
    EXPECT_EQ(testing_support::contentsOf<double>(result.get()), std::vector<double>(6, 0.125));
}

// Enough elements for the vector loops, with every curve element read in
// both the vector part and the scalar tail.
TEST(FloatingMapping, DoubleResultKeepsNaNBits)
{
    // Bit 51 marks a quiet NaN, so the first, fourth and fifth patterns are signaling. Arithmetic
    // on them would normally set that bit, and the bit comparison below would notice.
    const std::uint64_t nanBits[] = {0x7ff0000000000123ull, 0xfff8000000abcdefull, 0x7ff8000000000000ull,
                                     0xfff0000000000001ull, 0x7ff7ffffffffffffull};
    std::vector<double> lut;
    for (std::uint64_t bits : nanBits) {
        double v;
        std::memcpy(&v, &bits, 8);
        lut.push_back(v);
    }
    lut.push_back(0.5);
    const std::uint64_t last = lut.size() - 1;
    const kahost::ArrayPtr curve = makeCurve(lut);
    std::vector<double> values;
    // With six curve elements, value k selects element k % 6: k = 7 gives 1/5, and 0.2 * 5 rounds
    // to index 1.
    for (int k = 0; k < 41; ++k)
        values.push_back(double(k % lut.size()) / double(last));
    const kahost::ArrayPtr image = makeArray<double>(kaDOUBLE_CLASS, {values.size(), 1}, values);
    const std::vector<double> mapped = testing_support::contentsOf<double>(mapThrough(image.get(), curve.get()).get());
    for (std::size_t k = 0; k < values.size(); ++k)
        ASSERT_EQ(reference::bitsOf(mapped[k]), reference::bitsOf(lut[k % lut.size()])) << "element " << k;

    std::vector<float> singles(values.begin(), values.end());
    const kahost::ArrayPtr single = makeArray<float>(kaSINGLE_CLASS, {singles.size(), 1}, singles);
    const std::vector<float> fromNaN = testing_support::contentsOf<float>(mapThrough(single.get(), curve.get()).get());
    for (std::size_t k = 0; k < singles.size(); ++k) {
        // The last curve element is the ordinary 0.5, so positions 5, 11, 17 and so on hold no
        // NaN.
        if (k % lut.size() == last)
            continue;
        EXPECT_TRUE(std::isnan(fromNaN[k])) << "element " << k;
        // Bit 22 is the quiet bit of a float. Narrowing drops the low 29 fraction bits, so the
        // payload 0x123 vanishes, and without the quiet bit that pattern would read as infinity.
        EXPECT_NE(reference::bitsOf(fromNaN[k]) & 0x00400000u, 0u) << "a quiet NaN at element " << k;
    }
}

// A curve of any shape is its elements in storage order: 1 x N and N-D
// curves give what the N x 1 curve gives.
TEST(FloatingMapping, CurveShapeDoesNotMatter)
{
    const std::vector<double> lut = distinctCurve(24);
    const std::vector<double> probes = probeValues<double>();
    const kahost::ArrayPtr image = makeArray(kaDOUBLE_CLASS, {probes.size(), 1}, probes);
    const std::vector<double> column =
        testing_support::contentsOf<double>(mapThrough(image.get(), makeCurve(lut).get()).get());
    // The dimensions of each shape must multiply to 24, the length of lut. Only the first shape
    // spells out its type, from which the list's element type is deduced.
    for (const std::vector<std::size_t>& dims : {std::vector<std::size_t>{1, 24}, {2, 3, 4}, {4, 1, 6}, {1, 1, 24}}) {
        const kahost::ArrayPtr curve = makeArray(kaDOUBLE_CLASS, dims, lut);
        EXPECT_EQ(testing_support::contentsOf<double>(mapThrough(image.get(), curve.get()).get()), column)
            << dims.size() << "-D curve";
    }
}

// lastIndex 2^24 + 3 rounds up to 2^24 + 4 as a float, so x = 1 would index
// one past the end without the clamp.
TEST(FloatingMapping, LongCurveStaysInsideForSingle)
{
    const std::size_t length = (std::size_t(1) << 24) + 4;
    kahost::ArrayPtr curve = kahost::createArray(kaDOUBLE_CLASS, {length, 1});
    double* lut = kahost::dataOf<double>(curve.get());
    // The neighbour differs from the last element, so a clamp that stops one short returns 0.25
    // and fails.
    lut[length - 1] = 1.0;
    lut[length - 2] = 0.25;
    // Enough elements for the vector loop, and a scalar tail.
    std::vector<float> values(19, 1.0f);
    // Every third value is 2, far beyond the end, while the others reach the end only through
    // rounding. Both kinds must land on the last element.
    for (std::size_t k = 0; k < values.size(); k += 3)
        values[k] = 2.0f;
    const kahost::ArrayPtr image = makeArray<float>(kaSINGLE_CLASS, {values.size(), 1}, values);
    const std::vector<float> mapped = testing_support::contentsOf<float>(mapThrough(image.get(), curve.get()).get());
    EXPECT_EQ(mapped, std::vector<float>(values.size(), 1.0f));
}

}  // namespace
