// Text curve files: their numbers, and what is refused where it stands
// (other encodings, binary data, bad numbers), in memory that follows the
// curve rather than the file.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/host_failure.h"
#include "curves/curves.h"
#include "support/measured_run.h"
#include "support/module_fixture.h"
#include "support/npy_bytes.h"
#include "support/temp_folder.h"

namespace {

using testing_support::TempFolder;

// Reads the file as a single curve and returns its elements for comparison. The array from
// readTextCurve is a temporary that lives until the end of this statement, so it is still there
// while contentsOf reads it.
std::vector<double> textCurve(const std::string& path)
{
    return testing_support::contentsOf<double>(kahost::readTextCurve(path).get());
}

TEST(TextCurve, Values)
{
    TempFolder folder;
    // A comma at the end of a line and a blank line add no value, so four lines give three
    // elements; a comma with nothing before it is refused, as the table below shows.
    EXPECT_EQ(textCurve(folder.write("curve.csv", "0,\n0.5\n\n1\n")), (std::vector<double>{0, 0.5, 1}));
    // A first line that is not a number is taken as a header and adds no element.
    EXPECT_EQ(textCurve(folder.write("named.csv", "value\n0\n1\n")), (std::vector<double>{0, 1}));
    EXPECT_EQ(textCurve(folder.write("curve.txt", " 0.25\t0.5  0.75\r\n")), (std::vector<double>{0.25, 0.5, 0.75}));
    // 1e-400 is too small for a double and reads as 0 instead of being refused, while 1e999 below
    // is an error. The -0 compares equal to 0, so its sign is not checked here.
    EXPECT_EQ(textCurve(folder.write("signs.txt", "+0.5 1e-400 -0 1")), (std::vector<double>{0.5, 0, 0, 1}));
    // A number across the boundary of the blocks the file is read in.
    EXPECT_EQ(textCurve(folder.write("long.txt", std::string(65534, ' ') + "0.25\n0.5")),
              (std::vector<double>{0.25, 0.5}));
    // The decision rests on the name alone, since none of these files exists. The case of the
    // extension does not matter, and a .txt on a folder does not count.
    EXPECT_TRUE(kahost::isTextCurveFile("a/b.TXT"));
    EXPECT_FALSE(kahost::isTextCurveFile("a.txt/b"));
    EXPECT_FALSE(kahost::isTextCurveFile("curve.npy"));
}

struct RefusedText {
    const char* name;
    // A std::string, so that it can hold NUL bytes; such rows give the length explicitly, because
    // a plain literal would end at its first NUL.
    std::string contents;
    const char* reason;  // the message, or its start
};

const RefusedText refusedTexts[] = {
    {"empty", "", "no curve values in the file"},
    {"separatorsOnly", " \n,", "no curve values in the file"},
    {"word", "0.5 abc", "line 1, column 5: value 2 must be a finite number, not 'abc'"},
    {"emptyField", "0,,1", "line 1, column 3: an empty field before this comma"},
    {"emptyFirstField", "0.5\n ,0.5", "line 2, column 2: an empty field before this comma"},
    {"emptyColumn", "R,G,B,A\n0,,0.5,1\n1,,0.5,1\n", "line 2, column 3: an empty field before this comma"},
    {"fewerThanTheHeader", "R,G,B\n0,0.5\n1,1\n", "line 2: 2 values where the header on line 1 names 3 columns"},
    {"moreThanTheHeader", "value\n0,0.5\n1,1\n", "line 2: 2 values where the header on line 1 names 1 column"},
    {"quotedHeader", "\"red, linear\" \"green\"\n0 0.5 1\n1 1 1\n",
     "line 2: 3 values where the header on line 1 names 2 columns"},
    {"notANumber", "nan", "line 1, column 1: value 1 must be a finite number, not 'nan'"},
    {"overflow", "1e999", "line 1, column 1: value 1 must be a finite number"},
    {"controlCharacter", "0.5\x01", "line 1, column 1: value 1 must be a finite number, not '0.5\\x01'"},
    {"tooLong", "0." + std::string(300, '5'), "line 1, column 1: value 1 is longer than 256 characters"},
    {"utf8Mark",
     "\xef\xbb\xbf"
     "0.5",
     "line 1, column 1 (byte 0): a UTF-8 byte-order mark"},
    {"utf16LittleMark",
     std::string("\xff\xfe"
                 "0\0.\0"
                 "5\0",
                 8),
     "line 1, column 1 (byte 0): a UTF-16 byte-order mark"},
    {"utf16BigMark",
     std::string("\xfe\xff\0"
                 "0\0.\0"
                 "5",
                 8),
     "line 1, column 1 (byte 0): a UTF-16 byte-order mark"},
    {"utf16Little",
     std::string("0\0,\0"
                 "1\0",
                 6),
     "line 1, column 2 (byte 1): a NUL byte"},
    {"utf16Big",
     std::string("\0"
                 "0\0,\0"
                 "1",
                 6),
     "line 1, column 1 (byte 0): a NUL byte"},
    {"nulInANumber", std::string("0.9\0garbage", 11), "line 1, column 4 (byte 3): a NUL byte"},
    {"nulOnALaterLine", std::string("0.5\n0.\0", 7), "line 2, column 3 (byte 6): a NUL byte"},
    {"nonAscii",
     "0.5\n\xc2\xa0"
     "0.7",
     "line 2, column 1 (byte 4): a non-ASCII character"},
    {"raggedLines", "0, 0.5\n1\n", "line 2: 1 value where line 1 has 2: a curve file holds one value a line"},
    {"raggedColumns", "a,b\n0,0\n0.5,0.5\n1,1,1\n", "line 4: 3 values where line 2 has 2"},
    {"headerOnLaterLine", "0\nvalue\n", "line 2, column 1: value 2 must be a finite number, not 'value'"},
    {"columnsWhereOneCurveGoes", "0 1\n1 0\n", "holds 2 curves, one a column (channel)"},
};

class RefusedTextCurve : public testing::TestWithParam<RefusedText> {};

TEST_P(RefusedTextCurve, NamesTheFileAndWhere)
{
    TempFolder folder;
    const std::string path = folder.write("curve.txt", GetParam().contents);
    try {
        kahost::readTextCurve(path);
        ADD_FAILURE() << "accepted";
    } catch (const kahost::HostFailure& failure) {
        EXPECT_EQ(failure.subject(), path);
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. That lets a row give just the beginning of a long message, as the overflow row
        // does.
        EXPECT_EQ(std::string(failure.reason()).rfind(GetParam().reason, 0), 0u) << failure.reason();
    }
}

INSTANTIATE_TEST_SUITE_P(Files, RefusedTextCurve, testing::ValuesIn(refusedTexts),
                         [](const testing::TestParamInfo<RefusedText>& info) { return std::string(info.param.name); });

TEST(TextCurve, ColumnsAreCurvesPerChannel)
{
    TempFolder folder;
    // The quoted header, the CRLF line ends and the last line without a line end must not change
    // the values. Each line gives one element to every curve, so the red column reads 0, 1, 0.25.
    const std::vector<kahost::ArrayPtr> curves = kahost::readTextCurveColumns(
        folder.write("rgb.csv", "\"red\",green,blue\r\n0,0.5,1\r\n1,0.5,0\r\n0.25,0.5,0.75"));
    ASSERT_EQ(curves.size(), 3u);
    EXPECT_EQ(testing_support::contentsOf<double>(curves[0].get()), (std::vector<double>{0, 1, 0.25}));
    EXPECT_EQ(testing_support::contentsOf<double>(curves[1].get()), (std::vector<double>{0.5, 0.5, 0.5}));
    EXPECT_EQ(testing_support::contentsOf<double>(curves[2].get()), (std::vector<double>{1, 0, 0.75}));
    // One line of many values is one curve, as before.
    EXPECT_EQ(kahost::readTextCurveColumns(folder.write("row.txt", "0 0.5 1\n")).size(), 1u);
}

TEST(TextCurve, MissingFileIsNamed)
{
    TempFolder folder;
    EXPECT_THROW(kahost::readTextCurve(folder.file("none.txt")), kahost::HostFailure);
    EXPECT_THROW(kahost::readTextCurve(folder.file("")), kahost::HostFailure);
}

// Writes a valid 2 by 2 image of one-byte elements and returns its path. The runs below need an
// input that is in order, so that the curve file is what they fail on.
std::string smallImage(const TempFolder& folder)
{
    return folder.write("image.npy",
                        testing_support::npyFile("|u1", true, "(2, 2)", std::string("\x00\x40\x80\xff", 4)));
}

TEST(TextCurve, SparseFileIsRefusedAtItsFirstByte)
{
    TempFolder folder;
    const std::string path = folder.write("sparse.txt", "");
    // Extends the empty file to 1 GiB without writing any data; the hole reads back as zero bytes,
    // so the very first byte is a NUL.
    ASSERT_EQ(::truncate(path.c_str(), off_t(1) << 30), 0);
    const testing_support::MeasuredRun run =
        testing_support::measuredKahost(folder, {"call", "tonelut", smallImage(folder), path});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind("kahost: " + path + ": line 1, column 1 (byte 0): a NUL byte", 0), 0u) << run.err;
    // The margin of 64 MiB is a sixteenth of the file's size, so a reader that loaded the whole
    // file before looking at it would exceed it.
    EXPECT_LT(run.peakKilobytes, run.spawnerKilobytes + 64 * 1024) << "peak resident set of the refusing kahost";
}

