// TIFFs through libtiff: every kind it reads gives the array and details
// OpenImageIO's reader gives; banded reads and writes equal whole ones;
// what it does not read goes to OpenImageIO; damage is a clean refusal.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/host_failure.h"
#include "common/file_extension.h"
#include "common/module_lookup.h"
#include "common/path_parts.h"
#include "io/codec_interface.h"
#include "io/half_float.h"
#include "io/image_bands.h"
#include "io/image_layout.h"
#include "support/temp_folder.h"

namespace {

// One TIFF to write and read back. The rows of `kinds` and the braces in TiffDamage fill it by
// position, so a field added or moved anywhere but at the end shifts their values without a
// compile error where the types convert. The fields up to `compression` have no defaults, and each
// row gives them.
struct TiffKind {
    const char* name;
    std::uint16_t bits, sampleFormat, channels, compression;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t predictor = PREDICTOR_NONE;
    std::uint32_t width = 29, height = 37;
    std::uint32_t piece = 7;  // rows a strip, or a tile's side (a multiple of 16) when tiled
    bool tiled = false;
    // One entry for each channel beyond those the photometric accounts for: none for one gray or
    // three RGB channels, one for gray with alpha or RGBA, two for the five-channel kind.
    std::vector<std::uint16_t> extraSamples = {};
    // `page` counts from 0, so 3 pages with page 2 reads the last one.
    int pages = 1, page = 0;
    bool bigEndian = false;
    std::uint16_t photometric = 0;  // 0: gray below 3 channels, else RGB
    // The last strip coded with as many rows as the others, as some
    // writers pad it, past the image's last row.
    bool paddedLastStrip = false;
};

// Whole bytes a sample takes: 16 bits give 2, 64 give 8. One-bit samples give 1, where the
// division alone would give 0.
std::size_t bytesOfSample(const TiffKind& k) { return k.bits < 8 ? 1 : k.bits / 8u; }

// Writes the TIFF with libtiff, each page of random samples (finite where
// floating), with a description, an artist and a resolution.
void writeTiff(const std::string& path, const TiffKind& k)
{
    // The mode's second letter sets the byte order of the file, not of the buffers handed over:
    // libtiff takes samples in the machine's order and swaps them itself when the two differ.
    TIFF* tiff = TIFFOpen(path.c_str(), k.bigEndian ? "wb" : "wl");
    ASSERT_NE(tiff, nullptr);
    // Seeded from the kind, so each run writes the same samples and a failure repeats. The
    // generator is made once for the file and runs on through the pages, so the pages differ and
    // reading the wrong one shows.
    std::mt19937 random(k.bits * 131u + k.channels * 7u + k.compression);
    for (int p = 0; p < k.pages; ++p) {
        const std::uint16_t photometric =
            k.photometric != 0 ? k.photometric : k.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
        // The layout tags have to be in place before the piece size and count are asked for below,
        // since libtiff computes both from them.
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, k.width);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, k.height);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, k.bits);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, k.channels);
        TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, k.sampleFormat);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, k.planar);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, k.compression);
        // Set after the compression, because libtiff knows the predictor tag only once a codec
        // that has it is chosen.
        if (k.predictor != PREDICTOR_NONE)
            TIFFSetField(tiff, TIFFTAG_PREDICTOR, k.predictor);
        // libtiff refuses more extra samples than the page has channels, so the channel count has
        // to be set before this.
        if (!k.extraSamples.empty())
            TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, std::uint16_t(k.extraSamples.size()), k.extraSamples.data());
        // These tags give the details something to carry. The two resolutions differ, so swapped
        // axes show, and the unit is not the inch that TIFF defaults to.
        TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, "a test page");
        TIFFSetField(tiff, TIFFTAG_ARTIST, "kahost");
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 300.0f);
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 150.0f);
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
        if (photometric == PHOTOMETRIC_PALETTE) {
            // libtiff reads 2^bits entries from each of the three tables, so the map needs exactly
            // that many and the bits must be set already. With 8 bits, v * 257 spreads 0..255 over
            // the full 16-bit range: 255 gives 65535. One map serves red, green and blue, so the
            // palette is gray.
            std::vector<std::uint16_t> map(std::size_t(1) << k.bits);
            for (std::size_t v = 0; v < map.size(); ++v)
                map[v] = std::uint16_t(v * 257);
            TIFFSetField(tiff, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
        }
        if (k.tiled) {
            TIFFSetField(tiff, TIFFTAG_TILEWIDTH, k.piece);
            TIFFSetField(tiff, TIFFTAG_TILELENGTH, k.piece);
        } else {
            TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, k.piece);
        }
        // Bytes of a full piece before coding. For 29 columns of one uint8 channel in strips of 7
        // rows that is 203.
        const tmsize_t size = k.tiled ? TIFFTileSize(tiff) : TIFFStripSize(tiff);
        // With separate planes the count runs through every plane in turn: 37 rows in strips of 7
        // make 6 strips, so three planes make 18.
        const std::uint32_t pieces = k.tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
        std::vector<unsigned char> data(static_cast<std::size_t>(size));
        for (std::uint32_t piece = 0; piece < pieces; ++piece) {
            // Filled anew for each piece, so no piece repeats another and nothing relies on the
            // buffer staying as it was after libtiff has encoded from it.
            for (auto& b : data)
                b = static_cast<unsigned char>(random());
            // The last byte of each sample holds the sign and the top of the exponent only in
            // little-endian memory, which this loop assumes. The mask takes the sign bit away too,
            // so the samples are nonnegative and below 2.
            if (k.sampleFormat == SAMPLEFORMAT_IEEEFP)  // clear the top exponent bit: finite
                for (std::size_t at = bytesOfSample(k) - 1; at < data.size(); at += bytesOfSample(k))
                    data[at] &= 0x3f;
            // A strip of the rows the image has left, as most writers code them.
            const std::uint32_t first = piece % ((k.height + k.piece - 1) / k.piece) * k.piece;  // of a plane
            // Tiles are coded at full size even where they hang over the image's edge; a strip is
            // cut to its rows. `first` restarts for each plane: with 6 strips a plane, strip 11 is
            // the sixth of the second plane, starts at row 5 * 7 = 35 and has 37 - 35 = 2 rows
            // left.
            const tmsize_t bytes = k.tiled || k.paddedLastStrip ? size
                                                                : TIFFVStripSize(tiff, std::min(k.piece, k.height - first));
            const tmsize_t written = k.tiled ? TIFFWriteEncodedTile(tiff, piece, data.data(), bytes)
                                             : TIFFWriteEncodedStrip(tiff, piece, data.data(), bytes);
            // libtiff returns the bytes it took, or -1 on failure. The ASSERT_ macros return
            // without a value, so this function has to stay void.
            ASSERT_EQ(written, bytes);
        }
        // Ends the page and leaves an empty directory for the next, which is why every tag is set
        // again inside the page loop.
        ASSERT_TRUE(TIFFWriteDirectory(tiff));
    }
    // The readers open the file by its path, so it has to be flushed and closed before this
    // returns.
    TIFFClose(tiff);
}

