// kahost against malformed and hostile files: each is refused with its
// message and exit status 2, without a crash, with the input unchanged and
// no output written or changed.

#include <zlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/npy_bytes.h"
#include "support/run_kahost.h"
#include "support/temp_folder.h"

namespace {

using testing_support::kahost;
using testing_support::KahostRun;
using testing_support::npyFile;
using testing_support::quoted;
using testing_support::readWhole;
using testing_support::TempFolder;

// Builds .npy, PNG and TIFF files in memory, each broken or unsupported in a chosen way, and runs
// kahost on them. The byte helpers feed the two image builders, whose output, sometimes cut or
// altered, goes into the case table beside the message expected for it. The parameterized test
// writes one case into a fresh folder next to an existing output, runs the command, then inspects
// the exit status, the error text and the folder. The last test turns this round: its input is
// valid and its output paths cannot be created.
std::string bigEndian32(std::uint32_t v)
{
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string pngChunk(const std::string& type, const std::string& data)
{
    // The checksum covers the type and the data but not the length field, and the length counts
    // the data alone: the 13 bytes of IHDR make a chunk of 25.
    const std::string body = type + data;
    const auto crc = std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
    return bigEndian32(std::uint32_t(data.size())) + body + bigEndian32(crc);
}

// A gray 8-bit PNG of the given size whose image data holds `rows` rows.
std::string pngFile(std::uint32_t width, std::uint32_t height, std::uint32_t rows)
{
    // The explicit length keeps the zero bytes, at which a conversion from the bare literal would
    // stop.
    const std::string ihdr = bigEndian32(width) + bigEndian32(height) + std::string("\x08\x00\x00\x00\x00", 5);
    // A PNG row is one filter byte and then its pixels, here all zero. With fewer rows than the
    // height the zlib stream is whole but ends early: 64 x 64 with 3 rows packs 195 bytes where
    // the header calls for 4160.
    std::string raw(std::size_t(rows) * (width + 1), '\0');
    std::string packed(compressBound(uLong(raw.size())), '\0');
    // Goes in as the room in packed, which compressBound makes enough for the worst case, and
    // comes back as the bytes used, to which packed is then cut.
    uLongf packedSize = uLongf(packed.size());
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), 9);
    packed.resize(packedSize);
    return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", packed) + pngChunk("IEND", "");
}

std::string little16(std::uint16_t v) { return {char(v), char(v >> 8)}; }
std::string little32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// A little-endian TIFF with one strip of `stripBytes` zero bytes.
std::string tiffFile(std::uint32_t width, std::uint32_t height, std::uint16_t bits, std::uint16_t format, std::uint32_t stripBytes)
{
    struct Tag {
        std::uint16_t id, type;
        std::uint32_t value;
    };
    const std::uint32_t dataOffset = 8;
    // The directory follows the strip, so a strip of 256 bytes puts it at 264, out of reach once
    // the file is cut to 20 bytes.
    const std::uint32_t ifdOffset = dataOffset + stripBytes;
    // Entries stand in ascending id order, as TIFF requires. The strip size is the caller's and is
    // not derived from the dimensions, so the two can disagree: 64 x 64 at 8 bits needs 4096
    // bytes, and one case supplies 16.
    const Tag tags[] = {{256, 4, width}, {257, 4, height}, {258, 3, bits},         {259, 3, 1},         {262, 3, 1},
                        {273, 4, dataOffset}, {277, 3, 1}, {278, 4, height},        {279, 4, stripBytes}, {339, 3, format}};
    std::string out = "II" + little16(42) + little32(ifdOffset) + std::string(stripBytes, '\0');
    out += little16(std::uint16_t(std::size(tags)));
    // An entry takes 12 bytes: id, type, a count of one and a four-byte value field, where a
    // 16-bit value (type 3) comes first and is padded with zeros.
    for (const Tag& t : tags)
        out += little16(t.id) + little16(t.type) + little32(1) + (t.type == 3 ? little16(std::uint16_t(t.value)) + little16(0) : little32(t.value));
    return out + little32(0);
}

struct HostileCase {
    // also the test's name, so unique and only letters, digits or underscores
    const char* name;
    const char* file;      // written into the test folder
    std::string bytes;
    const char* reason;    // part of the message
};

