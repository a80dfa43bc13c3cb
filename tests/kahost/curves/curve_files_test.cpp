// Curve files of lookup tables (.cube, .spi1d) and of columns (.csv):
// each column a channel's curve, read strictly with the line at fault.

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file_extension.h"
#include "common/host_failure.h"
#include "curves/curve_sampling.h"
#include "curves/curve_warnings.h"
#include "curves/curves.h"
#include "io/array_files.h"
#include "io/npy_format.h"
#include "support/module_fixture.h"
#include "support/npy_bytes.h"
#include "support/npy_in_memory.h"
#include "support/run_kahost.h"

namespace {

using testing_support::KahostRun;
using testing_support::quoted;
using testing_support::TempFolder;

std::vector<double> valuesOf(const std::string& spec, std::size_t length = 0);

std::vector<std::vector<double>> columnsOf(const std::string& path)
{
    std::vector<std::vector<double>> columns;
    for (const kahost::ArrayPtr& curve : kahost::curvesNamedBy(path, nullptr))
        columns.push_back(testing_support::contentsOf<double>(curve.get()));
    return columns;
}

// Each column against the curve form of its channel, sampled at 65536
// elements as a file's curves are, every 89th element.
void expectColumnsOfForms(const std::vector<std::vector<double>>& columns, const std::vector<std::string>& forms)
{
    ASSERT_EQ(columns.size(), forms.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const std::vector<double> expected = valuesOf(forms[c], 65536);
        ASSERT_EQ(columns[c].size(), expected.size());
        for (std::size_t k = 0; k < expected.size(); k += 89)
            ASSERT_NEAR(columns[c][k], expected[k], 1e-12) << "column " << c << ", element " << k;
    }
}

TEST(LutFile, CubeColumnsAreChannels)
{
    TempFolder folder;
    const std::string cube = folder.write("grade.cube",
                                          "# from a grading tool\r\n"
                                          "TITLE \"warm \xc3\xa9t\xc3\xa9\"\r\n"
                                          "LUT_1D_SIZE 3\r\n"
                                          "DOMAIN_MIN 0 0 0\r\n"
                                          "DOMAIN_MAX 1 1 1\r\n"
                                          "\r\n"
                                          "0 0 1\r\n"
                                          "0.5 0.25 0.5\r\n"
                                          "1 1 0\r\n");
    EXPECT_EQ(columnsOf(cube), (std::vector<std::vector<double>>{{0, 0.5, 1}, {0, 0.25, 1}, {1, 0.5, 0}}));
    // Red and green alike are still three curves while blue differs.
    const std::string blue = folder.write("blue.cube", "LUT_1D_SIZE 2\n0 0 1\n1 1 0\n");
    EXPECT_EQ(columnsOf(blue), (std::vector<std::vector<double>>{{0, 1}, {0, 1}, {1, 0}}));
    // The same curve in all three columns is one curve, for gray images too.
    const std::string gray = folder.write("gray.cube", "LUT_1D_SIZE 2\n0.25 0.25 0.25\n1 1 1\n");
    EXPECT_EQ(columnsOf(gray), (std::vector<std::vector<double>>{{0.25, 1}}));
}

TEST(LutFile, DomainOtherThanZeroToOneIsResampledOntoIt)
{
    TempFolder folder;
    for (const char* keys : {"LUT_1D_INPUT_RANGE 0 0.5\n", "DOMAIN_MIN 0 0 0\nDOMAIN_MAX 0.5 0.5 0.5\n"}) {
        const std::string cube = folder.write("half.cube", std::string(keys) + "LUT_1D_SIZE 2\n0 0 0\n1 1 1\n");
        const std::vector<std::vector<double>> columns = columnsOf(cube);
        ASSERT_EQ(columns.size(), 1u) << keys;
        ASSERT_EQ(columns[0].size(), 65536u);
        for (const std::size_t k : {0, 1000, 32767, 32768, 65535})
            EXPECT_DOUBLE_EQ(columns[0][k], std::min(1.0, 2.0 * double(k) / 65535)) << k;
    }
}

// A uint16 ramp of every level, 0 to 65535.
std::string rampNpy(const TempFolder& folder)
{
    std::string data;
    for (unsigned p = 0; p < 65536; ++p)
        data += char(p & 0xff), data += char(p >> 8);
    return folder.write("ramp.npy", testing_support::npyFile("<u2", false, "(65536,)", data));
}

std::vector<unsigned short> uint16Npy(const std::string& path)
{
    const std::string bytes = testing_support::readWhole(path);
    const kahost::ArrayPtr array =
        testing_support::decodeNpy(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), path);
    return testing_support::contentsOf<unsigned short>(array.get());
}

struct InterpolatedTable {
    const char* name;
    double lo, hi;                // the table's input range
    std::vector<double> entries;  // spaced evenly over it
};

const InterpolatedTable interpolatedTables[] = {
    {"twoOnUnit", 0, 1, {0.25, 0.75}},
    {"fiveOnUnit", 0, 1, {0, 0.1, 0.5, 0.6, 1}},
    {"twoOnUpperHalf", 0.5, 1, {0.25, 0.75}},
    {"fiveOnWiderRange", -0.25, 1.25, {0, 0.1, 0.5, 0.6, 1}},
};

