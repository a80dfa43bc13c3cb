// JPEGs through libjpeg: every kind it reads gives the pixels, carried
// attributes and written files that libvips's reader gives; banded reads
// equal whole ones; what it does not read goes to libvips; damage is
// refused in libvips's words.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <jpeglib.h>

#include <gtest/gtest.h>

#include "common/file_extension.h"
#include "common/host_failure.h"
#include "common/module_lookup.h"
#include "common/path_parts.h"
#include "io/codec_interface.h"
#include "io/image_bands.h"
#include "io/image_layout.h"
#include "support/temp_folder.h"

namespace {

// Generates JPEGs with libjpeg from a table of kinds and checks the host's reader against
// libvips's codec, which is loaded from its library and called directly. Each kind is written to a
// temporary folder and read by both; pixels, alpha count, carried metadata and the files written
// from each result must agree. The same JPEG is then read in bands and compared with the whole
// read, while CMYK must be left to libvips. A last test damages a scan and expects the same
// refusal from all the ways of reading. The loaded codec is shared by all tests and stays loaded
// until the program ends.
struct Segment {
    int marker;
    std::string data;
};

// The table below fills these by position, so reordering or inserting a field changes the meaning
// of its rows. Trailing fields left out take the defaults: 4:2:0 for YCbCr, baseline, no restart
// markers, a JFIF header at 72 dots per inch.
struct JpegKind {
    const char* name;
    int width, height;
    J_COLOR_SPACE space;  // as coded: gray, YCbCr or RGB from RGB pixels, or CMYK
    // Used for YCbCr only; writeJpeg codes other colour spaces with 1 x 1. Chroma stays at 1 x 1,
    // so 2 x 2 here means 4:2:0 and 2 x 1 means 4:2:2.
    int lumaH = 2, lumaV = 2;
    bool progressive = false;
    // Counted in rows of MCUs, not in pixel rows; 0 writes no restart markers.
    int restartRows = 0;
    // Written in this order, which matters for kinds with repeated EXIF or XMP blocks or shuffled
    // ICC chunks.
    std::vector<Segment> segments = {};
    bool jfif = true;
    // Units as in JFIF: 0 gives only a ratio, 1 is dots per inch, 2 dots per centimetre. They are
    // stored in the JFIF header, so they have no effect when jfif is false.
    int densityUnit = 1, xDensity = 72, yDensity = 72;
};

int componentsOf(J_COLOR_SPACE space) { return space == JCS_GRAYSCALE ? 1 : space == JCS_CMYK ? 4 : 3; }

// Writes the JPEG with libjpeg: shaded pixels with grain, quality 90.
void writeJpeg(const std::string& path, const JpegKind& k)
{
    const int components = componentsOf(k.space);
    std::vector<unsigned char> pixels(std::size_t(k.width) * k.height * components);
    // Seeded from the size alone, so a kind gives the same pixels on every run.
    std::mt19937 random(unsigned(k.width * 31 + k.height));
    // The grain alters only the low four bits of the shading. At x = 10, y = 4, c = 1 the shade is
    // 50 + 12 + 60 = 122, and grain of 5 turns it into 127.
    for (int y = 0; y < k.height; ++y)
        for (int x = 0; x < k.width; ++x)
            for (int c = 0; c < components; ++c)
                pixels[(std::size_t(y) * k.width + x) * components + c] =
                    static_cast<unsigned char>((x * 5 + y * 3 + c * 60) % 256 ^ (random() & 15));
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* coded = nullptr;
    unsigned long size = 0;
    // Given a null buffer, libjpeg allocates one itself and leaves it to the caller to free.
    jpeg_mem_dest(&info, &coded, &size);
    info.image_width = JDIMENSION(k.width);
    info.image_height = JDIMENSION(k.height);
    info.input_components = components;
    // YCbCr kinds are also fed RGB pixels, and libjpeg converts them while compressing.
    info.in_color_space = k.space == JCS_GRAYSCALE ? JCS_GRAYSCALE : k.space == JCS_CMYK ? JCS_CMYK : JCS_RGB;
    // Needs in_color_space to be set already, and picks the coded space from it: RGB input would
    // become YCbCr. The next call is what makes an RGB kind stay RGB.
    jpeg_set_defaults(&info);
    jpeg_set_colorspace(&info, k.space);
    jpeg_set_quality(&info, 90, TRUE);
    // jpeg_set_colorspace resets the sampling factors and the JFIF flag, so these assignments have
    // to come after it.
    info.comp_info[0].h_samp_factor = k.space == JCS_YCbCr ? k.lumaH : 1;
    info.comp_info[0].v_samp_factor = k.space == JCS_YCbCr ? k.lumaV : 1;
    info.write_JFIF_header = k.jfif && k.space != JCS_CMYK;
    info.density_unit = UINT8(k.densityUnit);
    info.X_density = UINT16(k.xDensity);
    info.Y_density = UINT16(k.yDensity);
    info.restart_in_rows = k.restartRows;
    // The scan script depends on the number of components and the coded colour space, so both must
    // be settled by now.
    if (k.progressive)
        jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    // libjpeg accepts extra markers only between jpeg_start_compress and the first scanline.
    for (const Segment& s : k.segments)
        jpeg_write_marker(&info, s.marker, reinterpret_cast<const JOCTET*>(s.data.data()),
                          unsigned(s.data.size()));
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = &pixels[std::size_t(info.next_scanline) * k.width * components];
        jpeg_write_scanlines(&info, &row, 1);
    }
    // Flushes the last data and stores the final pointer and length in coded and size, which are
    // not valid before this call.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::fwrite(coded, 1, size, file), size);
    std::fclose(file);
    std::free(coded);
}