// OpenImageIO's codecs, loaded as the host loads them.
const kahost::ImageCodec& oiioCodecs()
{
    // Loaded once, at the first call, and shared by all tests after it. The handle is not kept or
    // closed: the codec table and its code live in the library, so unloading it would leave the
    // returned reference dangling.
    static const kahost::ImageCodec* codecs = [] {
        // The library is looked for in the folder of the runtime library, so the two have to be
        // installed side by side.
        const std::string library = kahost::folderOf(kahost::runtimeLibraryFile()) + "/" + kahost::oiioCodecLibrary;
        void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        using Entry = const kahost::ImageCodec* (*)();
        // A library that does not open and a missing entry point both end as a null pointer, which
        // the expectation below reports.
        auto entry = handle ? reinterpret_cast<Entry>(::dlsym(handle, kahost::oiioCodecEntry)) : nullptr;
        return entry ? entry() : nullptr;
    }();
    EXPECT_NE(codecs, nullptr);
    return *codecs;
}

// The TIFF row as OpenImageIO's reader is handed it.
const kahost::ImageFormat& tiffRow()
{
    // Static, because callers get a reference to it.
    static const kahost::ImageFormat row = {
        "tiff", "TIFF", {"tif", "tiff"}, kahost::ImageLibrary::openImageIo, kahost::ImageLibrary::openImageIo,
        kahost::ImageLibrary::none, {}, {}, nullptr, {}, {4096, true}, 0, false};
    return row;
}