TEST(TextCurve, TooManyValuesAreRefusedInMemoryOfTheCurve)
{
    TempFolder folder;
    const std::string path = folder.file("many.txt");
    {
        // The inner scope closes the stream, which flushes it, before kahost opens the file.
        std::ofstream file(path, std::ios::binary);
        std::string chunk;
        // One chunk is 2^20 values of two characters each, with a line end after every eighth. As
        // 2^20 is a multiple of 8, chunks join at line ends and all lines have 8 values.
        for (int k = 0; k < 1 << 20; ++k)
            chunk += k % 8 == 7 ? "1\n" : "0 ";
        // Counts values, not bytes. The limit has to be a multiple of 2^20 for the chunks to reach
        // it exactly; with 67108864 that takes 64 chunks, a file of 128 MiB.
        for (std::size_t written = 0; written < kahost::curveMaxLength; written += 1 << 20)
            file << chunk;
        // The 0.5 is the first value past the limit, so the message must point to column 1 of this
        // line.
        file << "0.5 0.25\n";
    }
    const testing_support::MeasuredRun run =
        testing_support::measuredKahost(folder, {"call", "tonelut", smallImage(folder), path});
    EXPECT_EQ(run.status, 2);
    const std::string lastLine = std::to_string(kahost::curveMaxLength / 8 + 1);
    EXPECT_EQ(run.err, "kahost: " + path + ": line " + lastLine + ", column 1: more values than a curve may have (" +
                           std::to_string(kahost::curveMaxLength) + ")\n");
    // The values read (8 bytes each) and little besides: not the file's
    // bytes, nor copies of them. A quarter more for a sanitizer's shadow.
    const long curveKilobytes = long(kahost::curveMaxLength * sizeof(double) / 1024);
    // With a limit of 67108864 the values take 512 MiB, and the bound adds 128 and 64 MiB to that.
    // A second copy of the values, such as a growing buffer makes when it moves, would not fit.
    EXPECT_LT(run.peakKilobytes, run.spawnerKilobytes + curveKilobytes * 5 / 4 + 64 * 1024) << "peak resident set";
}

}  // namespace
