// kahost against malformed and hostile files: each is refused with its
// message and exit status 2, without a crash, with the input unchanged and
// no output written or changed.

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "support/npy_bytes.h"
#include "support/run_kahost.h"
#include "support/temp_folder.h"

// This file is tables of cases, one case a line, as a table reads; the
// formatter would fold them one field a line.
// clang-format off

namespace {

using testing_support::kahost;
using testing_support::KahostRun;
using testing_support::npyFile;
using testing_support::quoted;
using testing_support::readWhole;
using testing_support::TempFolder;

std::string bigEndian32(std::uint32_t v)
{
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string pngChunk(const std::string& type, const std::string& data)
{
    const std::string body = type + data;
    const auto crc = std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
    return bigEndian32(std::uint32_t(data.size())) + body + bigEndian32(crc);
}

// A gray 8-bit PNG of the given size whose image data holds `rows` rows.
std::string pngFile(std::uint32_t width, std::uint32_t height, std::uint32_t rows)
{
    const std::string ihdr = bigEndian32(width) + bigEndian32(height) + std::string("\x08\x00\x00\x00\x00", 5);
    std::string raw(std::size_t(rows) * (width + 1), '\0');
    std::string packed(compressBound(uLong(raw.size())), '\0');
    uLongf packedSize = uLongf(packed.size());
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), 9);
    packed.resize(packedSize);
    return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", packed) + pngChunk("IEND", "");
}

std::string little16(std::uint16_t v) { return {char(v), char(v >> 8)}; }
std::string little32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

struct TiffTag {
    std::uint16_t id, type;
    std::uint32_t value;
};

// A little-endian TIFF of one image: `dataBytes` zero bytes at offset 8, then
// the given tags (one value each, tags 273 and 324 pointing at the data).
std::string tiffWithTags(std::vector<TiffTag> tags, std::uint32_t dataBytes)
{
    const std::uint32_t dataOffset = 8;
    const std::uint32_t ifdOffset = dataOffset + dataBytes;
    std::string out = "II" + little16(42) + little32(ifdOffset) + std::string(dataBytes, '\0');
    out += little16(std::uint16_t(tags.size()));
    for (const TiffTag& t : tags)
        out += little16(t.id) + little16(t.type) + little32(1) + (t.type == 3 ? little16(std::uint16_t(t.value)) + little16(0) : little32(t.value));
    return out + little32(0);
}

// A little-endian TIFF with one strip of `stripBytes` zero bytes.
std::string tiffFile(std::uint32_t width, std::uint32_t height, std::uint16_t bits, std::uint16_t format, std::uint32_t stripBytes)
{
    return tiffWithTags({{256, 4, width}, {257, 4, height}, {258, 3, bits}, {259, 3, 1}, {262, 3, 1}, {273, 4, 8},
                         {277, 3, 1}, {278, 4, height}, {279, 4, stripBytes}, {339, 3, format}},
                        stripBytes);
}

// A TIFF of one uncompressed square tile of the given side.
std::string tiledTiff(std::uint32_t side, std::uint32_t tileBytes)
{
    return tiffWithTags({{256, 4, side}, {257, 4, side}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1}, {277, 3, 1},
                         {322, 4, side}, {323, 4, side}, {324, 4, 8}, {325, 4, tileBytes}},
                        tileBytes);
}

// A 3 x 2 TIFF of one strip that also declares a tile width, and no tile
// length or tile offsets.
std::string stripTiffWithTileWidth(std::uint32_t tileWidth, std::uint32_t rowsPerStrip)
{
    return tiffWithTags({{256, 4, 3}, {257, 4, 2}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1}, {273, 4, 8}, {277, 3, 1},
                         {278, 4, rowsPerStrip}, {279, 4, 6}, {322, 4, tileWidth}},
                        8);
}

// The header of a JPEG declaring the size, and no image data: baseline
// (frame marker 0xc0) unless another frame marker is given.
std::string jpegHeader(std::uint16_t width, std::uint16_t height, char frameMarker = '\xc0')
{
    const auto big16 = [](std::uint16_t v) { return std::string{char(v >> 8), char(v)}; };
    std::string sof = std::string{'\xff', frameMarker} + big16(11) + "\x08" + big16(height) + big16(width) + "\x01\x01\x11\x00";
    std::string quant = "\xff\xdb" + big16(67) + std::string("\x00", 1) + std::string(64, '\x01');
    return std::string("\xff\xd8", 2) + quant + sof + "\xff\xd9";
}

// A 24-bit uncompressed BMP declaring the size, with `dataBytes` of pixels.
std::string bmpFile(std::uint32_t width, std::uint32_t height, std::uint32_t dataBytes)
{
    std::string info = little32(40) + little32(width) + little32(height) + little16(1) + little16(24) + little32(0) +
                       little32(0) + little32(2835) + little32(2835) + little32(0) + little32(0);
    return "BM" + little32(54 + dataBytes) + little32(0) + little32(54) + info + std::string(dataBytes, '\0');
}