// The reference reading: it calls OpenImageIO's codec directly, past the choice of library that
// readImage makes, so a comparison of the two is not one reader against itself.
kahost::ArrayPtr readByOpenImageIo(const std::string& path, int page, kahost::ImageDetails& details)
{
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    ::fstat(descriptor, &info);
    // The codec is given an open descriptor and the file's size, which is why the file is opened
    // and measured first. The descriptor stays this function's to close. The decoding limit is the
    // one the tests pass to readImage.
    kahost::ArrayPtr array = oiioCodecs().read(path, descriptor, std::uint64_t(info.st_size), tiffRow(), details,
                                               kahost::imageMaxDecodedBytes, page);
    ::close(descriptor);
    // The test compares classes before pixels, so half samples are widened to single here to stand
    // beside what readImage gives.
    if (kaGetClassID(array.get()) == kaHALF_CLASS)
        array = kahost::singleArrayOf(array.get());
    return array;
}

// The raw bytes of the real part, so a comparison is exact to the bit and tells -0 from 0. An
// image of 29 by 37 with three uint16 channels gives 3219 * 2 = 6438 bytes.
std::string bytesOf(const kaArray_tag* array)
{
    const auto* data = static_cast<const char*>(kaGetData(array));
    return std::string(data, kaGetNumberOfElements(array) * kahost::elementSizeOf(array));
}

// The page read in bands of `rows`, as a host array.
kahost::ArrayPtr readInBands(const std::string& path, int page, std::size_t rows)
{
    // A null reader means the file cannot be read in bands. It is passed on as a null array, so
    // the caller can tell that from a failure, which throws.
    std::unique_ptr<kahost::BandReader> bands = kahost::openImageBands(path, "tif", kahost::imageMaxDecodedBytes, page);
    if (bands == nullptr)
        return nullptr;
    const kahost::BandedImage image = bands->image();
    kahost::ArrayPtr array = kahost::createArray(image.id, kahost::hostDimensions(image.shape));
    const std::size_t size = kahost::elementSizeOf(array.get());
    // Sized for a full band; a shorter last band fills only its front.
    std::vector<unsigned char> band(rows * image.shape.width * image.shape.channels * size);
    // 37 rows in bands of 5 make seven full bands and one of 2.
    for (std::size_t y = 0; y < image.shape.height; y += rows) {
        const std::size_t count = std::min(rows, image.shape.height - y);
        // read takes a row count and no position, so the bands have to be asked for from the top
        // down, without gaps.
        bands->read(count, band.data());
        kahost::scatterBand(band.data(), image.shape, y, count, size, static_cast<unsigned char*>(kaGetData(array.get())));
    }
    return array;
}