// An APP1 EXIF block, little-endian, of IFD0's resolution tags.
std::string exifBlock(std::uint32_t x, std::uint32_t y, std::uint16_t unit)
{
    // The explicit length keeps the zero bytes inside the literal. The last eight bytes are the
    // TIFF header: little-endian mark and the offset 8 of the first directory.
    std::string b("Exif\0\0II*\0\x08\0\0\0", 14);
    auto u16 = [&](unsigned v) { b += char(v & 0xff), b += char(v >> 8); };
    auto u32 = [&](std::uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
    u16(3);
    // Offsets count from the TIFF header, not from "Exif". The header, entry count, three 12-byte
    // entries and next-directory offset take 8 + 2 + 36 + 4 = 50 bytes, so x lies at 50 and y at
    // 58.
    const std::uint32_t rationals = 8 + 2 + 3 * 12 + 4;
    u16(282), u16(5), u32(1), u32(rationals);
    u16(283), u16(5), u32(1), u32(rationals + 8);
    // A SHORT is stored in the entry itself, in the first half of the 4-byte value field; the zero
    // fills the other half.
    u16(296), u16(3), u32(1), u16(unit), u16(0);
    u32(0);
    // Each rational is a numerator and a denominator, here always 1, placed where the two offsets
    // above point.
    u32(x), u32(1), u32(y), u32(1);
    return b;
}

// The length of 29 includes the terminating zero, which separates the namespace from the XMP
// packet that follows it.
const std::string xmpNamespace("http://ns.adobe.com/xap/1.0/\0", 29);

// A profile of `size` bytes cut into chunks of at most 60000, numbered
// from 1, in the order `order` gives (empty: as numbered).
std::vector<Segment> iccChunks(std::size_t size, std::vector<int> order = {})
{
    std::string profile(size, '\0');
    // Bytes 60000 apart differ by 420000 + 200, which is 104 modulo 256, so chunks joined in the
    // wrong order cannot give the same profile.
    for (std::size_t k = 0; k < size; ++k)
        profile[k] = char(k * 7 + k / 300);
    // Rounds up: 150000 bytes need 3 chunks and 70000 need 2.
    const int count = int((size + 59999) / 60000);
    if (order.empty())
        for (int n = 1; n <= count; ++n)
            order.push_back(n);
    std::vector<Segment> chunks;
    // Each chunk states the full count even when order leaves one out, so {1, 3} still announces
    // three. The 14-byte prefix and 60000 bytes of profile stay below the 65533 bytes a marker can
    // hold; substr shortens the last chunk, to 30000 bytes for a profile of 150000.
    for (int n : order)
        chunks.push_back({JPEG_APP0 + 2, std::string("ICC_PROFILE\0", 12) + char(n) + char(count) +
                                             profile.substr(std::size_t(n - 1) * 60000, 60000)});
    return chunks;
}

std::vector<Segment> plus(std::vector<Segment> a, const std::vector<Segment>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// libvips's codecs, loaded as the host loads them.
const kahost::ImageCodec& vipsCodecs()
{
    // Runs once, on the first call. The library handle is never closed, because the codec's
    // functions have to stay mapped for later tests.
    static const kahost::ImageCodec* codecs = [] {
        const std::string library = kahost::folderOf(kahost::runtimeLibraryFile()) + "/" + kahost::vipsCodecLibrary;
        void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        using Entry = const kahost::ImageCodec* (*)();
        // If the library or its entry point is not found, the result is null and the expectation
        // below reports it.
        auto entry = handle ? reinterpret_cast<Entry>(::dlsym(handle, kahost::vipsCodecEntry)) : nullptr;
        return entry ? entry() : nullptr;
    }();
    EXPECT_NE(codecs, nullptr);
    return *codecs;
}

// The JPEG row as libvips's reader was handed it before libjpeg read JPEGs.
const kahost::ImageFormat& vipsJpegRow()
{
    static const kahost::ImageFormat row = {
        "jpeg", "JPEG", {"jpg", "jpeg", "jpe"}, kahost::ImageLibrary::vips, kahost::ImageLibrary::vips,
        kahost::ImageLibrary::none, {kaUINT8_CLASS}, {1, 3}, nullptr, {}, {4096, false}, 95, true};
    return row;
}

// Calls the libvips codec directly, not through readImage, which would choose a reader itself. The
// descriptor belongs to this function and is closed on success and on failure.
kahost::ArrayPtr readByVips(const std::string& path, kahost::ImageDetails& details)
{
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    ::fstat(descriptor, &info);
    kahost::ArrayPtr array;
    try {
        array = vipsCodecs().read(path, descriptor, std::uint64_t(info.st_size), vipsJpegRow(), details,
                                  kahost::imageMaxDecodedBytes, 0);
    } catch (...) {
        ::close(descriptor);
        // The exception has to reach the caller: the damage test takes its expected message from
        // it.
        throw;
    }
    ::close(descriptor);
    return array;
}

std::string bytesOf(const kaArray_tag* array)
{
    const auto* data = static_cast<const char*>(kaGetData(array));
    return std::string(data, kaGetNumberOfElements(array) * kahost::elementSizeOf(array));
}

// The file read in bands of `rows`, as a host array; null where the JPEG
// codec leaves it.
kahost::ArrayPtr readInBands(const std::string& path, std::size_t rows)
{
    std::unique_ptr<kahost::BandReader> bands = kahost::openImageBands(path, "jpg");
    // Lets the caller tell a JPEG that is not read in bands from one that fails, which throws.
    if (bands == nullptr)
        return nullptr;
    const kahost::BandedImage image = bands->image();
    kahost::ArrayPtr array = kahost::createArray(image.id, kahost::hostDimensions(image.shape));
    // One byte per sample, sized for a full band and reused for each.
    std::vector<unsigned char> band(rows * image.shape.width * image.shape.channels);
    for (std::size_t y = 0; y < image.shape.height; y += rows) {
        // The last band may be shorter: 200 rows in bands of 16 end with one of 8. Bands are read
        // from the top without gaps, since read takes a count and no position.
        const std::size_t count = std::min(rows, image.shape.height - y);
        bands->read(count, band.data());
        kahost::scatterBand(band.data(), image.shape, y, count, 1, static_cast<unsigned char*>(kaGetData(array.get())));
    }
    return array;
}

// The file `array` with `details` as its source gives in `extension`.
std::string writtenFrom(const kaArray_tag* array, const kahost::ImageDetails& details, const std::string& path,
                        const std::string& extension)
{
    kahost::WriteOptions options;
    // Only the address is stored, so details must live until writeImage returns.
    options.source = &details;
    const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    kahost::writeImage(array, file, path, path, extension, options);
    ::close(file);
    return testing_support::readWhole(path);
}

using S = std::vector<Segment>;
// clang-format off
const JpegKind kinds[] = {
    {"gray", 61, 45, JCS_GRAYSCALE},
    {"s420", 61, 45, JCS_YCbCr, 2, 2},
    {"s422", 61, 45, JCS_YCbCr, 2, 1},
    {"s444", 61, 45, JCS_YCbCr, 1, 1},
    {"s440", 61, 45, JCS_YCbCr, 1, 2},
    {"progressive", 61, 45, JCS_YCbCr, 2, 2, true},
    {"restartMarkers", 61, 45, JCS_YCbCr, 2, 2, false, 1},
    {"progressiveGrayRestarts", 61, 45, JCS_GRAYSCALE, 1, 1, true, 2},
    {"adobeRgb", 61, 45, JCS_RGB, 1, 1},
    {"oneRow", 97, 1, JCS_YCbCr},
    {"oneColumn", 1, 97, JCS_YCbCr},
    {"odd17x33", 17, 33, JCS_YCbCr},
    {"severalBands", 1031, 2999, JCS_YCbCr},  // 4 MiB bands of 1356 rows
    {"dpcm", 61, 45, JCS_YCbCr, 2, 2, false, 0, {}, true, 2, 118, 59},
    {"densityWithoutUnit", 61, 45, JCS_YCbCr, 2, 2, false, 0, {}, true, 0, 2, 3},
    {"exifResolutionNoJfif", 61, 45, JCS_YCbCr, 2, 2, false, 0, S{{JPEG_APP0 + 1, exifBlock(150, 75, 3)}}, false},
    {"twoExifBlocks", 61, 45, JCS_YCbCr, 2, 2, false, 0,
     S{{JPEG_APP0 + 1, exifBlock(300, 300, 2)}, {JPEG_APP0 + 1, exifBlock(10, 20, 3)}}},
    {"xmpAndExif", 61, 45, JCS_YCbCr, 2, 2, false, 0,
     S{{JPEG_APP0 + 1, exifBlock(240, 240, 2)}, {JPEG_APP0 + 1, xmpNamespace + "<x:xmpmeta>a</x:xmpmeta>"},
       {JPEG_APP0 + 1, xmpNamespace + "<x:xmpmeta>second</x:xmpmeta>"}}},
    {"iccThreeChunks", 61, 45, JCS_YCbCr, 2, 2, false, 0, iccChunks(150000)},
    {"iccChunksReversed", 61, 45, JCS_YCbCr, 2, 2, false, 0, iccChunks(150000, {3, 2, 1})},
    {"iccChunkMissing", 61, 45, JCS_YCbCr, 2, 2, false, 0, iccChunks(150000, {1, 3})},
    {"everything", 61, 45, JCS_YCbCr, 1, 1, true, 1,
     plus(S{{JPEG_APP0 + 1, exifBlock(72, 72, 2)}, {JPEG_APP0 + 1, xmpNamespace + "<x:xmpmeta/>"}},
          iccChunks(70000))},
    // Left to libvips.
    {"cmyk", 61, 45, JCS_CMYK, 1, 1},
};
// clang-format on

bool leftToVips(const JpegKind& k) { return k.space == JCS_CMYK; }

class JpegKinds : public testing::TestWithParam<JpegKind> {};

TEST_P(JpegKinds, ReadAsLibvipsReadsThemWholeAndInBands)
{
    const JpegKind& k = GetParam();
    testing_support::TempFolder folder;
    const std::string path = folder.file("in.jpg");
    writeJpeg(path, k);
    kahost::ImageDetails ours, theirs;
    const kahost::ArrayPtr read = kahost::readImage(path, "jpg", ours);
    const kahost::ArrayPtr expected = readByVips(path, theirs);
    // Equal dimensions are asserted first, as bytesOf drops the shape and a 2 x 3 image could
    // otherwise match a 3 x 2 one.
    ASSERT_EQ(kahost::dimensionsOf(read.get()), kahost::dimensionsOf(expected.get()));
    // Compared inside EXPECT_TRUE so that a mismatch does not print whole images into the log; the
    // EXIF, ICC and file comparisons do the same.
    EXPECT_TRUE(bytesOf(read.get()) == bytesOf(expected.get()));
    EXPECT_EQ(ours.alphaChannels, theirs.alphaChannels);
    // Stops here if either is missing, since the lines below dereference both.
    ASSERT_TRUE(ours.carried && theirs.carried);
    EXPECT_TRUE(ours.carried->exif == theirs.carried->exif);
    EXPECT_TRUE(ours.carried->icc == theirs.carried->icc) << ours.carried->icc.size();
    EXPECT_EQ(ours.carried->xmp, theirs.carried->xmp);
    EXPECT_EQ(ours.carried->resolution.stated, theirs.carried->resolution.stated);
    EXPECT_EQ(ours.carried->resolution.x, theirs.carried->resolution.x);
    EXPECT_EQ(ours.carried->resolution.y, theirs.carried->resolution.y);
    EXPECT_EQ(ours.carried->resolution.unit, theirs.carried->resolution.unit);
    // Read by libjpeg unless left to libvips, whose own attributes it has.
    EXPECT_EQ(ours.jpegHeader == nullptr, leftToVips(k));
    EXPECT_EQ(ours.vipsAttributes != nullptr, leftToVips(k));
    // The files libvips writes from each source are the same, metadata and all.
    for (const char* extension : {"jpg", "png"}) {
        // Makes both sources agree on the quality, so a difference in the files comes from the
        // pixels or the metadata.
        theirs.jpegQuality = ours.jpegQuality;
        EXPECT_TRUE(writtenFrom(read.get(), ours, folder.file(std::string("ours.") + extension), extension) ==
                    writtenFrom(expected.get(), theirs, folder.file(std::string("theirs.") + extension), extension))
            << extension;
    }
    // Five rows do not line up with JPEG's 8- or 16-row blocks, so bands end inside them.
    // Sixty-four exceeds the height of most kinds, which then arrive as one short band.
    for (std::size_t rows : {std::size_t(5), std::size_t(64)}) {
        const kahost::ArrayPtr banded = readInBands(path, rows);
        // A null result is right only for the kinds left to libvips; for others it would mean the
        // JPEG codec wrongly declined the file.
        ASSERT_EQ(banded == nullptr, leftToVips(k));
        if (banded != nullptr) {
            EXPECT_TRUE(bytesOf(banded.get()) == bytesOf(read.get())) << rows << " rows a band";
        }
    }
}

// Kind names become part of the test names, so they must be unique and without spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Kinds, JpegKinds, testing::ValuesIn(kinds),
                         [](const testing::TestParamInfo<JpegKind>& info) { return std::string(info.param.name); });

// Damage among the entropy-coded data that no check before decoding sees,
// refused whole and in bands with the message libvips's reader gives.
TEST(JpegDamage, RefusedInLibvipsWords)
{
    testing_support::TempFolder folder;
    const std::string path = folder.file("bad.jpg");
    writeJpeg(path, {"s420", 300, 200, JCS_YCbCr});
    std::string bytes = testing_support::readWhole(path);
    // FF DA starts the scan. Six hundred bytes further on lies well past its short header, among
    // the coded data, and replacing two bytes there keeps the file's length.
    const std::size_t scan = bytes.find("\xff\xda");
    ASSERT_NE(scan, std::string::npos);
    // A restart marker where none belongs ends the data segment early.
    bytes.replace(scan + 600, 2, "\xff\xd3");
    folder.write("bad.jpg", bytes);
    std::string expected;
    try {
        kahost::ImageDetails details;
        readByVips(path, details);
        // Ends the test, since without a refusal from libvips there is no message to compare with.
        FAIL() << "libvips read it";
    } catch (const kahost::HostFailure& failure) {
        expected = failure.reason();
    }
    // With position 0, rfind matches only at the start. This makes sure libvips failed while
    // decoding and not, say, on opening the file, which would make the comparison below
    // meaningless.
    EXPECT_EQ(expected.rfind("corrupt JPEG (damaged or truncated): VipsJpeg: ", 0), 0u) << expected;
    for (bool banded : {false, true}) {
        try {
            kahost::ImageDetails details;
            if (banded)
                readInBands(path, 16);
            else
                kahost::readImage(path, "jpg", details);
            // Also reached if readInBands returns null, so declining the file does not pass for
            // refusing it. The loop still goes on to the other way of reading.
            ADD_FAILURE() << "read " << (banded ? "in bands" : "whole");
        } catch (const kahost::HostFailure& failure) {
            EXPECT_EQ(failure.subject(), path);
            EXPECT_EQ(failure.reason(), expected);
        }
    }
}

}  // namespace