// A run-length coded 8-bit BMP declaring the size: its palette, then `runs`
// runs of one pixel and the end-of-bitmap code.
std::string rleBmpFile(std::uint32_t width, std::uint32_t height, std::uint32_t runs, std::uint16_t bits = 8)
{
    std::string data;
    for (std::uint32_t k = 0; k < runs; ++k)
        data += std::string("\x01\x07", 2);
    data += std::string("\x00\x01", 2);
    const std::uint32_t offset = 14 + 40 + 1024;
    std::string info = little32(40) + little32(width) + little32(height) + little16(1) + little16(bits) + little32(1) +
                       little32(std::uint32_t(data.size())) + little32(2835) + little32(2835) + little32(256) + little32(0);
    return "BM" + little32(offset + std::uint32_t(data.size())) + little32(0) + little32(offset) + info + std::string(1024, '\0') + data;
}

// An OpenEXR header of one attribute of the given type and declared size
// (its value `value`), then a data window of the given corner, and no pixels.
std::string exrHeader(const std::string& name, const std::string& type, std::uint32_t size, const std::string& value,
                      std::uint32_t xMax, std::uint32_t yMax)
{
    const std::string window = little32(0) + little32(0) + little32(xMax) + little32(yMax);
    return std::string("\x76\x2f\x31\x01\x02\x00\x00\x00", 8) + std::string("dataWindow\0box2i\0", 17) +
           little32(16) + window + name + '\0' + type + '\0' + little32(size) + value + '\0';
}

// A lossless WebP header declaring the size, and no image data.
std::string webpHeader(std::uint32_t width, std::uint32_t height)
{
    const std::string vp8l = std::string("\x2f", 1) + little32((width - 1) | (height - 1) << 14) + std::string(8, '\0');
    const std::string chunk = "VP8L" + little32(std::uint32_t(vp8l.size())) + vp8l;
    return "RIFF" + little32(std::uint32_t(chunk.size() + 4)) + "WEBP" + chunk;
}

struct HostileCase {
    const char* name;
    const char* file;      // written into the test folder
    std::string bytes;
    const char* reason;    // part of the message
};

std::string withDeclaredHeader(std::uint32_t length)
{
    return std::string("\x93NUMPY\x02\x00", 8) + little32(length) + "{'descr': '<f8'";
}