std::string withDeclaredHeader(std::uint32_t length)
{
    // Version 2 of the format has a four-byte header length; the case that uses this declares
    // 2147483647 over the 15 bytes that follow.
    return std::string("\x93NUMPY\x02\x00", 8) + little32(length) + "{'descr': '<f8'";
}

// Sizes are picked so that one thing is wrong at a time. A 2 x 2 array of '<f8' needs 32 bytes and
// truncatedNpyData has 31; the signed and twelve-bit TIFFs carry their full 32 and 24 bytes,
// leaving only the sample format to refuse. In pngBadCrc, offset 29 is the first checksum byte of
// IHDR: 8 of signature, 4 of length, 4 of type and 13 of data come before it.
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
    {"pngTruncated", "truncated.png", pngFile(16, 16, 16).substr(0, 50), "corrupt PNG"},
    {"pngMissingRows", "rows.png", pngFile(64, 64, 3), "corrupt PNG"},
    {"pngBadCrc", "crc.png", [] { std::string p = pngFile(8, 8, 8); p[29] ^= 1; return p; }(), "corrupt PNG"},
    {"pngHugeDimensions", "huge.png", pngFile(0x7fffff, 0x7fffff, 1), "PNG"},
    {"pngBomb", "bomb.png", pngFile(900000, 900000, 1), "too large"},
    {"notAPng", "fake.png", "GIF89a and more", "not a PNG file"},
    {"tiffTruncated", "truncated.tif", tiffFile(16, 16, 8, 1, 256).substr(0, 20), "corrupt TIFF"},
    {"tiffStripTooShort", "strip.tif", tiffFile(64, 64, 8, 1, 16), "corrupt TIFF"},
    {"tiffHugeDimensions", "huge.tif", tiffFile(2000000000, 2000000000, 8, 1, 16), "TIFF"},
    {"tiffSignedSamples", "signed.tif", tiffFile(4, 4, 16, 2, 32), "unsupported TIFF samples"},
    {"tiffTwelveBit", "twelve.tif", tiffFile(4, 4, 12, 1, 24), "unsupported TIFF samples"},
    {"notATiff", "fake.tif", "PK\x03\x04 zip", "not a TIFF file"},
};

class HostileFiles : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileFiles, RefusedCleanly)
{
    const HostileCase& c = GetParam();
    TempFolder folder;
    const std::string input = folder.write(c.file, c.bytes);
    // An output with known content is there beforehand, so that overwriting, emptying or deleting
    // it would show.
    const std::string output = folder.write("out.npy", "earlier result");
    const KahostRun run = kahost(folder, "call -o " + quoted(output) + " tonelut " + quoted(input) + " invert");
    // A run that did not exit normally has no message worth checking, so the test stops here; the
    // later checks all report.
    ASSERT_NE(run.status, -1) << "kahost did not exit normally";
    EXPECT_EQ(run.status, 2);
    const std::string& err = run.err;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(err.rfind("kahost: " + input + ": ", 0), 0u) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_EQ(readWhole(input), c.bytes);
    EXPECT_EQ(readWhole(output), "earlier result");
    // A temporary file for the output must not stay behind either, whatever follows the dash in
    // its name.
    for (const auto& entry : std::filesystem::directory_iterator(folder.file("")))
        EXPECT_EQ(entry.path().filename().string().find(".out.npy.tmp-"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Files, HostileFiles, testing::ValuesIn(hostileCases),
                         [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

TEST(HostileOutputs, UnwritableOutputsLeaveNothing)
{
    TempFolder folder;
    // One valid element, so that a status of 2 comes from the output path and not from the input.
    const std::string input = folder.write("in.npy", npyFile("|u1", true, "(1,)", "\x07"));
    const std::string blocker = folder.write("plain-file", "not a folder");
    // A path through a plain file, one in a folder that does not exist, and one in the kernel's
    // own file system, where no file can be created.
    for (const std::string& output : {blocker + "/out.npy", folder.file("missing/out.png"), std::string("/proc/version.npy")}) {
        EXPECT_EQ(kahost(folder, "call -o " + quoted(output) + " tonelut " + quoted(input) + " invert").status, 2) << output;
        // For a path that runs through a plain file, exists gives false and does not throw.
        EXPECT_FALSE(std::filesystem::exists(output)) << output;
    }
    EXPECT_EQ(readWhole(blocker), "not a folder");
}

}  // namespace