using U = std::vector<std::uint16_t>;
// clang-format off
const TiffKind kinds[] = {
    {"u8Gray", 8, SAMPLEFORMAT_UINT, 1, COMPRESSION_NONE},
    {"u16RgbDeflate", 16, SAMPLEFORMAT_UINT, 3, COMPRESSION_ADOBE_DEFLATE, PLANARCONFIG_CONTIG, PREDICTOR_HORIZONTAL},
    {"u16RgbBigEndianDeflate", 16, SAMPLEFORMAT_UINT, 3, COMPRESSION_DEFLATE, PLANARCONFIG_CONTIG, PREDICTOR_HORIZONTAL,
     29, 37, 7, false, {}, 1, 0, true},
    {"u16RgbDeflatePaddedLastStrip", 16, SAMPLEFORMAT_UINT, 3, COMPRESSION_ADOBE_DEFLATE, PLANARCONFIG_CONTIG,
     PREDICTOR_HORIZONTAL, 29, 37, 7, false, {}, 1, 0, false, 0, true},
    {"u8GrayLzwPaddedLastStrip", 8, SAMPLEFORMAT_UINT, 1, COMPRESSION_LZW, PLANARCONFIG_CONTIG, PREDICTOR_NONE,
     29, 37, 7, false, {}, 1, 0, false, 0, true},
    {"u32GrayLzw", 32, SAMPLEFORMAT_UINT, 1, COMPRESSION_LZW},
    {"i8GrayPackBits", 8, SAMPLEFORMAT_INT, 1, COMPRESSION_PACKBITS},
    {"i16GrayAlphaDeflate", 16, SAMPLEFORMAT_INT, 2, COMPRESSION_ADOBE_DEFLATE, PLANARCONFIG_CONTIG, PREDICTOR_NONE,
     29, 37, 7, false, U{EXTRASAMPLE_UNASSALPHA}},
    {"i32RgbPlanar", 32, SAMPLEFORMAT_INT, 3, COMPRESSION_NONE, PLANARCONFIG_SEPARATE},
    {"halfGrayDeflate", 16, SAMPLEFORMAT_IEEEFP, 1, COMPRESSION_ADOBE_DEFLATE, PLANARCONFIG_CONTIG, PREDICTOR_FLOATINGPOINT},
    {"floatRgbaLzw", 32, SAMPLEFORMAT_IEEEFP, 4, COMPRESSION_LZW, PLANARCONFIG_CONTIG, PREDICTOR_FLOATINGPOINT,
     29, 37, 7, false, U{EXTRASAMPLE_UNASSALPHA}},
    {"doubleRgb", 64, SAMPLEFORMAT_IEEEFP, 3, COMPRESSION_NONE},
    {"floatRgbTiled", 32, SAMPLEFORMAT_IEEEFP, 3, COMPRESSION_NONE, PLANARCONFIG_CONTIG, PREDICTOR_NONE, 29, 37, 16, true},
    {"u16RgbaAssociatedTiledPlanarLzw", 16, SAMPLEFORMAT_UINT, 4, COMPRESSION_LZW, PLANARCONFIG_SEPARATE,
     PREDICTOR_HORIZONTAL, 40, 33, 16, true, U{EXTRASAMPLE_ASSOCALPHA}},
    {"u8FiveChannelsPlanarDeflate", 8, SAMPLEFORMAT_UINT, 5, COMPRESSION_ADOBE_DEFLATE, PLANARCONFIG_SEPARATE,
     PREDICTOR_HORIZONTAL, 29, 37, 7, false, U{EXTRASAMPLE_UNASSALPHA, EXTRASAMPLE_UNSPECIFIED}},
    {"u8RgbUnspecifiedFourth", 8, SAMPLEFORMAT_UINT, 4, COMPRESSION_NONE, PLANARCONFIG_CONTIG, PREDICTOR_NONE,
     29, 37, 7, false, U{EXTRASAMPLE_UNSPECIFIED}},
    {"u8OneRow", 8, SAMPLEFORMAT_UINT, 3, COMPRESSION_NONE, PLANARCONFIG_CONTIG, PREDICTOR_NONE, 40, 1, 16},
    {"u16OneColumnDeflate", 16, SAMPLEFORMAT_UINT, 1, COMPRESSION_ADOBE_DEFLATE, PLANARCONFIG_CONTIG, PREDICTOR_NONE,
     1, 40, 16},
    {"u8ThirdOfThreePages", 8, SAMPLEFORMAT_UINT, 3, COMPRESSION_PACKBITS, PLANARCONFIG_CONTIG, PREDICTOR_NONE,
     29, 37, 5, false, {}, 3, 2},
    // Left to OpenImageIO.
    {"palette", 8, SAMPLEFORMAT_UINT, 1, COMPRESSION_PACKBITS, PLANARCONFIG_CONTIG, PREDICTOR_NONE, 29, 37, 7, false, {},
     1, 0, false, PHOTOMETRIC_PALETTE},
    {"oneBit", 1, SAMPLEFORMAT_UINT, 1, COMPRESSION_NONE},
    {"minIsWhite", 8, SAMPLEFORMAT_UINT, 1, COMPRESSION_NONE, PLANARCONFIG_CONTIG, PREDICTOR_NONE, 29, 37, 7, false, {},
     1, 0, false, PHOTOMETRIC_MINISWHITE},
};
// clang-format on

class TiffKinds : public testing::TestWithParam<TiffKind> {};

