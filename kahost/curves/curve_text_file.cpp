// Text curve files, read strictly and in bounded memory: the file streams
// through a fixed block and each number is parsed as it ends, so that what
// is held is the curve and one number, never the file. The file is UTF-8
// text of ASCII numbers and separators; a byte-order mark, a NUL or any
// other non-ASCII byte is refused where it stands, so that UTF-16 or binary
// data is never read as a few numbers that happen to parse.
//
// A file of several lines with C > 1 numbers on each holds C curves, one a
// column; any other file with lines of unequal counts is refused, so that
// columns are never run together into one curve. Line 1 may be a header of
// names (it starts with a letter or a quote), whose count the columns must
// match. An empty field between commas is refused: dropping it would move
// every later value into the column before its own. Values outside [0, 1]
// are clamped into it and warned of.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/host_failure.h"
#include "common/printable_text.h"
#include "curves/curve_file.h"
#include "curves/curve_numbers.h"
#include "curves/curve_warnings.h"
#include "curves/curves.h"

namespace kahost {

namespace {

constexpr std::size_t blockSize = std::size_t(1) << 16;
// Longer than any number written to be read back, short enough that a file
// of digits alone is refused before it costs memory.
constexpr std::size_t longestNumber = 256;

// Where a byte stands in the file, counted from 1 as editors do; columns
// count bytes, which are characters since only ASCII gets past.
struct Position {
    std::uint64_t line = 1;
    std::uint64_t column = 1;
    std::uint64_t byte = 0;

    std::string text() const { return "line " + std::to_string(line) + ", column " + std::to_string(column); }
    std::string withByte() const { return text() + " (byte " + std::to_string(byte) + ")"; }
};

// The values read so far, in pieces that are never moved: growing costs no
// copy of what is held, and the curve is made piece by piece, each freed
// once copied, so that the most held at once is the curve and one piece.
class CurveValues {
public:
    std::size_t size() const { return size_; }

    void push_back(double value)
    {
        if (size_ % pieceLength == 0)
            pieces_.push_back(std::make_unique<double[]>(pieceLength));
        pieces_.back()[size_ % pieceLength] = value;
        ++size_;
    }

    // The values as `columns` curves, value k in column k % columns.
    std::vector<ArrayPtr> releaseColumns(std::size_t columns)
    {
        std::vector<ArrayPtr> curves;
        std::vector<double*> into;
        for (std::size_t c = 0; c < columns; ++c) {
            curves.push_back(createUninitArray(kaDOUBLE_CLASS, {size_ / columns, 1}));
            into.push_back(dataOf<double>(curves.back().get()));
        }
        for (std::size_t k = 0; k < pieces_.size(); ++k) {
            const std::size_t count = std::min(pieceLength, size_ - k * pieceLength);
            for (std::size_t j = 0; j < count; ++j) {
                const std::size_t at = k * pieceLength + j;
                into[at % columns][at / columns] = pieces_[k][j];
            }
            pieces_[k].reset();
        }
        pieces_.clear();
        size_ = 0;
        return curves;
    }

    ArrayPtr release()
    {
        ArrayPtr curve = createUninitArray(kaDOUBLE_CLASS, {size_, 1});
        double* values = dataOf<double>(curve.get());
        for (std::size_t k = 0; k < pieces_.size(); ++k) {
            const std::size_t count = std::min(pieceLength, size_ - k * pieceLength);
            std::memcpy(values + k * pieceLength, pieces_[k].get(), count * sizeof(double));
            pieces_[k].reset();
        }
        pieces_.clear();
        size_ = 0;
        return curve;
    }

private:
    static constexpr std::size_t pieceLength = std::size_t(1) << 16;
    std::vector<std::unique_ptr<double[]>> pieces_;
    std::size_t size_ = 0;
};

class TextCurveParser {
public:
    explicit TextCurveParser(const std::string& path) : path_(path) {}

    // The file's first bytes: refused when they are a byte-order mark.
    void checkStart(const unsigned char* bytes, std::size_t size) const
    {
        const auto startsWith = [&](std::initializer_list<unsigned char> mark) {
            return size >= mark.size() && std::equal(mark.begin(), mark.end(), bytes);
        };
        if (startsWith({0xef, 0xbb, 0xbf}))
            failAtByte("a UTF-8 byte-order mark: save the curve as UTF-8 text without one");
        if (startsWith({0xff, 0xfe}) || startsWith({0xfe, 0xff}))
            failAtByte("a UTF-16 byte-order mark: save the curve as UTF-8 text");
    }