const HostileCase hostileCases[] = {
    {"emptyNpy", "empty.npy", "", "the file is empty"},
    {"truncatedNpyHeader", "short.npy", npyFile("<f8", true, "(2, 2)", std::string(32, '\0')).substr(0, 40), "truncated .npy header"},
    {"truncatedNpyData", "data.npy", npyFile("<f8", true, "(2, 2)", std::string(31, '\0')), "truncated .npy data"},
    {"oversizedNpyHeader", "header.npy", withDeclaredHeader(0x7fffffff), "longer than"},
    {"npyShapeOverflows", "overflow.npy", npyFile("|u1", false, "(18446744073709551615, 18446744073709551615)", ""), "overflows"},
    {"npyShapeExceedsData", "exceeds.npy", npyFile("<u2", false, "(100000, 100000)", std::string(64, '\0')), "truncated .npy data"},
    {"npyNegativeDimension", "negative.npy", npyFile("<u2", false, "(-4, 2)", ""), "negative dimension"},
    {"npyUnsupportedDtype", "dtype.npy", npyFile("<m8", false, "(1,)", std::string(8, '\0')), "unsupported .npy dtype"},
    {"npyObjectDtype", "object.npy", npyFile("|O", false, "(1,)", std::string(8, '\0')), "unsupported .npy dtype"},
    {"npyStructuredDtype", "struct.npy", npyFile("{'descr': [('x', '<u1')], 'fortran_order': False, 'shape': (1,), }", "a"), "structured"},
    {"npyHeaderNotADict", "list.npy", npyFile("('descr', '<u1')", ""), "not a dictionary"},
    {"pngTruncated", "truncated.png", pngFile(16, 16, 16).substr(0, 50), "truncated PNG"},
    {"pngMissingRows", "rows.png", pngFile(64, 64, 3), "corrupt PNG"},
    {"pngBadCrc", "crc.png", [] { std::string p = pngFile(8, 8, 8); p[29] ^= 1; return p; }(), "corrupt PNG"},
    {"pngHugeDimensions", "huge.png", pngFile(0x7fffff, 0x7fffff, 1), "PNG"},
    {"pngBomb", "bomb.png", pngFile(900000, 900000, 1), "too large"},
    {"pngPastTheReadersSides", "sides.png", pngFile(0x7fffffff, 0x7fffffff, 0),
     "PNG image too large: declares 2147483647 x 2147483647 pixels, more than the 10000000 rows or columns"},
    {"pngWiderThanAPng", "wide.png", pngFile(0x80000000, 1, 0), "corrupt PNG: declares 2147483648 x 1 pixels"},
    {"pngDeclaresMoreThanItHolds", "tiny.png", pngFile(65535, 65535, 1), "more than its"},
    {"notAPng", "fake.png", "GIF89a and more", "not a PNG file"},
    {"tiffTruncated", "truncated.tif", tiffFile(16, 16, 8, 1, 256).substr(0, 20), "corrupt TIFF"},
    {"tiffStripTooShort", "strip.tif", tiffFile(64, 64, 8, 1, 16), "corrupt TIFF"},
    {"tiffHugeDimensions", "huge.tif", tiffFile(2000000000, 2000000000, 8, 1, 16), "TIFF"},
    {"tiffWidestWidth", "wide.tif", tiffFile(0xffffffff, 1, 8, 1, 16), "TIFF"},
    {"tiffHugeTile", "tile.tif", tiledTiff(65536, 16), "more than its"},
    {"tiffTileLargerThanTheImage", "bigtile.tif",
     tiffWithTags({{256, 4, 3}, {257, 4, 2}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1}, {277, 3, 1}, {322, 4, 16},
                   {323, 4, 0x4000000}, {324, 4, 8}, {325, 4, 16}}, 16),
     "more than its"},
    // A tile width past 2^31 and no tile length: the library divided by zero.
    {"tiffTileWidthPastTwoToThe31", "negtile.tif", stripTiffWithTileWidth(0xa0000010, 1365), "declares tiles of"},
    {"tiffTileWithoutLength", "nolength.tif", stripTiffWithTileWidth(16, 2), "TIFF"},
    {"tiffStripLongerThanTheImage", "longstrip.tif",
     tiffWithTags({{256, 4, 1538}, {257, 4, 2}, {258, 3, 8}, {259, 3, 5}, {262, 3, 1}, {273, 4, 8}, {277, 3, 1},
                   {278, 4, 0x40000000}, {279, 4, 8}}, 8),
     "declares strips of"},
    {"tiffZeroBitSamples", "zero.tif", tiffFile(4, 4, 0, 1, 16), "TIFF"},
    {"notATiff", "fake.tif", "PK\x03\x04 zip", "not a TIFF file"},
    {"jpegDeclaresMoreThanItHolds", "tiny.jpg", jpegHeader(65535, 65535), "JPEG"},
    // A progressive decoder sizes its coefficient buffers from this header.
    {"jpegProgressiveDeclaresMoreThanItHolds", "progressive.jpg", jpegHeader(27920, 30323, '\xc2'), "more than its"},
    {"jpegNamesWidthByHeight", "wide.jpg", jpegHeader(60000, 3000), "corrupt JPEG: declares 60000 x 3000 x 1 samples, more than its"},
    {"jpegTruncated", "short.jpg", jpegHeader(64, 64).substr(0, 30), "JPEG"},
    {"notAJpeg", "fake.jpg", "\x89PNG\r\n\x1a\n", "not a JPEG file"},
    {"exrGarbage", "fake.exr", std::string("v/1\x01\x02\x00\x00\x00garbage", 15), "OpenEXR"},
    {"exrAttributeLongerThanTheFile", "attribute.exr", exrHeader("comments", "string", 1677721619, "abc", 7, 7), "more than its"},
    {"exrDeclaresMoreThanItHolds", "window.exr", exrHeader("owner", "string", 1, "x", 1023, 0x3fffffff), "more than its"},
    // Few rows, but wide enough that the library's line buffers, allocated
    // as it opens the file, ran to gigabytes.
    {"exrWideWindow", "wide.exr", exrHeader("owner", "string", 1, "x", 0x3000000, 3), "data window declares"},
    {"bmpDeclaresMoreThanItHolds", "tiny.bmp", bmpFile(30000, 30000, 12), "more than its"},
    // The library decodes a run-length coded BMP whole as it opens it.
    {"bmpRunLengthBomb", "rle.bmp", rleBmpFile(45000, 45000, 31), "corrupt BMP: declares 45000 x 45000 pixels, more than its 1142"},
    {"bmpRunLengthSixtyThousandSquare", "rle60k.bmp", rleBmpFile(60000, 60000, 31), "more than its 1142"},
    // Run-length coding of 8-bit pixels on 16-bit ones: the library read past its buffers.
    {"bmpRunLengthOfTheWrongBits", "rle16.bmp", rleBmpFile(4, 2, 3, 16), "corrupt BMP: run-length coded for 8 bits a pixel, but declares 16"},
    {"bmpTruncatedRows", "rows.bmp", bmpFile(16, 16, 16 * 48 - 4), "truncated BMP"},
    // A terminal escape sequence in a name from the file is printed escaped.
    {"exrAttributeNameWithEscapes", "escape.exr", exrHeader("\x1b]0;owned\x07\x1b[2J\xff", "string", 1677721619, "abc", 7, 7),
     "the attribute '\\x1b]0;owned\\x07\\x1b[2J\\xff'"},
    {"pnmDeclaresMoreThanItHolds", "tiny.pgm", "P5\n60000 60000\n255\n\x01\x02", "more than its"},
    {"pbmTruncated", "short.pbm", "P4\n9 4\n\x01\x02\x03", "truncated PBM"},
    {"pnmSampleAboveItsMaximum", "above.pgm", "P2 2 1 100 7 101", "past its maximum value of 100"},
    {"pnmNoPixels", "none.ppm", "P6 0 4 255\n", "declares no pixels"},
    {"notAWebp", "fake.webp", "RIFF\x10\0\0\0WEBPVP8 junk", "WebP"},
    {"webpDeclaresMoreThanItHolds", "tiny.webp", webpHeader(16384, 16384), "corrupt WebP"},
    {"pnm16DeclaresMoreThanItHolds", "short16.pgm", "P5\n64 64\n65535\n" + std::string(100, '\x01'), "more than its"},
    {"pbmDeclaresMoreThanItHolds", "tiny.pbm", "P4\n60000 60000\n\x01\x02", "more than its"},
    {"plainPbmDeclaresMoreThanItHolds", "plain.pbm", "P1\n60000 60000\n1", "more than its"},
};

