// The tiled parallel reordering from row-major to column-major, against the
// plain loop, for shapes that do not fill whole tiles.

#include <gtest/gtest.h>

#include "io/axis_order.h"
#include "io/image_layout.h"
#include "support/axis_reference.h"

namespace {

using testing_support::columnMajorOf;
using testing_support::distinctElements;
using testing_support::elementCountOf;

// Compares the library's reordering with columnMajorOf, the plain reference, over tables of
// shapes. Whole arrays go through reverseAxes, and back through columnMajorToRowMajor. Images go
// through scatterBand a band at a time until the planes are full, then through gatherBand into
// rows again. Sources come from distinctElements, and results are compared byte for byte.
struct ShapeCase {
    const char* name;
    std::vector<std::size_t> dims;
};

// In the empty shape 0 x 5 makes zero elements, and the calls must still return true for it.
const ShapeCase shapeCases[] = {
    {"oneByMany", {1, 1000}}, {"manyByOne", {1000, 1}},  {"square", {128, 128}},
    {"ragged", {67, 133}},    {"tall", {4099, 3}},       {"wide", {3, 4099}},
    {"threeD", {5, 7, 300}},  {"channels", {41, 37, 3}}, {"fourDWithOnes", {3, 1, 17, 5}},
    {"empty", {0, 5}},        {"single", {1, 1}},        {"oneD", {70001}},
};

class AxisReversalShapes : public testing::TestWithParam<ShapeCase> {};

TEST_P(AxisReversalShapes, MatchesThePlainLoopForEveryElementSize)
{
    const std::vector<std::size_t>& dims = GetParam().dims;
    for (std::size_t size : {1, 2, 4, 8, 16}) {
        const std::string source = distinctElements(elementCountOf(dims), size);
        // The filler makes an element that was never written show up as a difference.
        std::string target(source.size(), '\x5a');
        // The expected order for a 2 x 3 array a b c d e f is a d b e c f.
        ASSERT_TRUE(kahost::reverseAxes(source.data(), target.data(), dims, size));
        EXPECT_EQ(target, columnMajorOf(source, dims, size)) << size << "-byte elements";
    }
}

TEST_P(AxisReversalShapes, ColumnMajorGoesBackToRowMajor)
{
    const std::vector<std::size_t>& dims = GetParam().dims;
    const std::string rowMajor = distinctElements(elementCountOf(dims), 2);
    // Taken from the reference and not from reverseAxes, so a fault there cannot hide one in the
    // way back.
    const std::string columnMajor = columnMajorOf(rowMajor, dims, 2);
    std::string back(rowMajor.size(), '\0');
    ASSERT_TRUE(kahost::columnMajorToRowMajor(columnMajor.data(), back.data(), dims, 2));
    EXPECT_EQ(back, rowMajor);
}

INSTANTIATE_TEST_SUITE_P(Shapes, AxisReversalShapes, testing::ValuesIn(shapeCases),
                         [](const testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

TEST(AxisReversal, RefusesElementSizesItHasNoCopyFor)
{
    // 2 x 2 elements of 3 bytes fill the 12 exactly, which leaves the element size as the only
    // ground for refusal. Ones over zeros would reveal any byte copied before it.
    const std::string source(12, '\1');
    std::string target(12, '\0');
    EXPECT_FALSE(kahost::reverseAxes(source.data(), target.data(), {2, 2}, 3));
    EXPECT_EQ(target, std::string(12, '\0'));
}

}  // namespace

// Images moved band by band between interleaved rows and the host's planes,
// as the image codecs read and write them, for bands that end inside a tile.
struct BandCase {
    const char* name;
    kahost::ImageShape shape;
    // must be above zero, since the loops advance by it
    std::size_t bandRows;
};

// Bands need not divide the height: 131 rows in bands of 50 go as 50, 50 and 31.
const BandCase bandCases[] = {
    {"grayRagged", {131, 67, 1}, 50}, {"rgbRagged", {70, 45, 3}, 33}, {"rgbaWhole", {9, 130, 4}, 9},
    {"oneRow", {1, 200, 3}, 1},       {"oneColumn", {150, 1, 1}, 64}, {"oneColumnRgb", {100, 1, 3}, 7},
    {"rowByRow", {5, 300, 2}, 1},
};

class ImageBands : public testing::TestWithParam<BandCase> {};

TEST_P(ImageBands, ScatterAndGatherMatchTheAxisReversal)
{
    const kahost::ImageShape shape = GetParam().shape;
    // With the channel as the last axis, row-major order is interleaved rows and column-major
    // order is one plane per channel, each stored column by column.
    const std::vector<std::size_t> dims = {shape.height, shape.width, shape.channels};
    const std::size_t samplesPerRow = shape.width * shape.channels;
    for (std::size_t size : {1, 2, 4, 8}) {
        const std::string rows = distinctElements(elementCountOf(dims), size);
        std::string planes(rows.size(), '\x5a');
        std::string back(rows.size(), '\x5a');
        for (std::size_t y = 0; y < shape.height; y += GetParam().bandRows) {
            const std::size_t count = std::min(GetParam().bandRows, shape.height - y);
            // Bytes before the band: for 45 x 3 samples of 2 bytes, row 33 starts at 33 * 135 * 2
            // = 8910.
            const std::size_t offset = y * samplesPerRow * size;
            // The rows are passed from the band's start, but the planes from their beginning along
            // with y, because a band's samples are spread over every column of every plane.
            kahost::scatterBand(reinterpret_cast<const unsigned char*>(rows.data()) + offset, shape, y, count, size,
                                reinterpret_cast<unsigned char*>(&planes[0]));
        }
        EXPECT_EQ(planes, columnMajorOf(rows, dims, size)) << size << "-byte samples";
        for (std::size_t y = 0; y < shape.height; y += GetParam().bandRows) {
            const std::size_t count = std::min(GetParam().bandRows, shape.height - y);
            const std::size_t offset = y * samplesPerRow * size;
            // The reverse holds here: whole planes in, and only the band's own stretch of rows
            // out.
            kahost::gatherBand(reinterpret_cast<const unsigned char*>(planes.data()), shape, y, count, size,
                               reinterpret_cast<unsigned char*>(&back[0]) + offset);
        }
        EXPECT_EQ(back, rows) << size << "-byte samples";
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ImageBands, testing::ValuesIn(bandCases),
                         [](const testing::TestParamInfo<BandCase>& info) { return std::string(info.param.name); });