    void feed(const unsigned char* bytes, std::size_t size)
    {
        for (std::size_t k = 0; k < size; ++k, ++at_.byte) {
            const unsigned char c = bytes[k];
            if (c == 0)
                failAtByte("a NUL byte: a curve file is UTF-8 text, not UTF-16 or binary data");
            if (c >= 0x80)
                failAtByte("a non-ASCII character: a curve file holds numbers separated by commas, spaces or newlines");
            if (inHeader_ && c != '\n') {
                headerByte(c);
                ++at_.column;
                continue;
            }
            if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                if (length_ > 0)
                    endNumber();
                if (inHeader_ && c != '\n') {  // the separator after the header's first name
                    headerByte(c);
                    ++at_.column;
                    continue;
                }
                if (c == ',') {
                    if (commaPending_)
                        fail(at_, "an empty field before this comma: every field holds a value");
                    if (lineValues_ == 0 && !leadingComma_)
                        leadingComma_ = true, leadingCommaAt_ = at_;
                    commaPending_ = true;
                }
                if (c == '\n') {
                    endLine();
                    ++at_.line;
                    at_.column = 1;
                } else {
                    ++at_.column;
                }
                continue;
            }
            if (length_ == 0) {
                start_ = at_;
                if (values_.size() == curveMaxLength)
                    fail(start_, "more values than a curve may have (" + std::to_string(curveMaxLength) + ")");
            }
            if (length_ == longestNumber)
                fail(start_, "value " + std::to_string(values_.size() + 1) + " is longer than " +
                                 std::to_string(longestNumber) + " characters");
            number_[length_++] = char(c);
            ++at_.column;
        }
    }

    std::vector<ArrayPtr> finish()
    {
        if (length_ > 0)
            endNumber();
        endLine();
        if (values_.size() == 0)
            throw HostFailure(path_, "no curve values in the file");
        clamp_.warnFor(path_);
        std::vector<ArrayPtr> curves;
        if (dataLines_ == 1 || columns_ == 1)
            curves.push_back(values_.release());
        else
            curves = values_.releaseColumns(columns_);
        return curves;
    }

private:
    [[noreturn]] void fail(const Position& where, const std::string& what) const
    {
        throw HostFailure(path_, where.text() + ": " + what);
    }
    // For a byte that is no text at all, whose offset finds it in a viewer.
    [[noreturn]] void failAtByte(const std::string& what) const
    {
        throw HostFailure(path_, at_.withByte() + ": " + what);
    }

    // A byte of the header line after its first name: names are counted
    // between commas outside quotes (one comma after the last name ending
    // the line, as after a line's last value), or between spaces where
    // there is no comma.
    void headerByte(unsigned char c)
    {
        const bool space = c == ' ' || c == '\t' || c == '\r';
        if (!space && c != ',')
            headerEndsInComma_ = false;
        if (c == '"') {
            if (!inHeaderName_ && !inQuote_)
                ++headerWords_, inHeaderName_ = true;
            inQuote_ = !inQuote_;
            return;
        }
        if (inQuote_)
            return;
        if (c == ',') {
            ++headerCommas_;
            headerEndsInComma_ = true;
            inHeaderName_ = false;
        } else if (space) {
            inHeaderName_ = false;
        } else if (!inHeaderName_) {
            ++headerWords_;
            inHeaderName_ = true;
        }
    }

    [[noreturn]] void failHeaderCount(std::uint64_t line, std::size_t values) const
    {
        throw HostFailure(path_, "line " + std::to_string(line) + ": " + std::to_string(values) +
                                     (values == 1 ? " value" : " values") + " where the header on line 1 names " +
                                     std::to_string(headerNames_) + (headerNames_ == 1 ? " column" : " columns"));
    }

