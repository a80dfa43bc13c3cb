// The .npy reader and writer: classes of every dtype, storage orders, byte
// orders, round trips, and malformed files.

#include <complex>
#include <cstring>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "common/host_failure.h"
#include "io/array_files.h"
#include "io/npy_file.h"
#include "io/npy_format.h"
#include "support/axis_reference.h"
#include "support/measured_run.h"
#include "support/npy_bytes.h"
#include "support/npy_in_memory.h"
#include "support/temp_folder.h"

namespace {

using testing_support::bytesOf;
using testing_support::npyFile;
using testing_support::TempFolder;

// Runs the reader on bytes held in memory, with no file on disk. The name passed here is the one a
// HostFailure must carry, and NpyMalformed compares failure.subject() with it, so the two have to
// change together.
kahost::ArrayPtr decode(const std::string& file)
{
    return testing_support::decodeNpy(reinterpret_cast<const unsigned char*>(file.data()), file.size(), "test.npy");
}

// One dtype string and the class it must decode to. `bytes` is the size of a whole element in the
// file, so for a complex dtype it covers both halves, while `id` is the class of one half: "<c8"
// is 8 bytes and becomes two 4-byte singles.
struct DtypeCase {
    const char* descr;
    std::size_t bytes;
    kaClassID id;
    bool complex;
};

const DtypeCase dtypeCases[] = {
    {"|u1", 1, kaUINT8_CLASS, false},
    {"<u2", 2, kaUINT16_CLASS, false},
    {"<f8", 8, kaDOUBLE_CLASS, false},
    {"<f4", 4, kaSINGLE_CLASS, false},
    {"|i1", 1, kaINT8_CLASS, false},
    {"<i2", 2, kaINT16_CLASS, false},
    {"<i4", 4, kaINT32_CLASS, false},
    {"<i8", 8, kaINT64_CLASS, false},
    {"<u4", 4, kaUINT32_CLASS, false},
    {"<u8", 8, kaUINT64_CLASS, false},
    {"|b1", 1, kaLOGICAL_CLASS, false},
    {"<c16", 16, kaDOUBLE_CLASS, true},
    {"<c8", 8, kaSINGLE_CLASS, true},
    {">u2", 2, kaUINT16_CLASS, false},
    {">f8", 8, kaDOUBLE_CLASS, false},
    {">c8", 8, kaSINGLE_CLASS, true},
    {"<u1", 1, kaUINT8_CLASS, false},
    // '=' is the order of the machine that wrote the file: this one's.
    {"=u2", 2, kaUINT16_CLASS, false},
    {"=f4", 4, kaSINGLE_CLASS, false},
    {"=c16", 16, kaDOUBLE_CLASS, true},
};

class NpyDtype : public testing::TestWithParam<DtypeCase> {};

// Element k of the file carries byte k+1 in its lowest byte; after decoding
// each part holds the same value in host order.
TEST_P(NpyDtype, BecomesItsHostClass)
{
    const DtypeCase& c = GetParam();
    // Tells at which end of an element the test must put the lowest byte. '=' has no fixed end, so
    // it is resolved by the byte order this test is compiled for; '|' and '<' count as little.
    const bool big = c.descr[0] == '>' || (c.descr[0] == '=' && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
    const std::size_t part = c.complex ? c.bytes / 2 : c.bytes;
    std::string data;
    for (int k = 0; k < 6; ++k)
        for (int half = 0; half < (c.complex ? 2 : 1); ++half) {
            std::string element(part, '\0');
            // The real half gets k + 1 and the imaginary half k + 11, so swapped halves or
            // elements show up. For ">c8" with k = 2, the imaginary half is the bytes 0, 0, 0, 13;
            // for "<c8" it is 13, 0, 0, 0.
            element[big ? part - 1 : 0] = char(k + 1 + 10 * half);
            data += element;
        }
    // Fortran order keeps file element k at index k in memory, so a wrong value here points to the
    // dtype handling and not to the reordering, which NpyOrder covers.
    const kahost::ArrayPtr array = decode(npyFile(c.descr, true, "(2, 3)", data));
    EXPECT_EQ(kaGetClassID(array.get()), c.id);
    EXPECT_EQ(kaIsComplex(array.get()), c.complex);
    EXPECT_EQ(kahost::dimensionsOf(array.get()), (std::vector<std::size_t>{2, 3}));
    const auto* real = static_cast<const unsigned char*>(kaGetData(array.get()));
    for (int k = 0; k < 6; ++k) {
        // On a little-endian host the lowest byte of a part is its first, so a '>' file passes
        // only after its bytes are turned round. For "|b1" the expected values run to 6, which
        // means logical bytes come through as they are and are not reduced to 0 or 1.
        EXPECT_EQ(real[k * part], k + 1) << c.descr;
        if (c.complex) {
            // The file interleaves the halves of each element, but memory keeps two separate
            // arrays, so the imaginary one is stepped by `part` as well and not by the full
            // element size.
            EXPECT_EQ(static_cast<const unsigned char*>(kaGetImagData(array.get()))[k * part], k + 11);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Dtypes, NpyDtype, testing::ValuesIn(dtypeCases),
                         [](const testing::TestParamInfo<DtypeCase>& info) {
                             // Test names may hold only letters, digits and underscores, and must
                             // differ. Turning the order mark into a word does both: "<u2", ">u2"
                             // and "=u2" become little_u2, big_u2 and native_u2, where dropping
                             // the mark would give u2 three times.
                             std::string name = info.param.descr;
                             return std::string(name[0] == '>'   ? "big_"
                                                : name[0] == '|' ? "any_"
                                                : name[0] == '=' ? "native_"
                                                                 : "little_") +
                                    name.substr(1);
                         });

TEST(NpyOrder, COrderIsReorderedToColumnMajor)
{
    // C order, shape (2, 3, 4): element (i, j, k) holds 100 i + 10 j + k.
    std::string data;
    // The last index runs fastest, which is what C order means, so the appended elements need no
    // index arithmetic.
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 4; ++k)
                data += bytesOf<std::int16_t>({std::int16_t(100 * i + 10 * j + k)});
    const kahost::ArrayPtr array = decode(npyFile("<i2", false, "(2, 3, 4)", data));
    const auto* v = kahost::dataOf<std::int16_t>(array.get());
    // In column-major memory the strides are 1, 2 and 2 * 3 = 6. Element (1, 2, 3) is therefore at
    // 1 + 4 + 18 = 23 and must hold 123.
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 4; ++k)
                ASSERT_EQ(v[i + 2 * j + 6 * k], 100 * i + 10 * j + k);

    // Complex data is both reordered and split. The file lists (0,0), (0,1), (1,0), (1,1) as 1-1i,
    // 2-2i, 3-3i, 4-4i, so the real array must be 1, 3, 2, 4 and the imaginary one -1, -3, -2, -4.
    const kahost::ArrayPtr complex =
        decode(npyFile("<c16", false, "(2, 2)", bytesOf<double>({1, -1, 2, -2, 3, -3, 4, -4})));
    EXPECT_EQ(kahost::dataOf<double>(complex.get())[1], 3);       // (1, 0)
    EXPECT_EQ(kahost::imagDataOf<double>(complex.get())[2], -2);  // (0, 1)
}

TEST(NpyShape, ZeroAndOneDimensional)
{
    // Host arrays have at least two dimensions here: a scalar becomes 1 x 1 and a vector of n
    // becomes an n x 1 column. A zero dimension is kept, with no data bytes expected after the
    // header.
    EXPECT_EQ(kahost::dimensionsOf(decode(npyFile("<f8", false, "()", bytesOf<double>({5}))).get()),
              (std::vector<std::size_t>{1, 1}));
    EXPECT_EQ(kahost::dimensionsOf(decode(npyFile("<f8", false, "(3,)", bytesOf<double>({1, 2, 3}))).get()),
              (std::vector<std::size_t>{3, 1}));
    EXPECT_EQ(kahost::dimensionsOf(decode(npyFile("|u1", true, "(0, 4)", "")).get()), (std::vector<std::size_t>{0, 4}));
}

TEST(NpyRoundTrip, EncodeThenDecodeKeepsEverything)
{
    for (const kahost::ClassInfo& info : kahost::allClasses()) {
        for (kaComplexity complexity : {kaREAL, kaCOMPLEX}) {
            // The other classes have no complex dtype to be written as, and encodeNpy throws for
            // them, as IntegerComplexHasNoDtype checks for uint8.
            if (complexity == kaCOMPLEX && info.id != kaDOUBLE_CLASS && info.id != kaSINGLE_CLASS)
                continue;
            kahost::ArrayPtr array = kahost::createArray(info.id, {3, 2, 2}, complexity);
            auto* real = static_cast<unsigned char*>(kaGetData(array.get()));
            // The 12 is the element count, 3 * 2 * 2. Bytes are filled without regard to the
            // class, since the comparison below is bytewise too and NaN patterns do no harm there.
            // Logical bytes are masked to 0 or 1.
            for (std::size_t b = 0; b < 12 * info.elementSize; ++b)
                real[b] = static_cast<unsigned char>(b * 7 + 1) & (info.id == kaLOGICAL_CLASS ? 1 : 0xff);
            if (complexity == kaCOMPLEX)
                std::memset(kaGetImagData(array.get()), 0x3c, 12 * info.elementSize);
            const std::string file = testing_support::encodeNpy(array.get(), "out.npy");
            // What is left after taking off the data, once or twice 12 elements, is the header. It
            // must be padded to a multiple of 64 bytes so that the data starts aligned.
            EXPECT_EQ((file.size() - 12 * info.elementSize * (complexity == kaCOMPLEX ? 2 : 1)) % 64, 0u);
            const kahost::ArrayPtr back = decode(file);
            // Characters are written as 16-bit unsigned numbers and nothing in the file marks them
            // as text, so this one class does not come back as itself. The dimensions and the
            // bytes still must.
            EXPECT_EQ(kaGetClassID(back.get()), info.id == kaCHAR_CLASS ? kaUINT16_CLASS : info.id) << info.name;
            EXPECT_EQ(kahost::dimensionsOf(back.get()), kahost::dimensionsOf(array.get()));
            EXPECT_EQ(std::memcmp(kaGetData(back.get()), real, 12 * info.elementSize), 0) << info.name;
            if (complexity == kaCOMPLEX) {
                EXPECT_EQ(std::memcmp(kaGetImagData(back.get()), kaGetImagData(array.get()), 12 * info.elementSize), 0);
            }
        }
    }
}

TEST(NpyRoundTrip, IntegerComplexHasNoDtype)
{
    const kahost::ArrayPtr array = kahost::createArray(kaUINT8_CLASS, {1, 1}, kaCOMPLEX);
    EXPECT_THROW(testing_support::encodeNpy(array.get(), "out.npy"), kahost::HostFailure);
}

// A whole file that the reader must refuse, held as a std::string because many of the files
// contain zero bytes. `name` becomes part of the test name, so it must be unique and made of
// letters and digits.
struct MalformedCase {
    const char* name;
    std::string file;
    const char* reason;  // part of the message
};

// Builds a version 1.0 file that declares `length` header bytes but carries just the 8 characters
// of "{'descr'". With 200 the length bytes are 0xc8 0x00, and the reader must notice that 192
// characters are absent.
std::string withHeaderLength(std::uint16_t length)
{
    // The zero minor version is appended on its own, because a zero inside the literal would end
    // the string there.
    std::string out = "\x93NUMPY\x01";
    out += '\0';
    out += char(length & 0xff);
    out += char(length >> 8);
    return out + "{'descr'";
}

// The same file with its header length field changed to `length`.
std::string withHeaderLength(std::string file, std::uint16_t length)
{
    // Bytes 0 to 5 are the magic and 6 and 7 the version, so in version 1 the length sits at 8 and
    // 9, low byte first. `file` is a copy, and the text after the field stays as it was.
    file[8] = char(length & 0xff);
    file[9] = char(length >> 8);
    return file;
}

// Files with zero bytes in a literal pass an explicit length, or they would be cut at the first
// zero. Sizes are chosen near the edge: shape (2, 2) of "<u2" needs 8 bytes and gets 7, (2,) of
// "|u1" needs 2 and gets 3. In shapeOverflows the first two dimensions alone multiply to 2^64,
// which would wrap to 0 if unchecked and look like an empty array.
const MalformedCase malformedCases[] = {
    {"empty", "", "not a .npy"},
    {"badMagic", std::string("\x93NUMPZ\x01\x00\x10\x00{}", 12), "not a .npy"},
    {"truncatedHeader", withHeaderLength(200), "truncated .npy header"},
    {"headerNotADict", npyFile("['descr', '<f8']", ""), "not a dictionary"},
    {"objectDtype", npyFile("|O", false, "(1,)", std::string(8, '\0')), "unsupported .npy dtype"},
    {"structuredDtype",
     npyFile("{'descr': [('a', '<f8')], 'fortran_order': False, 'shape': (1,), }", std::string(8, '\0')), "structured"},
    {"unknownDtype", npyFile("<f16", false, "(1,)", std::string(16, '\0')), "unsupported .npy dtype"},
    {"wideWithoutOrder", npyFile("|u2", false, "(1,)", std::string(2, '\0')), "unsupported .npy dtype"},
    {"shapeOverflows", npyFile("<f8", false, "(4294967296, 4294967296, 16)", ""), "overflows"},
    {"shapeExceedsData", npyFile("<f8", false, "(3, 3)", std::string(64, '\0')), "truncated .npy data"},
    {"truncatedData", npyFile("<u2", true, "(2, 2)", std::string(7, '\0')), "truncated .npy data"},
    {"trailingData", npyFile("|u1", true, "(2,)", std::string(3, '\0')), "after the .npy data"},
    {"negativeDimension", npyFile("<f8", false, "(-1, 2)", ""), "negative"},
    {"hugeDimension", npyFile("<f8", false, "(99999999999999999999999,)", ""), "too large"},
    {"missingShape", npyFile("{'descr': '<f8', 'fortran_order': False}", ""), "must give"},
    {"extraKey", npyFile("{'descr': '<f8', 'fortran_order': False, 'shape': (), 'x': 1}", std::string(8, '\0')),
     "unexpected header key"},
    {"expressionInShape", npyFile("<f8", false, "(__import__('os'),)", ""), "whole numbers"},
    {"unterminatedString", npyFile("{'descr: '<f8'", ""), "expected ':'"},
    {"badFortranOrder", npyFile("{'descr': '<f8', 'fortran_order': 1, 'shape': ()}", std::string(8, '\0')),
     "True or False"},
    {"versionFour", std::string("\x93NUMPY\x04\x00\x10\x00{}", 12), "unsupported .npy version"},
    {"headerTooLong", std::string("\x93NUMPY\x02\x00\x00\x00\x10\x00", 12) + std::string(40, ' '), "longer than"},
    // A declared header length that stops inside the dictionary is the
    // header's fault, whatever the text cut off there looks like.
    {"headerLengthEndsAtDtype", withHeaderLength(npyFile("<u2", false, "(2,)", "abcd"), 10),
     "declared length (10 bytes)"},
    {"headerLengthEndsInShape", withHeaderLength(npyFile("<u2", false, "(2,)", "abcd"), 52),
     "declared length (52 bytes)"},
};

class NpyMalformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(NpyMalformed, IsRefusedWithAReason)
{
    const MalformedCase& c = GetParam();
    try {
        decode(c.file);
        // FAIL() leaves the test at once. An exception of a type other than HostFailure is not
        // caught here, and the test framework reports it as a failure, so the type of the refusal
        // is checked as well.
        FAIL() << "accepted";
    } catch (const kahost::HostFailure& failure) {
        EXPECT_EQ(failure.subject(), "test.npy");
        // Looks for a part of the message, so its wording can grow around that part without
        // breaking the case.
        EXPECT_NE(std::string(failure.reason()).find(c.reason), std::string::npos) << failure.reason();
    }
}

INSTANTIATE_TEST_SUITE_P(Files, NpyMalformed, testing::ValuesIn(malformedCases),
                         [](const testing::TestParamInfo<MalformedCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(NpyHeader, IsReadFromTheHeaderAloneAndTheSizeCheckedApart)
{
    // The shape has 3 * 5 * 7 = 105 elements of 2 bytes, hence the 210 data bytes. The header is
    // cut off in front of them, so parsing must work with no data present, and dataOffset must
    // equal the length of what is left.
    const std::string file = npyFile("<u2", false, "(3, 5, 7)", std::string(210, '\0'));
    const std::string header = file.substr(0, file.size() - 210);
    const kahost::NpyLayout layout =
        kahost::parseNpyHeader(reinterpret_cast<const unsigned char*>(header.data()), header.size(), "test.npy");
    EXPECT_EQ(layout.dataOffset, header.size());
    EXPECT_EQ(layout.dataBytes, 210u);
    EXPECT_EQ(layout.id, kaUINT16_CLASS);
    EXPECT_FALSE(layout.fortranOrder);
    EXPECT_EQ(layout.shape, (std::vector<std::uint64_t>{3, 5, 7}));
    // The check takes the size of the whole file, header included, and accepts just the exact one:
    // one byte less and one byte more both throw. This lets a caller refuse a file before reading
    // its data.
    EXPECT_NO_THROW(kahost::checkNpyDataSize(layout, file.size(), "test.npy"));
    EXPECT_THROW(kahost::checkNpyDataSize(layout, file.size() - 1, "test.npy"), kahost::HostFailure);
    EXPECT_THROW(kahost::checkNpyDataSize(layout, file.size() + 1, "test.npy"), kahost::HostFailure);
}

// `size` is the bytes per element and must agree with `descr`; `dims` is the shape in the order
// the file states it, before a one-dimensional shape is widened to a column.
struct FileShapeCase {
    const char* name;
    const char* descr;
    std::size_t size;
    std::vector<std::size_t> dims;
};

// Shapes around the reader's tiles: whole rows per tile, rows wider than a
// tile, a last tile that is partly empty, more than two axes.
const FileShapeCase fileShapeCases[] = {
    {"u1_oneByMany", "|u1", 1, {1, 5000}},
    {"u2_manyByOne", "<u2", 2, {5000, 1}},
    {"u2_wholeRows", "<u2", 2, {130, 100}},
    {"u2_rowsWiderThanATile", "<u2", 2, {67, 3001}},
    {"u1_rowsWiderThanATile", "|u1", 1, {65, 9000}},
    {"f4_threeD", "<f4", 4, {5, 7, 300}},
    {"f8_channels", "<f8", 8, {33, 21, 3}},
    {"i2_fourD", "<i2", 2, {3, 1, 17, 5}},
    {"f8_oneD", "<f8", 8, {7001}},
    {"u2_empty", "<u2", 2, {0, 9}},
    {"u2_narrowAndTall", "<u2", 2, {70001, 2}},
};

class NpyFileShapes : public testing::TestWithParam<FileShapeCase> {};

TEST_P(NpyFileShapes, COrderFileReadsAsThePlainLoopPlacesIt)
{
    const FileShapeCase& c = GetParam();
    // A comma follows each dimension, the last one too, because a tuple of one needs it: {7001}
    // becomes "(7001, )".
    std::string shape = "(";
    for (std::size_t d : c.dims)
        shape += std::to_string(d) + ", ";
    shape += ")";
    const std::string data = testing_support::distinctElements(testing_support::elementCountOf(c.dims), c.size);
    TempFolder folder;
    const std::string path = folder.write("in.npy", npyFile(c.descr, false, shape, data));
    // Goes through a file on disk, unlike decode(), so it is the reader's own way of fetching and
    // placing tiles that is compared with the reference from columnMajorOf.
    const kahost::ArrayPtr array = kahost::readArrayFile(path);
    std::vector<std::size_t> dims = c.dims;
    // The reader returns a vector as a column, so the expected dimensions gain a 1. The reference
    // below still takes c.dims, since the extra axis moves no element.
    if (dims.size() == 1)
        dims.push_back(1);
    EXPECT_EQ(kahost::dimensionsOf(array.get()), dims);
    const std::string expected = testing_support::columnMajorOf(data, c.dims, c.size);
    EXPECT_EQ(std::string(static_cast<const char*>(kaGetData(array.get())), expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(Files, NpyFileShapes, testing::ValuesIn(fileShapeCases),
                         [](const testing::TestParamInfo<FileShapeCase>& info) {
                             return std::string(info.param.name);
                         });

// Complex and byte-swapped files are read a bounded piece at a time; across
// the pieces' edges the result is what decoding the whole file at once gives.
TEST(NpyFileReading, ElementByElementLayoutsReadInPiecesAsAWhole)
{
    // `count` must be the product of `shape`, for example 400 * 700 = 280000, as it sizes both the
    // file data and the comparison. `bytes` covers both halves of a complex element.
    struct Case {
        const char* descr;
        std::size_t bytes;
        bool fortran;
        const char* shape;
        std::size_t count;
    };
    for (const Case& c : {Case{"<c16", 16, false, "(400, 700)", 280000}, Case{">u2", 2, false, "(1100, 1000)", 1100000},
                          Case{">f8", 8, true, "(300, 1000)", 300000}}) {
        const std::string file =
            npyFile(c.descr, c.fortran, c.shape, testing_support::distinctElements(c.count, c.bytes));
        TempFolder folder;
        const kahost::ArrayPtr read = kahost::readArrayFile(folder.write("in.npy", file));
        const kahost::ArrayPtr whole = decode(file);
        // The byte count of one part in memory, not of the file's data: for "<c16" the real and
        // imaginary arrays are compared separately, each over this many bytes.
        const std::size_t part = kahost::elementSizeOf(whole.get()) * c.count;
        EXPECT_EQ(std::memcmp(kaGetData(read.get()), kaGetData(whole.get()), part), 0) << c.descr;
        if (kaIsComplex(whole.get())) {
            EXPECT_EQ(std::memcmp(kaGetImagData(read.get()), kaGetImagData(whole.get()), part), 0) << c.descr;
        }
    }
}

// Under an address-space limit the data is read on the calling thread
// alone; a limit no process reaches stands in for one here. The tiles and
// pieces read that way give what the threads give.
TEST(NpyFileReading, ReadsTheSameOnTheCallingThreadUnderALimit)
{
    TempFolder folder;
    // Three layouts of the same 300 x 5000 shape: C order, Fortran order, and C order with swapped
    // bytes. Each holds 3,000,000 data bytes.
    const std::vector<std::string> files = {
        folder.write("c.npy", npyFile("<u2", false, "(300, 5000)", testing_support::distinctElements(1500000, 2))),
        folder.write("f.npy", npyFile("<u2", true, "(300, 5000)", testing_support::distinctElements(1500000, 2))),
        folder.write("swapped.npy",
                     npyFile(">u2", false, "(300, 5000)", testing_support::distinctElements(1500000, 2)))};
    // These reads have to come before the limit is set, as they are the reference for the ones
    // made under it.
    std::vector<kahost::ArrayPtr> threaded;
    for (const std::string& file : files)
        threaded.push_back(kahost::readArrayFile(file));

    struct rlimit before;
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
    // With a limit already in force the reads above were not threaded either, and the comparison
    // would prove nothing.
    if (before.rlim_cur != RLIM_INFINITY)
        GTEST_SKIP() << "already under an address-space limit";
    struct rlimit limited = before;
    // The largest value that still counts as a limit. Only the soft limit changes, and the hard
    // one stays as it was, so an ordinary user can put the old value back below.
    limited.rlim_cur = RLIM_INFINITY - 1;
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &limited), 0);
    std::vector<kahost::ArrayPtr> alone;
    for (const std::string& file : files)
        alone.push_back(kahost::readArrayFile(file));
    // The limit holds for the whole test process, so it is lifted before the comparisons and
    // before other tests run.
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &before), 0);

    for (std::size_t k = 0; k < files.size(); ++k)
        EXPECT_EQ(std::memcmp(kaGetData(alone[k].get()), kaGetData(threaded[k].get()), 2 * 1500000), 0) << files[k];
}

// A file cut short after its size was taken, as by another program writing
// it: the pieces read on other threads find the end early, and the failure
// reaches the caller naming the file.
TEST(NpyFileReading, AFileThatShrinksWhileReadIsAFailureNamingIt)
{
    for (const bool fortran : {true, false}) {
        TempFolder folder;
        const std::string data(2 * 1500 * 1200, '\x11');
        const std::string path = folder.write("in.npy", npyFile("<u2", fortran, "(1500, 1200)", data));
        // Takes the size before the cut and hands that old size to the reader. The size check then
        // passes, and the lack of the last 4096 bytes comes to light during the reads, without
        // having to race a real writer.
        const std::uint64_t declaredSize = std::filesystem::file_size(path);
        std::filesystem::resize_file(path, declaredSize - 4096);
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        try {
            kahost::readNpyFile(fd, declaredSize, path);
            // ADD_FAILURE() records the failure and goes on, where FAIL() would return and leave
            // the descriptor open.
            ADD_FAILURE() << "accepted, fortran order " << fortran;
        } catch (const kahost::HostFailure& failure) {
            EXPECT_EQ(failure.subject(), path);
            EXPECT_NE(std::string(failure.reason()).find("became shorter"), std::string::npos) << failure.reason();
        }
        ::close(fd);
    }
}

struct HugeFileCase {
    const char* name;
    const char* descr;
    std::int64_t extraBytes;  // beyond the 4 GiB the shape declares
    const char* reason;
};

// Files of a 4 GiB apparent size that hold almost nothing (holes), each
// wrong in a way that is known before the data is needed.
const HugeFileCase hugeFileCases[] = {
    {"trailingBytes", "<u2", 1, "unexpected bytes after the .npy data"},
    {"tooFewBytes", "<u2", -1, "truncated .npy data"},
    {"unsupportedDtype", "<m2", 0, "unsupported .npy dtype"},
};

class NpyHugeFiles : public testing::TestWithParam<HugeFileCase> {};

TEST_P(NpyHugeFiles, AreRefusedWithMemoryBounded)
{
    const HugeFileCase& c = GetParam();
    TempFolder folder;
    // Writes the header alone; the data is added below as a hole, so the file takes almost no disk
    // space.
    const std::string path = folder.write("huge.npy", npyFile(c.descr, false, "(65536, 32768)", ""));
    // 65536 * 32768 is 2^31, one more than a 32-bit int holds, so the product is computed in 64
    // bits. Two bytes each make 4294967296 bytes, or 4 GiB.
    const std::int64_t declared = std::int64_t(65536) * 32768 * 2;
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(std::filesystem::file_size(path)) + declared + c.extraBytes), 0);
    ::close(fd);

    // Runs the real program as a child process, because peak memory is measured for a process and
    // the test's own would blur it.
    const testing_support::MeasuredRun run =
        testing_support::measuredKahost(folder, {"call", "tonelut", path, "invert"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind("kahost: " + path + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    // The allowance of 64 * 1024 kilobytes is 64 MiB, a 64th of the declared data. A run that
    // loaded the data, or touched a result array of that size, before refusing would go past it.
    EXPECT_LT(run.peakKilobytes, run.spawnerKilobytes + 64 * 1024) << "peak resident set of the refusing kahost";
}

INSTANTIATE_TEST_SUITE_P(Files, NpyHugeFiles, testing::ValuesIn(hugeFileCases),
                         [](const testing::TestParamInfo<HugeFileCase>& info) { return std::string(info.param.name); });

}  // namespace
