// Images through io's band pipeline in bands of a few rows: the file
// written in bands is the file a whole write of the whole read gives, for
// every codec that reads or writes bands, whatever the bands.

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/host_failure.h"
#include "io/array_files.h"
#include "io/band_pipeline.h"
#include "io/image_bands.h"
#include "io/output_file.h"
#include "support/temp_folder.h"

namespace {

using testing_support::readWhole;
using testing_support::TempFolder;

// Smooth shading with a little grain, so that lossy files stay plain.
kahost::ArrayPtr shadedImage(kaClassID id, const std::vector<std::size_t>& dims)
{
    kahost::ArrayPtr array = kahost::createArray(id, dims);
    const std::size_t count = kaGetNumberOfElements(array.get());
    const std::size_t top = id == kaUINT16_CLASS ? 65535 : 255;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t value = (k * 7 / 5 + (k * 2654435761u >> 13) % 5) % (top + 1);
        if (id == kaUINT16_CLASS)
            kahost::dataOf<std::uint16_t>(array.get())[k] = std::uint16_t(value);
        else
            kahost::dataOf<std::uint8_t>(array.get())[k] = std::uint8_t(value);
    }
    return array;
}

struct BandCase {
    const char* input;   // extension of the file read
    const char* output;  // extension of the file written
    kaClassID id;
    std::size_t height, width, channels;
    std::size_t bandRows;  // rows of a band, the last one short
};

std::ostream& operator<<(std::ostream& out, const BandCase& c)
{
    return out << c.input << " to " << c.output << " " << c.height << "x" << c.width << "x" << c.channels << " class "
               << c.id << " in bands of " << c.bandRows;
}

class BandedWrite : public testing::TestWithParam<BandCase> {};

// The input written whole, then read whole and written whole, and read in
// bands and written in bands: the two outputs the same bytes.
TEST_P(BandedWrite, IsTheWholeWrite)
{
    const BandCase c = GetParam();
    TempFolder folder;
    std::vector<std::size_t> dims = {c.height, c.width};
    if (c.channels > 1)
        dims.push_back(c.channels);
    const std::string input = folder.file(std::string("in.") + c.input);
    kahost::writeArrayFile(shadedImage(c.id, dims).get(), input, {});

    kahost::ImageDetails details;
    const kahost::ArrayPtr whole = kahost::readArrayFile(input, details);
    const std::string wholeOut = folder.file(std::string("whole.") + c.output);
    kahost::WriteOptions options;
    options.source = &details;
    kahost::writeArrayFile(whole.get(), wholeOut, {}, options);

    std::unique_ptr<kahost::BandReader> reader = kahost::openImageBands(input, c.input);
    ASSERT_NE(reader, nullptr);
    const kahost::BandedImage image = reader->image();
    EXPECT_EQ(image.id, c.id);
    EXPECT_EQ(image.shape.height, c.height);
    const std::string bandedOut = folder.file(std::string("banded.") + c.output);
    kahost::TemporaryFile temporary(bandedOut);
    kahost::WriteOptions bandOptions;
    bandOptions.source = &reader->details();
    std::unique_ptr<kahost::BandWriter> writer =
        kahost::createImageBands(image, temporary.descriptor(), temporary.path(), bandedOut, c.output, bandOptions);
    ASSERT_NE(writer, nullptr);
    const std::size_t rowBytes = c.width * c.channels * kahost::findClass(c.id)->elementSize;
    std::atomic<std::size_t> rowsSeen{0};
    const bool done = kahost::runBandPipeline(
        *reader, *writer,
        [&](std::size_t first, std::size_t rows, const void* in, void* out) {
            EXPECT_EQ(first % c.bandRows, 0u);
            rowsSeen += rows;
            std::memcpy(out, in, rows * rowBytes);
            return true;
        },
        c.bandRows * rowBytes + rowBytes / 2);
    ASSERT_TRUE(done);
    temporary.commit();
    EXPECT_EQ(rowsSeen, c.height);
    EXPECT_EQ(readWhole(bandedOut), readWhole(wholeOut));
}

const BandCase bandCases[] = {
    // PNG of every layout and depth; one row, one column, a band of one row,
    // bands that cut the writer's pieces anywhere, a band larger than the image.
    {"png", "png", kaUINT8_CLASS, 1, 1, 1, 1},
    {"png", "png", kaUINT8_CLASS, 1, 900, 3, 4},
    {"png", "png", kaUINT8_CLASS, 700, 1, 1, 1},
    {"png", "png", kaUINT8_CLASS, 613, 997, 3, 37},
    {"png", "png", kaUINT8_CLASS, 301, 455, 4, 300},
    {"png", "png", kaUINT8_CLASS, 97, 203, 2, 9},
    {"png", "png", kaUINT16_CLASS, 211, 389, 3, 13},
    {"png", "png", kaUINT16_CLASS, 157, 1201, 1, 64},
    {"png", "png", kaUINT16_CLASS, 83, 91, 4, 500},
    {"png", "png", kaUINT16_CLASS, 61, 77, 2, 5},
    // JPEG and WebP read in bands.
    {"jpg", "png", kaUINT8_CLASS, 301, 207, 3, 16},
    {"jpg", "png", kaUINT8_CLASS, 95, 333, 1, 7},
    {"webp", "png", kaUINT8_CLASS, 129, 75, 3, 11},
    {"webp", "png", kaUINT8_CLASS, 1, 60, 3, 1},
    // JPEG and WebP written in bands by their savers, fed as they ask.
    {"png", "jpg", kaUINT8_CLASS, 613, 997, 3, 37},
    {"jpg", "jpg", kaUINT8_CLASS, 95, 333, 1, 7},
    {"jpg", "jpg", kaUINT8_CLASS, 1, 500, 3, 1},
    {"png", "jpg", kaUINT8_CLASS, 400, 1, 1, 3},
    {"png", "webp", kaUINT8_CLASS, 211, 389, 3, 13},
    {"webp", "webp", kaUINT8_CLASS, 64, 1, 3, 64},
};

INSTANTIATE_TEST_SUITE_P(Codecs, BandedWrite, testing::ValuesIn(bandCases));

// A mapping that ends the run ends it before anything more is written, and
// the writer is left unfinished.
TEST(BandPipeline, StopsWhereTheMappingEnds)
{
    TempFolder folder;
    const std::string input = folder.file("in.png");
    kahost::writeArrayFile(shadedImage(kaUINT8_CLASS, {50, 20}).get(), input, {});
    std::unique_ptr<kahost::BandReader> reader = kahost::openImageBands(input, "png");
    ASSERT_NE(reader, nullptr);
    struct CountingWriter final : kahost::BandWriter {
        std::size_t rows = 0;
        bool finished = false;
        void write(std::size_t count, const void*) override { rows += count; }
        void finish() override { finished = true; }
    } writer;
    const bool done = kahost::runBandPipeline(
        *reader, writer, [](std::size_t first, std::size_t, const void*, void*) { return first < 20; }, 20 * 5);
    EXPECT_FALSE(done);
    EXPECT_FALSE(writer.finished);
    EXPECT_LE(writer.rows, 20u);
}

}  // namespace