    void endLine()
    {
        // One comma after a line's last value ends it, as some programs
        // write lists; a line of separators alone holds nothing.
        commaPending_ = false;
        leadingComma_ = false;
        if (inHeader_)
            headerNames_ = headerCommas_ > 0 ? headerCommas_ + (headerEndsInComma_ ? 0 : 1) : headerWords_;
        inHeader_ = false;
        if (lineValues_ == 0)
            return;
        ++dataLines_;
        if (columns_ == 0) {
            columns_ = lineValues_;
            firstDataLine_ = at_.line;
            // A header of one name may stand over one line of several values,
            // which is one curve; of several names, it counts the columns.
            if (headerNames_ > 1 && lineValues_ != headerNames_)
                failHeaderCount(at_.line, lineValues_);
        } else if (dataLines_ == 2 && headerNames_ == 1 && columns_ > 1 && lineValues_ == columns_) {
            failHeaderCount(firstDataLine_, columns_);
        } else if (lineValues_ != columns_) {
            throw HostFailure(path_, "line " + std::to_string(at_.line) + ": " + std::to_string(lineValues_) +
                                         (lineValues_ == 1 ? " value" : " values") + " where line " +
                                         std::to_string(firstDataLine_) + " has " + std::to_string(columns_) +
                                         ": a curve file holds one value a line, or a column per channel with as "
                                         "many values on every line");
        }
        lineValues_ = 0;
    }

    // Whether the number being read starts a header line of names: line 1,
    // its first field, beginning with a letter or a quote but not spelling
    // a number that is not finite (which is refused as such).
    bool startsHeader() const
    {
        if (start_.line != 1 || lineValues_ != 0 ||
            !(std::isalpha(static_cast<unsigned char>(number_[0])) || number_[0] == '"'))
            return false;
        std::string word(number_, length_);
        for (char& c : word)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return word != "nan" && word != "inf" && word != "infinity";
    }

    void endNumber()
    {
        if (startsHeader()) {
            inHeader_ = true;
            headerWords_ = 1;
            // A quote left open runs the first name on past this separator.
            inQuote_ = std::count(number_, number_ + length_, '"') % 2 == 1;
            inHeaderName_ = inQuote_;
            length_ = 0;
            return;
        }
        const std::optional<double> number = finiteNumberIn(number_, number_ + length_);
        if (!number)
            failNumber(" must be a finite number, not '" + printableText(std::string(number_, length_)) + "'");
        if (leadingComma_)
            fail(leadingCommaAt_, "an empty field before this comma: every field holds a value");
        values_.push_back(clamp_(*number));
        ++lineValues_;
        commaPending_ = false;
        length_ = 0;
    }

    [[noreturn]] void failNumber(const std::string& what) const
    {
        fail(start_, "value " + std::to_string(values_.size() + 1) + what);
    }

    const std::string& path_;
    Position at_;     // of the next byte
    Position start_;  // of the number being read
    char number_[longestNumber + 1] = {};
    std::size_t length_ = 0;
    CurveValues values_;
    bool inHeader_ = false;
    bool inQuote_ = false;       // of the header
    bool inHeaderName_ = false;  // of the header
    std::size_t headerCommas_ = 0, headerWords_ = 0;
    bool headerEndsInComma_ = false;
    std::size_t headerNames_ = 0;  // 0: no header
    bool commaPending_ = false;    // a comma not yet followed by a value
    bool leadingComma_ = false;    // the line's first field is empty
    Position leadingCommaAt_;
    ValueClamp clamp_;
    std::size_t lineValues_ = 0;  // on the line being read
    std::size_t columns_ = 0;     // values on the first line that has any
    std::uint64_t firstDataLine_ = 0;
    std::uint64_t dataLines_ = 0;
};

}  // namespace

std::vector<ArrayPtr> readTextCurveColumns(const std::string& path)
{
    CurveFile file(path);
    TextCurveParser parser(path);
    std::vector<unsigned char> block(blockSize);
    std::size_t size = file.read(block.data(), block.size());
    parser.checkStart(block.data(), size);
    while (size > 0) {
        parser.feed(block.data(), size);
        size = file.read(block.data(), block.size());
    }
    return parser.finish();
}

ArrayPtr readTextCurve(const std::string& path)
{
    std::vector<ArrayPtr> curves = readTextCurveColumns(path);
    if (curves.size() > 1)
        throw HostFailure(path, severalColumnsReason(curves.size()));
    return std::move(curves.front());
}

}  // namespace kahost