// Writes one kind, reads it through readImage, through OpenImageIO's codec and in bands, and
// expects the same array from each. The class and dimensions are asserted first, since equal bytes
// mean little when the shapes differ.
TEST_P(TiffKinds, ReadAsOpenImageIoReadsThemWholeAndInBands)
{
    const TiffKind& k = GetParam();
    testing_support::TempFolder folder;
    const std::string path = folder.file("in.tif");
    writeTiff(path, k);
    kahost::ImageDetails ours, theirs;
    const kahost::ArrayPtr read = kahost::readImage(path, "tif", ours, kahost::imageMaxDecodedBytes, k.page);
    const kahost::ArrayPtr expected = readByOpenImageIo(path, k.page, theirs);
    ASSERT_EQ(kaGetClassID(read.get()), kaGetClassID(expected.get()));
    ASSERT_EQ(kahost::dimensionsOf(read.get()), kahost::dimensionsOf(expected.get()));
    // Compared inside EXPECT_TRUE, so a mismatch does not print thousands of raw bytes.
    EXPECT_TRUE(bytesOf(read.get()) == bytesOf(expected.get()));
    EXPECT_EQ(ours.alphaChannels, theirs.alphaChannels);
    // Both are dereferenced below, so the test stops here if either is missing.
    ASSERT_TRUE(ours.carried && theirs.carried);
    EXPECT_EQ(ours.carried->exif, theirs.carried->exif);
    EXPECT_EQ(ours.carried->resolution.x, theirs.carried->resolution.x);
    EXPECT_EQ(ours.carried->resolution.y, theirs.carried->resolution.y);
    EXPECT_EQ(ours.carried->resolution.unit, theirs.carried->resolution.unit);
    // Read by libtiff unless left to OpenImageIO, whose own details it has.
    const bool fallback = k.photometric != 0 || k.bits == 1;
    // Which attributes are filled tells which library did the reading. For u8Gray, tiffAttributes
    // is set and attributes is null; for oneBit it is the other way round. A kind that silently
    // changes library fails here even when its pixels agree.
    EXPECT_EQ(ours.tiffAttributes == nullptr, fallback);
    EXPECT_EQ(ours.attributes != nullptr, fallback);
    // Bands of 5 rows do not line up with strips of 7 or tiles of 16: the second band, rows 5 to
    // 9, crosses the strip edge at row 7. 64 is more than the height of any kind, so the whole
    // image comes as one short band.
    for (std::size_t rows : {std::size_t(5), std::size_t(64)}) {
        const kahost::ArrayPtr banded = readInBands(path, k.page, rows);
        // Kinds left to OpenImageIO must offer no bands, and all others must.
        ASSERT_EQ(banded == nullptr, fallback);
        if (banded != nullptr) {
            EXPECT_TRUE(bytesOf(banded.get()) == bytesOf(read.get())) << rows << " rows a band";
        }
    }
}

// The kind's name becomes part of the test's name, so names must be unique and hold only letters,
// digits and underscores. Each kind runs both TEST_P bodies.
INSTANTIATE_TEST_SUITE_P(Kinds, TiffKinds, testing::ValuesIn(kinds),
                         [](const testing::TestParamInfo<TiffKind>& info) { return std::string(info.param.name); });

std::string fileOf(const std::string& path) { return testing_support::readWhole(path); }