// The sanitizers' shadow memory makes peak memory no measure of the host's.
#ifndef TONELUT_SANITIZED
// Peak memory, in kB, of kahost refusing a file of `name`'s extension that
// holds nothing of its format: the host, and the codecs for that format
// loaded, next to no pixels (each codec library is loaded only for the
// formats it serves). Measured beside each run it is compared with: the
// resident pages of the codecs' libraries move with what the page cache
// holds, by 15 MB between runs on a loaded machine.
long libraryLoadedPeak(const std::string& name)
{
    const std::string extension = name.substr(name.rfind('.'));
    TempFolder folder;
    const std::string image = folder.write("none" + extension, "no image here");
    const KahostRun run = kahost(folder, "call tonelut " + quoted(image) + " invert");
    EXPECT_EQ(run.status, 2) << run.err;
    return run.peakKilobytes;
}
#endif

class HostileFiles : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileFiles, RefusedCleanly)
{
    const HostileCase& c = GetParam();
    TempFolder folder;
    const std::string input = folder.write(c.file, c.bytes);
    const std::string output = folder.write("out.npy", "earlier result");
    const KahostRun run = kahost(folder, "call -o " + quoted(output) + " tonelut " + quoted(input) + " invert");
    ASSERT_NE(run.status, -1) << "kahost did not exit normally";
    EXPECT_EQ(run.status, 2);
    const std::string& err = run.err;
    EXPECT_EQ(err.rfind("kahost: " + input + ": ", 0), 0u) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_TRUE(std::none_of(err.begin(), err.end() - (err.empty() ? 0 : 1),
                             [](char ch) { return (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f); }))
        << "control characters in " << err;
    EXPECT_EQ(readWhole(input), c.bytes);
    EXPECT_EQ(readWhole(output), "earlier result");
    for (const auto& entry : std::filesystem::directory_iterator(folder.file("")))
        EXPECT_EQ(entry.path().filename().string().find(".out.npy.tmp-"), std::string::npos);
#ifndef TONELUT_SANITIZED
    // Refused from what the file declares, before memory for it is taken.
    // The images declared run from 800 MB up; 64 MiB beyond what a host
    // that loaded the format's codecs holds is far below them and far above
    // the noise.
    const long baseline = libraryLoadedPeak(c.file);
    EXPECT_LT(run.peakKilobytes, baseline + 64 * 1024) << "peak memory, against " << baseline << " kB";
#endif
}

INSTANTIATE_TEST_SUITE_P(Files, HostileFiles, testing::ValuesIn(hostileCases),
                         [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

TEST(HostileOutputs, UnwritableOutputsLeaveNothing)
{
    TempFolder folder;
    const std::string input = folder.write("in.npy", npyFile("|u1", true, "(1,)", "\x07"));
    const std::string blocker = folder.write("plain-file", "not a folder");
    for (const std::string& output : {blocker + "/out.npy", folder.file("missing/out.png"), std::string("/proc/version.npy")}) {
        EXPECT_EQ(kahost(folder, "call -o " + quoted(output) + " tonelut " + quoted(input) + " invert").status, 2) << output;
        EXPECT_FALSE(std::filesystem::exists(output)) << output;
    }
    EXPECT_EQ(readWhole(blocker), "not a folder");
}

}  // namespace
