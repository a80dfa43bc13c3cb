// Image files through the host: round trips of every format and sample
// type written, the layout of channels, refusals and corrupt files.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "common/host_failure.h"
#include "io/array_files.h"
#include "support/temp_folder.h"

namespace {

// Writes arrays to image files in a temporary folder and reads them back, checking dimensions,
// class and values. Lossless formats are tested over combinations of class and channel count:
// random arrays are filled, written with writeArrayFile, read with readArrayFile and compared bit
// for bit, with half arrays compared by value since they come back as single. Lossy formats get a
// smooth image and a tolerance instead. The remaining tests look at the size stored in a PNG
// header, at arrays that must be refused without leaving a file, and at damaged files that must
// raise HostFailure naming the path.
kahost::ArrayPtr randomArray(kaClassID id, const std::vector<std::size_t>& dims)
{
    kahost::ArrayPtr array = kahost::createArray(id, dims);
    // The seed depends on class and number of dimensions alone, so a failing case fails again with
    // the same data.
    std::mt19937 random(unsigned(id * 31 + dims.size()));
    auto* bytes = static_cast<unsigned char*>(kaGetData(array.get()));
    const std::size_t size = kaGetNumberOfElements(array.get()) * kahost::elementSizeOf(array.get());
    for (std::size_t b = 0; b < size; ++b)
        bytes[b] = static_cast<unsigned char>(random());
    // The mask clears the sign and two exponent bits, leaving even exponents from 0 to 14. The
    // largest result, 0x3bff, is 2047 x 2^-11, just under 1, and the exponent 31 of infinities and
    // NaNs cannot occur.
    if (id == kaHALF_CLASS)  // finite halves in [0, 1), NaN bits aside
        for (std::size_t k = 0; k < kaGetNumberOfElements(array.get()); ++k)
            kahost::dataOf<std::uint16_t>(array.get())[k] &= 0x3bff;
    // Replaces the random bytes written above, since arbitrary bit patterns could be NaNs or
    // infinities.
    if (id == kaDOUBLE_CLASS || id == kaSINGLE_CLASS)  // plain numbers, NaN bits aside
        for (std::size_t k = 0; k < kaGetNumberOfElements(array.get()); ++k) {
            if (id == kaDOUBLE_CLASS)
                kahost::dataOf<double>(array.get())[k] = double(random()) / 7.0;
            else
                kahost::dataOf<float>(array.get())[k] = float(random()) / 7.0f;
        }
    return array;
}

// A finite, positive half's value: mantissa x 2^-24 below the normal range.
float valueOfHalf(std::uint16_t half)
{
    // The shift leaves the sign bit in the exponent, so the result holds only for halves with that
    // bit clear, which randomArray's mask ensures.
    const int exponent = half >> 10, mantissa = half & 0x3ff;
    // The implicit leading bit adds 1024 to the mantissa. For 0x3800 the exponent is 14 and the
    // mantissa 0, giving 1024 x 2^-11 = 0.5. Each half fits a float exactly, so the test can
    // compare with equality.
    return exponent == 0 ? std::ldexp(float(mantissa), -24) : std::ldexp(float(1024 + mantissa), exponent - 25);
}

struct RoundTripCase {
    const char* extension;
    kaClassID id;
    std::size_t channels;
};

class ImageRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(ImageRoundTrip, WriteThenReadGivesTheSameArray)
{
    const RoundTripCase& c = GetParam();
    testing_support::TempFolder folder;
    // Height 5 and width 7 differ, so exchanging rows and columns would change the dimensions read
    // back.
    std::vector<std::size_t> dims = {5, 7};
    // One channel stays a two-dimensional array. A trailing 1 is not added, as the dimensions read
    // back are compared with this very list.
    if (c.channels > 1)
        dims.push_back(c.channels);
    const kahost::ArrayPtr array = randomArray(c.id, dims);
    const std::string path = folder.file(std::string("image.") + c.extension);
    kahost::writeArrayFile(array.get(), path, {});
    const kahost::ArrayPtr back = kahost::readArrayFile(path);
    // Has to stop the test on a mismatch, because the comparisons below index and copy by the size
    // of the written array.
    ASSERT_EQ(kahost::dimensionsOf(back.get()), dims);
    if (c.id == kaHALF_CLASS) {  // read as single, each value exactly
        ASSERT_EQ(kaGetClassID(back.get()), kaSINGLE_CLASS);
        for (std::size_t k = 0; k < kaGetNumberOfElements(array.get()); ++k)
            ASSERT_EQ(kahost::dataOf<float>(back.get())[k], valueOfHalf(kahost::dataOf<std::uint16_t>(array.get())[k]))
                << k;
        // The byte comparison below does not apply to halves: the array read back has another
        // class and wider elements.
        return;
    }
    ASSERT_EQ(kaGetClassID(back.get()), c.id);
    // Compares bits and not values, so even a change between 0.0 and -0.0 would fail. Class and
    // dimensions were matched above, so both buffers have this size.
    EXPECT_EQ(std::memcmp(kaGetData(back.get()), kaGetData(array.get()),
                          kaGetNumberOfElements(array.get()) * kahost::elementSizeOf(array.get())),
              0);
}

// Expands the table into one case for each class and channel count of each format. PNG gives 2 x 4
// = 8 cases and TIFF 9 x 5 = 45. A new format, class or channel count needs only a change to the
// table.
std::vector<RoundTripCase> roundTripCases()
{
    const struct {
        const char* extension;
        std::vector<kaClassID> classes;
        std::vector<std::size_t> channels;
    } formats[] = {
        {"png", {kaUINT8_CLASS, kaUINT16_CLASS}, {1, 2, 3, 4}},
        {"tif",
         {kaUINT8_CLASS, kaUINT16_CLASS, kaUINT32_CLASS, kaINT8_CLASS, kaINT16_CLASS, kaINT32_CLASS, kaHALF_CLASS,
          kaSINGLE_CLASS, kaDOUBLE_CLASS},
         {1, 2, 3, 4, 5}},
        {"exr", {kaHALF_CLASS, kaSINGLE_CLASS, kaUINT32_CLASS}, {1, 3, 4}},
        {"pgm", {kaUINT8_CLASS, kaUINT16_CLASS}, {1}},
        {"ppm", {kaUINT8_CLASS, kaUINT16_CLASS}, {3}},
        {"pnm", {kaUINT8_CLASS, kaUINT16_CLASS}, {1, 3}},
        {"bmp", {kaUINT8_CLASS}, {1, 3, 4}},
    };
    std::vector<RoundTripCase> cases;
    for (const auto& format : formats)
        for (kaClassID id : format.classes)
            for (std::size_t channels : format.channels)
                cases.push_back({format.extension, id, channels});
    return cases;
}

// GoogleTest wants names that are unique and made of letters, digits and underscores. The
// extension has to be part of the name because several formats share the same class and channel
// count.
INSTANTIATE_TEST_SUITE_P(Kinds, ImageRoundTrip, testing::ValuesIn(roundTripCases()),
                         [](const testing::TestParamInfo<RoundTripCase>& info) {
                             return std::string(info.param.extension) + kahost::findClass(info.param.id)->name +
                                    std::to_string(info.param.channels);
                         });

// The lossy formats give back a smooth image closely, in its class and shape.
TEST(ImageRoundTrip, LossyFormatsKeepShapeAndLook)
{
    testing_support::TempFolder folder;
    const struct {
        const char* extension;
        std::size_t channels;
    } cases[] = {{"jpg", 1}, {"jpg", 3}, {"webp", 3}};
    for (const auto& c : cases) {
        std::vector<std::size_t> dims = {32, 48};
        if (c.channels > 1)
            dims.push_back(c.channels);
        kahost::ArrayPtr image = kahost::createArray(kaUINT8_CLASS, dims);
        auto* v = kahost::dataOf<unsigned char>(image.get());
        // With 32 rows stored column by column, k % 32 is the row and k / (32 * 48) the plane.
        // Values run from 64 to 64 + 62 + 32 = 158, so nothing wraps, and the gentle slope loses
        // little to compression.
        for (std::size_t k = 0; k < kaGetNumberOfElements(image.get()); ++k)
            v[k] = static_cast<unsigned char>(64 + (k % 32) * 2 + (k / (32 * 48)) * 16);  // gentle ramps per plane
        // The channel count keeps the two JPEG cases from sharing a file.
        const std::string path = folder.file(std::string("smooth") + std::to_string(c.channels) + "." + c.extension);
        kahost::writeArrayFile(image.get(), path, {});
        const kahost::ArrayPtr back = kahost::readArrayFile(path);
        ASSERT_EQ(kaGetClassID(back.get()), kaUINT8_CLASS) << path;
        ASSERT_EQ(kahost::dimensionsOf(back.get()), dims) << path;
        int worst = 0;
        for (std::size_t k = 0; k < kaGetNumberOfElements(image.get()); ++k)
            worst = std::max(worst, std::abs(int(kahost::dataOf<unsigned char>(back.get())[k]) - int(v[k])));
        // The limit applies to the single worst sample, not to an average, so one badly wrong
        // pixel is enough to fail.
        EXPECT_LE(worst, 8) << path;
    }
}

// Rows of the file are rows of the array: pixel (x, y) channel c lands at
// y + x H + c H W.
TEST(ImageLayout, RowsAreImageRows)
{
    testing_support::TempFolder folder;
    // Two rows, three columns and three channels: height and width differ, so the header shows
    // which dimension became which.
    kahost::ArrayPtr rgb = kahost::createArray(kaUINT8_CLASS, {2, 3, 3});
    auto* v = kahost::dataOf<unsigned char>(rgb.get());
    for (std::size_t k = 0; k < 18; ++k)
        v[k] = static_cast<unsigned char>(k);
    kahost::writeArrayFile(rgb.get(), folder.file("rgb.png"), {});
    // A PNG starts with an 8-byte signature, then the length and type of the IHDR chunk, 4 bytes
    // each. Width therefore begins at byte 16 and height at byte 20, both big-endian.
    const std::string bytes = testing_support::readWhole(folder.file("rgb.png"));
    // Width 3, height 2 in the header.
    EXPECT_EQ(bytes.substr(16, 8), std::string("\0\0\0\x03\0\0\0\x02", 8));
}

TEST(ImageWrite, RefusesWhatHasNoImageForm)
{
    testing_support::TempFolder folder;
    // Each row breaks one rule: a class the format does not take, too many channels, an empty
    // dimension, or a fourth dimension.
    const struct {
        kaClassID id;
        std::vector<std::size_t> dims;
        const char* extension;
    } cases[] = {
        {kaDOUBLE_CLASS, {4, 4}, "png"}, {kaUINT8_CLASS, {4, 4, 5}, "png"},    {kaUINT8_CLASS, {0, 4}, "png"},
        {kaINT64_CLASS, {4, 4}, "tif"},  {kaUINT8_CLASS, {2, 2, 2, 2}, "tif"}, {kaUINT16_CLASS, {4, 4}, "jpg"},
    };
    for (const auto& c : cases) {
        const kahost::ArrayPtr array = kahost::createArray(c.id, c.dims);
        const std::string path = folder.file(std::string("out.") + c.extension);
        EXPECT_THROW(kahost::writeArrayFile(array.get(), path, {}), kahost::HostFailure) << c.extension;
        // A refused write must not leave an empty or partial file at the target.
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder.file("")));
}