// The array read from `source` written whole, and in bands of 5 rows.
void writeBothWays(const std::string& source, const std::string& whole, const std::string& banded)
{
    // The details read with the array go into both writes, so the two files carry the same
    // metadata and can be compared byte for byte.
    kahost::ImageDetails details;
    const kahost::ArrayPtr array = kahost::readImage(source, kahost::extensionOf(source), details);
    kahost::WriteOptions options;
    // Points at the local above, which has to outlive both writes.
    options.source = &details;
    const int wholeFile = ::open(whole.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    kahost::writeImage(array.get(), wholeFile, whole, whole, "tif", options);
    ::close(wholeFile);
    const std::vector<std::size_t> dims = kahost::dimensionsOf(array.get());
    // A single-channel image has two dimensions and no third to read, so its channel count is
    // given as 1.
    const kahost::ImageShape shape{dims[0], dims[1], dims.size() == 3 ? dims[2] : 1};
    const int bandFile = ::open(banded.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::unique_ptr<kahost::BandWriter> bands =
        kahost::createImageBands({shape, kaGetClassID(array.get())}, bandFile, banded, banded, "tif", options);
    ASSERT_NE(bands, nullptr);
    const std::size_t size = kahost::elementSizeOf(array.get()), rows = 5;
    std::vector<unsigned char> band(rows * shape.width * shape.channels * size);
    for (std::size_t y = 0; y < shape.height; y += rows) {
        const std::size_t count = std::min(rows, shape.height - y);
        // The reverse of scatterBand: takes `count` rows from row `y` of the host array and packs
        // them for the writer.
        kahost::gatherBand(static_cast<const unsigned char*>(kaGetData(array.get())), shape, y, count, size,
                           band.data());
        bands->write(count, band.data());
    }
    // Called after the last band and while the descriptor is still open, as the writer may have
    // the file's end left to write.
    bands->finish();
    ::close(bandFile);
}

TEST_P(TiffKinds, WrittenInBandsAsWrittenWhole)
{
    const TiffKind& k = GetParam();
    // The kind with several pages is skipped as well: writeBothWays reads its source without
    // naming a page, so it would not take the page the kind asks for.
    if (k.photometric != 0 || k.bits == 1 || k.page != 0)
        GTEST_SKIP() << "written by OpenImageIO, whole";
    testing_support::TempFolder folder;
    writeTiff(folder.file("in.tif"), k);
    writeBothWays(folder.file("in.tif"), folder.file("whole.tif"), folder.file("banded.tif"));
    const std::string whole = fileOf(folder.file("whole.tif"));
    // Two empty or truncated files would compare equal, so the size needs a floor: 29 * 37 / 4 =
    // 268 bytes for most kinds.
    EXPECT_GT(whole.size(), std::size_t(k.width) * k.height / 4);
    EXPECT_TRUE(whole == fileOf(folder.file("banded.tif")));
    // And reads back as the source read.
    kahost::ImageDetails a, b;
    // Equality of the two files does not show that either is right, so the pixels are read back
    // and held against the source's.
    EXPECT_TRUE(bytesOf(kahost::readImage(folder.file("whole.tif"), "tif", a).get()) ==
                bytesOf(kahost::readImage(folder.file("in.tif"), "tif", b).get()));
}

// Damage among the pixels that no check before decoding sees.
TEST(TiffDamage, RefusedNamingTheFile)
{
    struct Damage {
        const char* name;
        std::uint16_t compression;
    };
    for (const Damage& d : {Damage{"deflate", COMPRESSION_ADOBE_DEFLATE}, Damage{"lzw", COMPRESSION_LZW}}) {
        testing_support::TempFolder folder;
        const std::string path = folder.file("bad.tif");
        // A strip is 64 * 3 * 2 * 8 = 3072 bytes before coding, and random samples hardly shrink.
        // So the bytes overwritten below lie among coded pixels, clear of the header at the front
        // and of the directory that libtiff writes after the strips.
        writeTiff(path, {d.name, 16, SAMPLEFORMAT_UINT, 3, d.compression, PLANARCONFIG_CONTIG, PREDICTOR_NONE, 64, 64, 8});
        std::string bytes = fileOf(path);
        for (std::size_t at = 200; at < 1200; ++at)  // inside the first strips' coded data
            bytes[at] = char(0xff);
        // Written back under the same name, so `path` now names the damaged file.
        folder.write("bad.tif", bytes);
        // Whole and banded reading must refuse alike. Bands of 16 rows take two strips each, so
        // the first band already meets the damage.
        for (bool banded : {false, true}) {
            try {
                kahost::ImageDetails details;
                if (banded)
                    readInBands(path, 0, 16);
                else
                    kahost::readImage(path, "tif", details);
                // Reached only if the read returned instead of throwing. It does not end the test,
                // so the remaining cases still run.
                ADD_FAILURE() << d.name << ": read";
            } catch (const kahost::HostFailure& failure) {
                EXPECT_EQ(failure.subject(), path);
                // rfind from position 0 can match only at the start, so this checks the prefix and
                // leaves the rest of the reason, which differs by codec, open.
                EXPECT_EQ(std::string(failure.reason()).rfind("corrupt TIFF", 0), 0u) << failure.reason();
            }
        }
    }
}

}  // namespace