std::string numberText(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

class TableThroughARamp : public testing::TestWithParam<InterpolatedTable> {};

// Both formats mean straight lines between their entries over the input
// range: every level of a uint16 ramp gets its own interpolated value, by
// kahost call and by kahost map alike.
TEST_P(TableThroughARamp, EveryLevelTakesTheInterpolatedValue)
{
    const InterpolatedTable& table = GetParam();
    const std::size_t n = table.entries.size();
    std::string cube = "DOMAIN_MIN " + numberText(table.lo) + " " + numberText(table.lo) + " " + numberText(table.lo) +
                       "\nDOMAIN_MAX " + numberText(table.hi) + " " + numberText(table.hi) + " " +
                       numberText(table.hi) + "\nLUT_1D_SIZE " + std::to_string(n) + "\n";
    std::string spi = "Version 1\nFrom " + numberText(table.lo) + " " + numberText(table.hi) + "\nLength " +
                      std::to_string(n) + "\nComponents 1\n{\n";
    for (const double e : table.entries) {
        cube += numberText(e) + " " + numberText(e) + " " + numberText(e) + "\n";
        spi += numberText(e) + "\n";
    }
    spi += "}\n";
    TempFolder folder;
    const std::string ramp = rampNpy(folder);
    for (const std::string& path : {folder.write("t.cube", cube), folder.write("t.spi1d", spi)}) {
        for (const char* command : {"call -o OUT tonelut RAMP TABLE", "map -o OUT -c TABLE RAMP"}) {
            const std::string out = folder.file("out.npy");
            std::string arguments = testing_support::substitute(command, "OUT", quoted(out));
            arguments = testing_support::substitute(arguments, "RAMP", quoted(ramp));
            arguments = testing_support::substitute(arguments, "TABLE", quoted(path));
            const KahostRun run = testing_support::kahost(folder, arguments);
            ASSERT_EQ(run.status, 0) << run.err;
            const std::vector<unsigned short> mapped = uint16Npy(out);
            ASSERT_EQ(mapped.size(), 65536u);
            for (std::size_t p = 0; p < 65536; ++p) {
                const double x = double(p) / 65535;
                const double t = std::clamp((x - table.lo) / (table.hi - table.lo), 0.0, 1.0) * double(n - 1);
                const std::size_t i = std::min(std::size_t(t), n - 2);
                const double value = table.entries[i] + (table.entries[i + 1] - table.entries[i]) * (t - double(i));
                ASSERT_NEAR(double(mapped[p]), 65535 * value, 0.5 + 1e-6) << path << ", " << command << ", level " << p;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, TableThroughARamp, testing::ValuesIn(interpolatedTables),
                         [](const testing::TestParamInfo<InterpolatedTable>& info) {
                             return std::string(info.param.name);
                         });

// FILE:N samples a table at N elements, as a form's :N does, in every
// command; the file is still guarded against being written over.
TEST(LutFile, LengthAfterTheFileName)
{
    TempFolder folder;
    const std::string cube = folder.write("t.cube", "LUT_1D_SIZE 2\n0.25 0.25 0.25\n0.75 0.75 0.75\n");
    EXPECT_EQ(columnsOf(cube + ":5"), (std::vector<std::vector<double>>{{0.25, 0.375, 0.5, 0.625, 0.75}}));
    const std::string out = folder.file("out.npy");
    KahostRun run = testing_support::kahost(
        folder, "map -o " + quoted(out) + " -c " + quoted(cube + ":3") + " " + quoted(rampNpy(folder)));
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<unsigned short> mapped = uint16Npy(out);
    EXPECT_EQ(std::set<unsigned short>(mapped.begin(), mapped.end()), (std::set<unsigned short>{16384, 32768, 49151}));
    run = testing_support::kahost(folder, "curve -o " + quoted(cube) + " " + quoted(cube + ":3"));
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("refusing to overwrite"), std::string::npos) << run.err;
    EXPECT_THROW(columnsOf(cube + ":1"), kahost::HostFailure);
}

// Values a little outside [0, 1], as display and decoding tables hold
// them, are clamped into it, with one warning naming the file, the count
// and the extremes.
TEST(CurveFileValues, OutsideTheUnitRangeAreClampedWithAWarning)
{
    TempFolder folder;
    const std::string files[] = {
        folder.write("over.txt", "-0.01\n0.5\n1.01\n"),
        folder.write("over.csv", "r,g\n-0.01,0\n0.5,0.5\n1.01,1\n"),
        folder.write("over.cube", "LUT_1D_SIZE 3\n-0.01 -0.01 -0.01\n0.5 0.5 0.5\n1.01 1.01 1.01\n"),
        folder.write("over.spi1d", "Version 1\nFrom 0 1\nLength 3\nComponents 1\n{\n-0.01\n0.5\n1.01\n}\n"),
    };
    for (const std::string& path : files) {
        const kahost::CurveWarnings warnings;
        const std::vector<std::vector<double>> columns = columnsOf(path);
        ASSERT_FALSE(columns.empty()) << path;
        EXPECT_EQ(columns[0], (std::vector<double>{0, 0.5, 1})) << path;
        const std::size_t count = kahost::extensionOf(path) == "cube" ? 6 : 2;
        ASSERT_EQ(warnings.all().size(), 1u) << path;
        EXPECT_EQ(warnings.all()[0].identifier, "kahost:curves:valuesClamped");
        EXPECT_EQ(warnings.all()[0].text, path + ": " + std::to_string(count) +
                                              " values outside [0, 1] clamped into it, the lowest -0.01 and "
                                              "the highest 1.01");
    }
    // kahost's own line for it, on stderr, the curve used all the same.
    const KahostRun run = testing_support::kahost(folder, "curve " + quoted(files[0]));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "warning: kahost:curves:valuesClamped: " + files[0] +
                           ": 2 values outside [0, 1] clamped into it, the lowest -0.01 and the highest 1.01\n");
    EXPECT_NE(run.out.find("3 elements, min 0, max 1"), std::string::npos) << run.out;
}

// Channels of different domains, one of them [0, 1], are sampled at one
// length, so that they can be written side by side.
TEST(LutFile, ChannelsOfDifferentDomainsShareOneLength)
{
    TempFolder folder;
    const std::string cube =
        folder.write("half.cube", "DOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 0.5 1\nLUT_1D_SIZE 2\n0 0 1\n1 1 0\n");
    const std::string csv = folder.file("half.csv");
    const KahostRun run = testing_support::kahost(folder, "curve -o " + quoted(csv) + " " + quoted(cube));
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::vector<double>> columns = columnsOf(csv);
    ASSERT_EQ(columns.size(), 3u);
    ASSERT_EQ(columns[1].size(), 65536u);
    for (const std::size_t k : {0, 1000, 32767, 32768, 65535}) {
        EXPECT_DOUBLE_EQ(columns[0][k], double(k) / 65535) << k;
        EXPECT_DOUBLE_EQ(columns[1][k], std::min(1.0, 2.0 * double(k) / 65535)) << k;
        EXPECT_DOUBLE_EQ(columns[2][k], 1 - double(k) / 65535) << k;
    }
}

TEST(LutFile, Spi1dOfOneAndThreeComponents)
{
    TempFolder folder;
    const std::string one =
        folder.write("one.spi1d", "Version 1\nFrom 0.0 1.0\nLength 3\nComponents 1\n{\n  0.0\n  0.75\n  1.0\n}\n");
    EXPECT_EQ(columnsOf(one), (std::vector<std::vector<double>>{{0, 0.75, 1}}));
    const std::string three =
        folder.write("three.spi1d", "Version 1\nFrom 0 1\nLength 2\nComponents 3\n{\n 0 0.5 1\n 1 0.5 0\n}\n");
    EXPECT_EQ(columnsOf(three), (std::vector<std::vector<double>>{{0, 1}, {0.5, 0.5}, {1, 0}}));
}

struct RefusedLut {
    const char* name;
    const char* file;
    std::string contents;
    const char* reason;  // the start of the message
};

const RefusedLut refusedLuts[] = {
    {"threeD", "a.cube", "LUT_3D_SIZE 2\n", "line 1: a 3-D LUT (LUT_3D_SIZE): only 1-D LUTs are mapped"},
    {"unknownKeyword", "a.cube", "LUT_1D_SIZE 2\nLUT_IN_VIDEO_RANGE\n", "line 2: unknown keyword 'LUT_IN_VIDEO_RANGE'"},
    {"fewerRows", "a.cube", "LUT_1D_SIZE 3\n0 0 0\n1 1 1\n", "2 rows where LUT_1D_SIZE is 3"},
    {"moreRows", "a.cube", "LUT_1D_SIZE 2\n0 0 0\n1 1 1\n1 1 1\n", "line 4: more rows than LUT_1D_SIZE 2"},
    {"twoColumns", "a.cube", "LUT_1D_SIZE 2\n0 0\n1 1\n", "line 2: 2 values where each row has 3"},
    {"infinity", "a.cube", "LUT_1D_SIZE 2\n0 0 0\n1 inf 1\n", "line 3: not a finite number: 'inf'"},
    {"sizeTwice", "a.cube", "LUT_1D_SIZE 2\nLUT_1D_SIZE 3\n", "line 2: a second LUT_1D_SIZE (the first is on line 1)"},
    {"domainTwice", "a.cube", "DOMAIN_MIN 0 0 0\nLUT_1D_SIZE 2\nDOMAIN_MIN 0.5 0.5 0.5\n",
     "line 3: a second DOMAIN_MIN (the first is on line 1)"},
    {"titleTwice", "a.cube", "TITLE \"a\"\nTITLE \"b\"\n", "line 2: a second TITLE (the first is on line 1)"},
    {"domainTooWide", "a.cube",
     "LUT_1D_SIZE 2\nDOMAIN_MIN -1e308 -1e308 -1e308\nDOMAIN_MAX 1e308 1e308 1e308\n0 0 0\n1 1 1\n",
     "line 3: the domain from"},
    {"spiFromTwice", "a.spi1d", "Version 1\nFrom 0 1\nFrom 0 2\n", "line 3: a second From (the first is on line 2)"},
    {"spiLengthTwice", "a.spi1d", "Length 2\nLength 3\n", "line 2: a second Length (the first is on line 1)"},
    {"spiComponentsTwice", "a.spi1d", "Components 1\nComponents 3\n",
     "line 2: a second Components (the first is on line 1)"},
    {"spiVersionTwice", "a.spi1d", "Version 1\nVersion 1\n", "line 2: a second Version (the first is on line 1)"},
    {"spiRangeTooWide", "a.spi1d", "From -1e308 1e308\nLength 2\n{\n0\n1\n}\n", "line 1: the domain from"},
    {"spiTextAfterTheEnd", "a.spi1d", "Length 2\n{\n0\n1\n}\n0.5\n", "line 6: text after the closing '}'"},
    {"badNumber", "a.cube", "LUT_1D_SIZE 2\n0 0 0\n1 x 1\n", "line 3: not a finite number: 'x'"},
    {"rowsFirst", "a.cube", "0 0 0\nLUT_1D_SIZE 2\n", "line 1: a row of values before LUT_1D_SIZE"},
    {"sizeOne", "a.cube", "LUT_1D_SIZE 1\n0 0 0\n",
     "line 1: the curve length must be at least 2 and at most 67108864, not 1"},
    {"noSize", "a.cube", "# nothing\n", "no LUT_1D_SIZE: not a 1-D LUT"},
    {"emptyDomain", "a.cube", "LUT_1D_INPUT_RANGE 1 1\nLUT_1D_SIZE 2\n0 0 0\n1 1 1\n",
     "the domain's minimum must be below its maximum"},
    {"keywordAfterRows", "a.cube", "LUT_1D_SIZE 2\n0 0 0\nTITLE \"x\"\n1 1 1\n",
     "line 3: 'TITLE' after the table's values"},
    {"nul", "a.cube", std::string("LUT_1D_SIZE 2\n0\0", 17), "line 2: a NUL byte"},
    {"spiUnclosed", "a.spi1d", "Version 1\nLength 2\n{\n0\n1\n", "no closing '}' after the values"},
    {"spiComponents", "a.spi1d", "Version 1\nComponents 2\n", "line 2: expected Components 1 or Components 3"},
    {"spiVersion", "a.spi1d", "Version 2\n", "line 1: only Version 1 is read"},
};

// A number means the same in every curve file: a '+' before it, an
// underflow read as the tiny value it is; no other sign after the '+', hex,
// NaN or an overflow.
TEST(CurveFileNumbers, ReadTheSameInEveryFile)
{
    const struct {
        const char* word;
        double value;  // NaN: refused
    } words[] = {{"0.5", 0.5},     {"+0.5", 0.5}, {"5e-1", 0.5},  {"1e-400", 0.0}, {"+-0.5", NAN},
                 {"0x0.8p0", NAN}, {"nan", NAN},  {"1e400", NAN}, {".", NAN}};
    TempFolder folder;
    for (const auto& w : words) {
        const std::string word = w.word;
        const std::string files[] = {
            folder.write("n.txt", "0\n" + word + "\n1\n"),
            folder.write("n.cube", "LUT_1D_SIZE 3\n0 0 0\n" + word + " " + word + " " + word + "\n1 1 1\n"),
            folder.write("n.spi1d", "Version 1\nFrom 0 1\nLength 3\nComponents 1\n{\n0\n" + word + "\n1\n}\n"),
        };
        for (const std::string& file : files) {
            if (std::isnan(w.value)) {
                EXPECT_THROW(columnsOf(file), kahost::HostFailure) << file << ": " << word;
                continue;
            }
            const std::vector<std::vector<double>> columns = columnsOf(file);
            ASSERT_EQ(columns.size(), 1u) << file << ": " << word;
            ASSERT_EQ(columns[0].size(), 3u) << file << ": " << word;
            EXPECT_EQ(columns[0][1], w.value) << file << ": " << word;
        }
    }
}

class RefusedLutFile : public testing::TestWithParam<RefusedLut> {};

TEST_P(RefusedLutFile, NamesTheFileAndTheLine)
{
    TempFolder folder;
    const std::string path = folder.write(GetParam().file, GetParam().contents);
    try {
        kahost::curvesNamedBy(path, nullptr);
        ADD_FAILURE() << "accepted";
    } catch (const kahost::HostFailure& failure) {
        EXPECT_EQ(failure.subject(), path);
        EXPECT_EQ(std::string(failure.reason()).rfind(GetParam().reason, 0), 0u) << failure.reason();
    }
}

INSTANTIATE_TEST_SUITE_P(Files, RefusedLutFile, testing::ValuesIn(refusedLuts),
                         [](const testing::TestParamInfo<RefusedLut>& info) { return std::string(info.param.name); });

// Curve files and array files are opened by the one reader of regular
// files, so what is no file is refused in the same words by both.
TEST(CurveAndArrayFiles, WhatIsNoRegularFileIsRefusedAlike)
{
    TempFolder folder;
    std::filesystem::create_directory(folder.file("folder.csv"));
    std::filesystem::create_directory(folder.file("folder.npy"));
    std::filesystem::create_symlink("/dev/null", folder.file("null.csv"));
    std::filesystem::create_symlink("/dev/null", folder.file("null.npy"));
    // A named pipe no one writes to: refused, not waited on.
    ASSERT_EQ(::mkfifo(folder.file("pipe.csv").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(folder.file("pipe.npy").c_str(), 0600), 0);
    const std::pair<const char*, const char*> cases[] = {
        {"folder", "is a directory, not a file"},
        {"null", "not a regular file"},
        {"pipe", "not a regular file"},
        {"missing", "No such file or directory"},
    };
    const std::pair<const char*, std::function<void(const std::string&)>> readers[] = {
        {".csv", [](const std::string& path) { kahost::curvesNamedBy(path, nullptr); }},
        {".npy", [](const std::string& path) { kahost::readArrayFile(path); }},
    };
    for (const auto& [name, reason] : cases) {
        for (const auto& [extension, read] : readers) {
            const std::string path = folder.file(std::string(name) + extension);
            try {
                read(path);
                ADD_FAILURE() << path << ": accepted";
            } catch (const kahost::HostFailure& failure) {
                EXPECT_EQ(failure.subject(), path);
                EXPECT_STREQ(failure.reason(), reason) << path;
            }
        }
    }
}

// A .acv file's bytes: big-endian words.
std::string acvBytes(std::initializer_list<unsigned> words)
{
    std::string bytes;
    for (const unsigned word : words) {
        bytes += char(word >> 8);
        bytes += char(word & 0xff);
    }
    return bytes;
}

TEST(AcvFile, ChannelsThroughTheirPointsThenTheComposite)
{
    TempFolder folder;
    // Composite straight, red through (128, 200), green straight, blue inverted;
    // points are (output, input).
    const std::string path = folder.write("grade.acv", acvBytes({1,   4,   2, 0, 0, 255, 255, 3, 0,   0, 200, 128,
                                                                 255, 255, 2, 0, 0, 255, 255, 2, 255, 0, 0,   255}));
    const std::vector<std::vector<double>> columns = columnsOf(path);
    ASSERT_EQ(columns.size(), 3u);
    const std::vector<double> red = testing_support::contentsOf<double>(
        kahost::splineCurve({{0, 0}, {128 / 255.0, 200 / 255.0}, {1, 1}}, 65536, "red").get());
    ASSERT_EQ(columns[0].size(), 65536u);
    for (std::size_t k = 0; k < red.size(); k += 97)
        EXPECT_NEAR(columns[0][k], red[k], 1e-12) << k;
    EXPECT_NEAR(columns[1][30000], 30000 / 65535.0, 1e-12);
    EXPECT_NEAR(columns[2][30000], 1 - 30000 / 65535.0, 1e-12);
    // A composite alone is one curve for every channel.
    const std::string one = folder.write("one.acv", acvBytes({4, 1, 3, 0, 0, 100, 64, 255, 255}));
    EXPECT_EQ(columnsOf(one),
              (std::vector<std::vector<double>>{testing_support::contentsOf<double>(
                  kahost::splineCurve({{0, 0}, {64 / 255.0, 100 / 255.0}, {1, 1}}, 65536, "c").get())}));
}

// A file of fewer channels than red, green and blue leaves the others to
// the composite alone; a fourth channel (CMYK) is not mapped.
struct AcvCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> expected;  // the same curves as forms, 65536 elements each
};

// Composite through (64, 96), red through (128, 200), points as (output, input).
const std::string acvHeader = acvBytes({4});
const std::string acvComposite = acvBytes({3, 0, 0, 96, 64, 255, 255});
const std::string acvRed = acvBytes({3, 0, 0, 200, 128, 255, 255});
const std::string acvInverted = acvBytes({2, 255, 0, 0, 255});
const std::string acvStraight = acvBytes({2, 0, 0, 255, 255});
const char* const compositeForm = "spline:0,0/0.25098039215686274,0.37647058823529411/1,1";
const std::string redForm = std::string("spline:0,0/0.50196078431372548,0.78431372549019607/1,1|") + compositeForm;

const AcvCase acvCases[] = {
    {"compositeAndRed", acvHeader + acvBytes({2}) + acvComposite + acvRed, {redForm, compositeForm, compositeForm}},
    {"compositeRedGreen",
     acvHeader + acvBytes({3}) + acvComposite + acvRed + acvInverted,
     {redForm, std::string("invert|") + compositeForm, compositeForm}},
    {"fourthChannelUnmapped",
     acvHeader + acvBytes({5}) + acvComposite + acvStraight + acvStraight + acvStraight + acvInverted,
     {compositeForm}},
};

class AcvChannels : public testing::TestWithParam<AcvCase> {};

TEST_P(AcvChannels, MissingChannelsAreTheComposite)
{
    TempFolder folder;
    const std::vector<std::vector<double>> columns = columnsOf(folder.write("grade.acv", GetParam().bytes));
    expectColumnsOfForms(columns, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Files, AcvChannels, testing::ValuesIn(acvCases),
                         [](const testing::TestParamInfo<AcvCase>& info) { return std::string(info.param.name); });

TEST(AcvFile, MalformedFilesAreRefusedByName)
{
    TempFolder folder;
    const std::pair<std::string, const char*> cases[] = {
        {acvBytes({2, 1}), "version 2: only versions 1 and 4 are read"},
        {acvBytes({1, 1, 3, 0, 0}), "ends inside curve 1's points (byte 10)"},
        {acvBytes({1, 1, 2, 0, 10, 0, 10}), "curve 1, point 2: input 10 does not follow the point before it"},
        {acvBytes({1, 1, 2, 0, 0, 256, 255}), "curve 1, point 2: (255, 256) is outside 0 to 255"},
        {acvBytes({1, 0}), "0 curves"},
        {"", "ends inside the version"},
    };
    for (const auto& [bytes, reason] : cases) {
        const std::string path = folder.write("bad.acv", bytes);
        try {
            kahost::curvesNamedBy(path, nullptr);
            ADD_FAILURE() << reason << ": accepted";
        } catch (const kahost::HostFailure& failure) {
            EXPECT_EQ(failure.subject(), path);
            EXPECT_EQ(std::string(failure.reason()).rfind(reason, 0), 0u) << failure.reason();
        }
    }
}

// A line of the old GIMP form: 17 "x y" points, -1 -1 for the unused ones.
std::string oldGimpLine(std::initializer_list<std::pair<int, int>> used)
{
    std::string line;
    std::size_t k = 0;
    for (const auto& [x, y] : used)
        line += std::to_string(x) + " " + std::to_string(y) + " ", ++k;
    for (; k < 17; ++k)
        line += "-1 -1 ";
    return line + "\n";
}

const std::string identityLine = oldGimpLine({{0, 0}, {255, 255}});

// GIMP 2.10's settings of one channel's curve.
std::string gimpCurve(const std::string& channel, const std::string& properties)
{
    return "(channel " + channel + ")\n(curve\n    " + properties + ")\n";
}

struct GimpCase {
    const char* name;
    const char* file;
    std::string contents;
    std::vector<std::string> expected;  // the same curves as forms, 65536 elements each
};

const GimpCase gimpCases[] = {
    // Red straight from (0, 64) to (255, 255), blue inverted, both then
    // through the value curve, straight from (0, 0) to (255, 191): GIMP
    // draws two points without neighbours as a straight line.
    {"oldForm",
     "grade",
     "# GIMP Curves File\n" + oldGimpLine({{0, 0}, {255, 191}}) + oldGimpLine({{0, 64}, {255, 255}}) + identityLine +
         oldGimpLine({{0, 255}, {255, 0}}) + identityLine,
     {"linear:-0.33507853403141363,1|linear:0,1.3350785340314135", "linear:0,1.3350785340314135",
      "invert|linear:0,1.3350785340314135"}},
    // A preset as GIMP keeps it, unused points among the points and the
    // samples GIMP computed beside them: it maps through the samples, here
    // falling where every curve through the points rises; untouched
    // channels are the identity.
    {"smoothPreset",
     "gimp-curves-tool.settings",
     "# GIMP curves tool settings\n\n(GimpCurvesConfig \"Lift \\\"mids\\\"\"\n(time 0)\n(linear no)\n" +
         gimpCurve("value",
                   "(curve-type smooth)\n(n-points 4)\n(points 8 0 0 -1 -1 0.25 0.375 1 1)\n"
                   "(point-types 4 smooth smooth smooth smooth)\n(n-samples 2)\n(samples 2 1 0)") +
         gimpCurve("alpha", "(curve-type smooth) (n-points 2) (points 4 0 1 1 0)") +
         ")\n# end of curves tool settings\n",
     {"invert"}},
    // Freehand red: its samples joined by straight lines, then the value curve.
    {"freehand",
     "freehand.curves",
     "# GIMP curves tool settings\n" + gimpCurve("value", "(n-points 2) (points 4 0 0.25 1 1)") +
         gimpCurve("red", "(curve-type freehand) (n-points 0) (points 0) (n-samples 5) (samples 5 0 0 0.5 1 1)"),
     {"linear:0.25,0.75|points:0,0.25/1,1", "points:0,0.25/1,1", "points:0,0.25/1,1"}},
    // Made in linear light: applied between sRGB's decoding and encoding.
    {"linearLight",
     "linear.curves",
     "# GIMP curves tool settings\n(trc linear)\n" + gimpCurve("value", "(points 4 0 0.25 1 1)"),
     {"srgb-inverse|points:0,0.25/1,1|srgb"}},
};

class GimpFile : public testing::TestWithParam<GimpCase> {};

TEST_P(GimpFile, GivesTheCurvesOfItsPoints)
{
    TempFolder folder;
    const std::string path = folder.write(GetParam().file, GetParam().contents);
    EXPECT_TRUE(kahost::isCurveFile(path));
    const std::vector<std::vector<double>> columns = columnsOf(path);
    expectColumnsOfForms(columns, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Files, GimpFile, testing::ValuesIn(gimpCases),
                         [](const testing::TestParamInfo<GimpCase>& info) { return std::string(info.param.name); });

TEST(GimpFileNames, OnlyAGimpFirstLineClaimsAnUnknownName)
{
    TempFolder folder;
    const std::string header = "# GIMP curves tool settings\n" + gimpCurve("value", "(points 4 0 0 1 1)");
    EXPECT_FALSE(kahost::isCurveFile(folder.write("notes.settings", "(channel value)\n")));
    EXPECT_FALSE(kahost::isCurveFile(folder.write("photo.png", header)));
    EXPECT_FALSE(kahost::isCurveFile(folder.file("missing")));
    // Corner points have no neighbours to bend towards: here two straight
    // lines, sampled as GIMP samples them (256 samples, the second line
    // from the corner's sample, 128, on, in steps of 1/255).
    const std::string corner = folder.write(
        "corner", "# GIMP curves tool settings\n" +
                      gimpCurve("value", "(points 6 0 0 0.5 0.8 1 1) (point-types 3 smooth corner smooth)"));
    const std::vector<std::vector<double>> columns = columnsOf(corner);
    ASSERT_EQ(columns.size(), 1u);
    EXPECT_NEAR(columns[0][16384], 1.6 * 16384 / 65535, 1e-12);
    EXPECT_NEAR(columns[0][49151], 0.8 + 0.4 * (49151 / 65535.0 * 255 - 128) / 255, 1e-12);
}

const RefusedLut refusedGimp[] = {
    {"oldTruncated", "a.curves", "# GIMP Curves File\n" + identityLine + identityLine,
     "ends after 2 of the five channels (value, red, green, blue, alpha)"},
    {"oldPointCount", "a.curves", "# GIMP Curves File\n0 0 255 255\n",
     "line 2 (value): 4 numbers where a channel has 17"},
    {"oldOutside", "a.curves", "# GIMP Curves File\n" + identityLine + oldGimpLine({{0, 0}, {255, 256}}),
     "line 3 (red), point 2: (255, 256) is outside 0 to 255"},
    {"oldNotIncreasing", "a.curves", "# GIMP Curves File\n" + oldGimpLine({{10, 0}, {10, 255}}),
     "line 2 (value), point 2: x 10 does not follow the point before it"},
    {"oldExtraLine", "a.curves",
     "# GIMP Curves File\n" + identityLine + identityLine + identityLine + identityLine + identityLine + identityLine,
     "line 7: more than the five channels"},
    {"notGimp", "a.curves", "0 0 255 255\n", "line 1: not a GIMP curves file"},
    {"pointCount", "a.curves", "# GIMP curves tool settings\n" + gimpCurve("red", "(n-points 3) (points 4 0 0 1 1)"),
     "line 3 (red): 2 points where n-points is 3"},
    {"pointsShort", "a.curves", "# GIMP curves tool settings\n" + gimpCurve("red", "(points 6 0 0 1 1)"),
     "line 3 (red): points declares 6 values but holds 4"},
    {"pointOutside", "a.curves", "# GIMP curves tool settings\n" + gimpCurve("green", "(points 4 0 0 1.5 1)"),
     "line 3 (green), point 2: (1.5, 1) is outside [0, 1]"},
    {"pointOutsideBesideSamples", "a.curves",
     "# GIMP curves tool settings\n" + gimpCurve("green", "(points 4 0 0 1.5 1) (samples 2 0 1)"),
     "line 3 (green), point 2: (1.5, 1) is outside [0, 1]"},
    {"pointNotIncreasing", "a.curves", "# GIMP curves tool settings\n" + gimpCurve("blue", "(points 4 0.5 0 0.5 1)"),
     "line 3 (blue), point 2: x 0.5 does not follow the point before it"},
    {"sampleOutside", "a.curves",
     "# GIMP curves tool settings\n" + gimpCurve("value", "(curve-type freehand) (samples 3 0 2 1)"),
     "line 3 (value), sample 2: 2 is outside [0, 1]"},
    {"freehandWithoutSamples", "a.curves",
     "# GIMP curves tool settings\n" + gimpCurve("value", "(curve-type freehand)"),
     "line 3 (value): a freehand curve without its (samples ...)"},
    {"curveFirst", "a.curves", "# GIMP curves tool settings\n(curve (points 4 0 0 1 1))\n",
     "line 2: a (curve ...) before any (channel ...)"},
    {"unknownChannel", "a.curves", "# GIMP curves tool settings\n(channel luma)\n", "line 2: channel 'luma'"},
    {"channelTwice", "a.curves",
     "# GIMP curves tool settings\n" + gimpCurve("value", "(points 4 0 0 1 1)") +
         gimpCurve("value", "(points 4 0 1 1 0)"),
     "line 5: a second (channel value) in one preset"},
    {"curveTwice", "a.curves",
     "# GIMP curves tool settings\n" + gimpCurve("red", "(points 4 0 0 1 1)") + "(curve (points 4 0 1 1 0))\n",
     "line 5: a second (curve ...) for channel red"},
    {"nPointsTwice", "a.curves",
     "# GIMP curves tool settings\n" + gimpCurve("red", "(n-points 2)\n(n-points 2) (points 4 0 0 1 1)"),
     "line 5 (red): a second (n-points ...) in one curve"},
    {"linearTwice", "a.curves",
     "# GIMP curves tool settings\n(linear no)\n(linear yes)\n" + gimpCurve("red", "(points 4 0 0 1 1)"),
     "line 3: a second (linear ...) in one preset"},
    {"unclosed", "a.curves", "# GIMP curves tool settings\n(channel value)\n(curve (points 4 0 0 1 1)\n",
     "line 3: the '(' here is not closed before the end of the file"},
};

INSTANTIATE_TEST_SUITE_P(Gimp, RefusedLutFile, testing::ValuesIn(refusedGimp),
                         [](const testing::TestParamInfo<RefusedLut>& info) { return std::string(info.param.name); });

// An H x W x 3 uint8 array of 2 x 1 pixels (0 and 255 in every channel).
std::string rgbNpy(const TempFolder& folder)
{
    return folder.write("rgb.npy",
                        testing_support::npyFile("|u1", true, "(2, 1, 3)", std::string("\x00\xff\x00\xff\x00\xff", 6)));
}

TEST(CurveFileColumns, MapTakesEachColumnAsAChannelsCurve)
{
    TempFolder folder;
    const std::string image = rgbNpy(folder);
    const std::pair<const char*, std::string> tables[] = {
        {"grade.csv", "r,g,b\n0,1,0.5\n1,0,0.5\n"},
        {"grade.cube", "LUT_1D_SIZE 2\n0 1 0.5\n1 0 0.5\n"},
        {"gimp-curves-tool.settings", "# GIMP curves tool settings\n" + gimpCurve("green", "(points 4 0 1 1 0)") +
                                          gimpCurve("blue", "(points 2 0.5 0.5)")},
    };
    for (const auto& [name, table] : tables) {
        const std::string curve = folder.write(name, table);
        const std::string out = folder.file(std::string(name) + ".npy");
        const KahostRun run =
            testing_support::kahost(folder, "map -c " + quoted(curve) + " -o " + quoted(out) + " " + quoted(image));
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string bytes = testing_support::readWhole(out);
        const kahost::ArrayPtr mapped =
            testing_support::decodeNpy(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
        EXPECT_EQ(testing_support::contentsOf<unsigned char>(mapped.get()),
                  (std::vector<unsigned char>{0, 255, 255, 0, 128, 128}))
            << name;
    }
}

TEST(CurveFileColumns, CallRefusesAFileOfSeveralCurves)
{
    TempFolder folder;
    const std::string curve = folder.write("grade.csv", "0,1,0.5\n1,0,0.5\n");
    const KahostRun run =
        testing_support::kahost(folder, "call tonelut " + quoted(rgbNpy(folder)) + " " + quoted(curve));
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(
        run.err.find("grade.csv: holds 3 curves, one a column (channel): only kahost map -c takes a file of several"),
        std::string::npos)
        << run.err;
}

}  // namespace

namespace {

std::vector<double> valuesOf(const std::string& spec, std::size_t length)
{
    return testing_support::contentsOf<double>(kahost::makeCurve(spec, nullptr, length).get());
}

TEST(CurveCommand, WrittenTablesReadBackAsTheSameDoubles)
{
    TempFolder folder;
    const std::vector<std::string> specs = {"srgb-inverse|gamma:0.8|srgb", "sigmoid:7,0.3", "pq"};
    for (const char* name : {"grade.cube", "grade.csv"}) {
        const std::string out = folder.file(name);
        const KahostRun run = testing_support::kahost(
            folder, "curve -o " + quoted(out) + " 'srgb-inverse|gamma:0.8|srgb' sigmoid:7,0.3 pq");
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<std::vector<double>> columns = columnsOf(out);
        ASSERT_EQ(columns.size(), 3u) << name;
        for (std::size_t c = 0; c < 3; ++c)
            EXPECT_EQ(columns[c], valuesOf(specs[c])) << name << " " << specs[c];
    }
    // One curve goes to all three columns of a .cube, and reads back as one.
    const std::string one = folder.file("one.cube");
    ASSERT_EQ(testing_support::kahost(folder, "curve --length 1000 -o " + quoted(one) + " gamma:2.2").status, 0);
    EXPECT_EQ(columnsOf(one), (std::vector<std::vector<double>>{valuesOf("gamma:2.2", 1000)}));
    // .npy: N x C doubles.
    const std::string npy = folder.file("table.npy");
    ASSERT_EQ(testing_support::kahost(folder, "curve -o " + quoted(npy) + " invert:4 gamma:2:4").status, 0);
    const std::string bytes = testing_support::readWhole(npy);
    const kahost::ArrayPtr table =
        testing_support::decodeNpy(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), npy);
    EXPECT_EQ(kahost::dimensionsOf(table.get()), (std::vector<std::size_t>{4, 2}));
    std::vector<double> expected = valuesOf("invert:4");
    for (const double v : valuesOf("gamma:2:4"))
        expected.push_back(v);
    EXPECT_EQ(testing_support::contentsOf<double>(table.get()), expected);
}

TEST(CurveCommand, SummaryFollowsTheImagesLength)
{
    TempFolder folder;
    const std::string image =
        folder.write("deep.npy", testing_support::npyFile("<u2", false, "(2,)", std::string(4, '\0')));
    KahostRun run = testing_support::kahost(folder, "curve gamma:2:5");
    EXPECT_EQ(run.out, "gamma:2:5: 5 elements, min 0, max 1; at 0, 0.25, 0.5, 0.75, 1: 0 0.0625 0.25 0.5625 1\n");
    run = testing_support::kahost(folder, "curve --image " + quoted(image) + " invert equalize");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("invert: 65536 elements"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("equalize: 65536 elements, min 1, max 1"), std::string::npos) << run.out;
}

// A NaN in a curve array maps the pixels on it to 0 or NaN without a word:
// the commands that check their curves refuse it, naming the file and the
// place; `kahost call` hands the array to the module as it is, so the
// module's own behaviour stays in sight.
struct NanCurveCase {
    const char* arguments;
    int status;
    const char* message;  // part of standard error
};

const NanCurveCase nanCurveCases[] = {
    {"map -c nan.npy -o out.npy gray.npy", 2, "kahost: nan.npy: element 2 is NaN"},
    {"map --bits 8 -c nan.npy -o out.npy gray.npy", 2, "kahost: nan.npy: element 2 is NaN"},
    {"map -c nan.npy -o out.npy double.npy", 2, "kahost: nan.npy: element 2 is NaN"},
    {"curve nan.npy", 2, "kahost: nan.npy: element 2 is NaN"},
    {"curve -o out.csv columns.npy", 2, "kahost: columns.npy: row 3, column 2 is NaN"},
    {"call -o out.npy tonelut gray.npy nan.npy", 0, ""},
    {"call -o out.npy tonelut double.npy nan.npy", 0, ""},
};

TEST(CurveArrays, NanIsRefusedWithItsPlaceExceptByCall)
{
    TempFolder folder;
    const double nan = std::nan("");
    folder.write("nan.npy",
                 testing_support::npyFile("<f8", false, "(3,)", testing_support::bytesOf<double>({1, nan, 1})));
    std::vector<double> columns(12, 0.5);
    columns[2 * 3 + 1] = nan;  // C order: row 3, column 2
    std::string columnBytes(reinterpret_cast<const char*>(columns.data()), columns.size() * sizeof(double));
    folder.write("columns.npy", testing_support::npyFile("<f8", false, "(4, 3)", columnBytes));
    folder.write("gray.npy", testing_support::npyFile("|u1", false, "(3,)", std::string("\x00\x80\xff", 3)));
    folder.write("double.npy",
                 testing_support::npyFile("<f8", false, "(3,)", testing_support::bytesOf<double>({0, 0.5, 1})));
    for (const NanCurveCase& c : nanCurveCases) {
        std::filesystem::remove(folder.file("out.npy"));
        const KahostRun run = testing_support::kahost(folder, c.arguments, "cd " + quoted(folder.file("")) + " &&");
        EXPECT_EQ(run.status, c.status) << c.arguments << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.arguments << ": " << run.err;
        if (c.status != 0) {
            EXPECT_FALSE(std::filesystem::exists(folder.file("out.npy"))) << c.arguments;
            EXPECT_FALSE(std::filesystem::exists(folder.file("out.csv"))) << c.arguments;
            continue;
        }
        // The module's way with a NaN element: integer pixels on it become
        // 0, floating ones NaN; the others read their elements.
        const kahost::ArrayPtr out = kahost::readArrayFile(folder.file("out.npy"));
        if (kaGetClassID(out.get()) == kaUINT8_CLASS) {
            EXPECT_EQ(testing_support::contentsOf<unsigned char>(out.get()), (std::vector<unsigned char>{255, 0, 255}));
        } else {
            const std::vector<double> values = testing_support::contentsOf<double>(out.get());
            ASSERT_EQ(values.size(), 3u);
            EXPECT_EQ(values[0], 1);
            EXPECT_TRUE(std::isnan(values[1])) << values[1];
            EXPECT_EQ(values[2], 1);
        }
    }
}

TEST(CurveCommand, PlotsAsPngAndSvg)
{
    TempFolder folder;
    const std::string image =
        folder.write("gray.npy", testing_support::npyFile("|u1", false, "(4,)", std::string("\x00\x10\x80\xff", 4)));
    const std::string png = folder.file("curve.png");
    KahostRun run = testing_support::kahost(
        folder, "curve -o " + quoted(png) + " --image " + quoted(image) + " equalize invert srgb");
    ASSERT_EQ(run.status, 0) << run.err;
    const kahost::ArrayPtr picture = kahost::readArrayFile(png);
    EXPECT_EQ(kahost::dimensionsOf(picture.get()), (std::vector<std::size_t>{460, 672, 3}));
    const std::string svg = folder.file("curve.svg");
    run = testing_support::kahost(folder, "curve -o " + quoted(svg) + " invert 'gamma:2|invert'");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string text = testing_support::readWhole(svg);
    EXPECT_EQ(text.rfind("<?xml", 0), 0u);
    EXPECT_NE(text.find("gamma:2|invert</text>"), std::string::npos);
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = text.find("<polyline", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 2u);
}

struct CurveRefusal {
    const char* name;
    const char* arguments;  // CURVE stands for a curve file
    const char* message;
};

const CurveRefusal curveRefusals[] = {
    {"unknownOutput", "curve -o out.txt invert", "out.txt: unknown curve output: use .cube, .csv, .npy, .png or .svg"},
    {"cubeOfTwo", "curve -o out.cube invert gamma:2", "a .cube holds one curve or three (R, G, B), not 2"},
    {"lengthsDiffer", "curve -o out.csv invert:4 gamma:2:5", "the curves have different lengths (4 and 5)"},
    {"overTheCurveFile", "curve -o CURVE CURVE", "refusing to overwrite"},
    {"overMatchReference", "curve -o CURVE match:CURVE", "refusing to overwrite"},
    {"badLength", "curve --length 1 invert",
     "--length: the curve length must be at least 2 and at most 67108864, not 1"},
    {"equalizeWithoutImage", "curve equalize", "equalize needs an image"},
};

class CurveRefused : public testing::TestWithParam<CurveRefusal> {};

TEST_P(CurveRefused, NamesWhatIsWrongAndWritesNothing)
{
    TempFolder folder;
    const std::string curve = folder.write("curve.csv", "0\n1\n");
    const KahostRun run =
        testing_support::kahost(folder, testing_support::substitute(GetParam().arguments, "CURVE", quoted(curve)),
                                "cd " + quoted(folder.file("")) + " &&");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
    EXPECT_EQ(testing_support::readWhole(curve), "0\n1\n");
    for (const char* name : {"out.txt", "out.cube", "out.csv"})
        EXPECT_FALSE(std::ifstream(folder.file(name)).good()) << name;
}

INSTANTIATE_TEST_SUITE_P(Cases, CurveRefused, testing::ValuesIn(curveRefusals),
                         [](const testing::TestParamInfo<CurveRefusal>& info) { return std::string(info.param.name); });

}  // namespace