TEST(ImageRead, CorruptFilesAreRefused)
{
    testing_support::TempFolder folder;
    // Random samples hardly compress, so the 7200 bytes of pixels make up nearly the whole file
    // and its middle falls among them.
    const kahost::ArrayPtr array = randomArray(kaUINT16_CLASS, {40, 30, 3});
    kahost::writeArrayFile(array.get(), folder.file("good.png"), {});
    kahost::writeArrayFile(array.get(), folder.file("good.tif"), {});
    const std::string png = testing_support::readWhole(folder.file("good.png"));
    const std::string tif = testing_support::readWhole(folder.file("good.tif"));

    std::string flipped = png;
    // Changes four bits of one byte and keeps the length, so the damage can show only in the data
    // or its checksums, not as a short file.
    flipped[png.size() / 2] ^= 0x55;
    // Several entries still begin with a valid signature, so refusing them takes more than a look
    // at the first bytes.
    const std::string corrupt[][2] = {
        {"short.png", png.substr(0, png.size() / 2)},
        {"flipped.png", flipped},
        {"signature.png", "\x89PNG\r\n\x1a\n"},
        {"text.png", "not an image at all"},
        {"short.tif", tif.substr(0, 64)},
        {"header.tif", tif.substr(0, 8)},
        {"text.tif", "II*\0garbage"},
    };
    for (const auto& c : corrupt) {
        const std::string path = folder.write(c[0], c[1]);
        try {
            kahost::readArrayFile(path);
            // Records the failure without leaving the test, so the remaining files are still
            // tried.
            ADD_FAILURE() << c[0] << " accepted";
        } catch (const kahost::HostFailure& failure) {
            EXPECT_EQ(failure.subject(), path);
        }
    }
}

}  // namespace
