// 1-D lookup-table files as curves: .cube (LUT_1D_SIZE, DOMAIN_MIN/MAX or
// LUT_1D_INPUT_RANGE, TITLE, # comments, three columns) and .spi1d
// (Version, From, Length, Components, then the values between braces).
// Read a line at a time, strictly: an unknown or repeated keyword, a
// malformed number or a row count other than the declared one is refused
// with its line; values outside [0, 1] are clamped into it and warned of.
// Both formats mean straight lines between their entries over the input
// range, so a table is handed on as its entries and ranges (LutTable) and
// sampled at the length the image needs.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/file_extension.h"
#include "common/host_failure.h"
#include "common/whole_number.h"
#include "curves/curve_file.h"
#include "curves/curve_numbers.h"
#include "curves/curve_warnings.h"
#include "curves/curves.h"

namespace kahost {

namespace {

// Longer than any line of a table written to be read; a longer one (say a
// binary file with no newline) is refused before it costs memory.
constexpr std::size_t longestLine = 4096;
// Elements of a curve sampled, without a length asked for, from a table
// over another domain: every level of a uint16 image reads its own.
constexpr std::size_t resampledLength = 65536;

class LineReader {
public:
    explicit LineReader(const std::string& path) : path_(path), file_(path), block_(std::size_t(1) << 16)
    {
        fill();
        if (end_ >= 3 && std::memcmp(block_.data(), "\xef\xbb\xbf", 3) == 0)
            fail("a UTF-8 byte-order mark: save the table as UTF-8 text without one");
    }

    // The next line without its end, or false at the end of the file.
    bool next(std::string& line)
    {
        line.clear();
        bool any = false;
        for (;; ++at_) {
            if (at_ == end_ && !fill())
                break;
            any = true;
            const char c = char(block_[at_]);
            if (c == '\n') {
                ++at_;
                break;
            }
            if (c == '\0')
                fail("line " + std::to_string(number_ + 1) + ": a NUL byte: a table file is text, not binary data");
            if (line.size() == longestLine)
                fail("line " + std::to_string(number_ + 1) + " is longer than " + std::to_string(longestLine) +
                     " characters");
            line += c;
        }
        if (!any)
            return false;
        ++number_;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return true;
    }

    // The number of the line last read, counted from 1.
    std::uint64_t lineNumber() const { return number_; }

    [[noreturn]] void fail(const std::string& what) const { throw HostFailure(path_, what); }
    [[noreturn]] void failHere(const std::string& what) const { fail("line " + std::to_string(number_) + ": " + what); }

private:
    // The next block of the file; false at its end.
    bool fill()
    {
        at_ = 0;
        end_ = file_.read(block_.data(), block_.size());
        return end_ > 0;
    }

    const std::string& path_;
    CurveFile file_;
    std::vector<unsigned char> block_;  // on the heap: callers may run on small stacks
    std::size_t at_ = 0, end_ = 0;
    std::uint64_t number_ = 0;
};

double numberIn(const std::string& word, const LineReader& reader)
{
    const std::optional<double> value = finiteNumberIn(word);
    if (!value)
        reader.failHere("not a finite number: '" + word + "'");
    return *value;
}

std::size_t sizeIn(const std::string& word, const LineReader& reader, std::size_t least)
{
    const std::optional<int> n = wholeNumberIn(word);
    if (!n)
        reader.failHere(notWholeNumberReason(word));
    const std::string reason = curveLengthReason(*n, least);
    if (!reason.empty())
        reader.failHere(reason);
    return std::size_t(*n);
}

// The shortest text that reads back as `value`.
std::string numberText(double value)
{
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// The keywords a file has given, each allowed once: a second one would
// silently win over the first.
class Keywords {
public:
    void take(const std::string& key, const LineReader& reader)
    {
        for (const auto& [seen, line] : seen_)
            if (seen == key)
                reader.failHere("a second " + key + " (the first is on line " + std::to_string(line) +
                                "): give each keyword once");
        seen_.emplace_back(key, reader.lineNumber());
    }

private:
    std::vector<std::pair<std::string, std::uint64_t>> seen_;
};

// The table's rows as columns, each with its domain.
class Table {
public:
    void setColumns(std::size_t columns) { table_.columns.assign(columns, {}); }
    std::size_t rows() const { return table_.columns.empty() ? 0 : table_.columns[0].entries.size(); }

    void setDomain(std::size_t column, double lo, double hi, std::uint64_t line)
    {
        table_.columns[column].lo = lo;
        table_.columns[column].hi = hi;
        domainLine_ = line;
    }

    void addRow(const std::vector<std::string>& words, const LineReader& reader)
    {
        if (words.size() != table_.columns.size())
            reader.failHere(std::to_string(words.size()) + " values where each row has " +
                            std::to_string(table_.columns.size()));
        for (std::size_t c = 0; c < table_.columns.size(); ++c)
            table_.columns[c].entries.push_back(clamp_(numberIn(words[c], reader)));
    }

    // The table once read whole: its domains checked, its clamped values
    // warned of.
    LutTable finish(const LineReader& reader, const std::string& path)
    {
        for (const LutTable::Column& column : table_.columns) {
            if (!(column.lo < column.hi))
                reader.fail("the domain's minimum must be below its maximum, not " + numberText(column.lo) + " to " +
                            numberText(column.hi));
            // Each input is placed by its share of the width: an infinite
            // one would place every input at the first entry.
            if (!std::isfinite(column.hi - column.lo))
                reader.fail("line " + std::to_string(domainLine_) + ": the domain from " + numberText(column.lo) +
                            " to " + numberText(column.hi) + " is wider than a double holds");
        }
        clamp_.warnFor(path);
        return std::move(table_);
    }

private:
    LutTable table_;
    ValueClamp clamp_;
    std::uint64_t domainLine_ = 0;
};

LutTable readCube(const std::string& path)
{
    LineReader reader(path);
    Table table;
    table.setColumns(3);
    Keywords keywords;
    std::size_t size = 0;
    // Each channel's minimum and maximum; a bound not given stays 0 or 1.
    double domains[3][2] = {{0, 1}, {0, 1}, {0, 1}};
    bool domainGiven = false;
    bool rangeGiven = false;
    std::string line;
    while (reader.next(line)) {
        const std::vector<std::string> words = wordsOf(line);
        if (words.empty() || words[0][0] == '#')
            continue;
        const std::string& key = words[0];
        if (std::isalpha(static_cast<unsigned char>(key[0])) || key[0] == '_') {
            if (table.rows() > 0)
                reader.failHere("'" + key + "' after the table's values: keywords come first");
            if (key == "LUT_3D_SIZE")
                reader.failHere("a 3-D LUT (LUT_3D_SIZE): only 1-D LUTs are mapped, a curve per channel");
            if (key != "TITLE" && key != "LUT_1D_SIZE" && key != "DOMAIN_MIN" && key != "DOMAIN_MAX" &&
                key != "LUT_1D_INPUT_RANGE")
                reader.failHere("unknown keyword '" + key + "'");
            keywords.take(key, reader);
            if (key == "LUT_1D_SIZE") {
                if (words.size() != 2)
                    reader.failHere("expected LUT_1D_SIZE N");
                size = sizeIn(words[1], reader, 2);
            } else if (key == "DOMAIN_MIN" || key == "DOMAIN_MAX") {
                if (words.size() != 4)
                    reader.failHere("expected " + key + " R G B");
                for (std::size_t c = 0; c < 3; ++c)
                    domains[c][key == "DOMAIN_MIN" ? 0 : 1] = numberIn(words[c + 1], reader);
                domainGiven = true;
            } else if (key == "LUT_1D_INPUT_RANGE") {
                if (words.size() != 3)
                    reader.failHere("expected LUT_1D_INPUT_RANGE MIN MAX");
                const double lo = numberIn(words[1], reader);
                const double hi = numberIn(words[2], reader);
                for (std::size_t c = 0; c < 3; ++c)
                    domains[c][0] = lo, domains[c][1] = hi;
                rangeGiven = true;
            }
            if (domainGiven && rangeGiven)
                reader.failHere("DOMAIN_MIN/MAX and LUT_1D_INPUT_RANGE both given: give one");
            if (domainGiven || rangeGiven)
                for (std::size_t c = 0; c < 3; ++c)
                    table.setDomain(c, domains[c][0], domains[c][1], reader.lineNumber());
            continue;
        }
        if (size == 0)
            reader.failHere("a row of values before LUT_1D_SIZE");
        if (table.rows() == size)
            reader.failHere("more rows than LUT_1D_SIZE " + std::to_string(size));
        table.addRow(words, reader);
    }
    if (size == 0)
        reader.fail("no LUT_1D_SIZE: not a 1-D LUT");
    if (table.rows() != size)
        reader.fail(std::to_string(table.rows()) + " rows where LUT_1D_SIZE is " + std::to_string(size));
    return table.finish(reader, path);
}

LutTable readSpi1d(const std::string& path)
{
    LineReader reader(path);
    Table table;
    Keywords keywords;
    std::size_t size = 0;
    std::size_t components = 1;
    double lo = 0, hi = 1;
    std::uint64_t fromLine = 0;
    bool inValues = false;
    bool ended = false;
    std::string line;
    while (reader.next(line)) {
        const std::vector<std::string> words = wordsOf(line);
        if (words.empty() || words[0][0] == '#')
            continue;
        if (ended)
            reader.failHere("text after the closing '}'");
        const std::string& key = words[0];
        if (inValues) {
            if (key == "}" && words.size() == 1) {
                ended = true;
                continue;
            }
            if (table.rows() == size)
                reader.failHere("more rows than Length " + std::to_string(size));
            table.addRow(words, reader);
            continue;
        }
        if (key == "{" && words.size() == 1) {
            if (size == 0)
                reader.failHere("'{' before Length");
            table.setColumns(components);
            for (std::size_t c = 0; c < components; ++c)
                table.setDomain(c, lo, hi, fromLine);
            inValues = true;
            continue;
        }
        if (key != "Version" && key != "From" && key != "Length" && key != "Components")
            reader.failHere("unknown keyword '" + key + "'");
        keywords.take(key, reader);
        if (key == "Version") {
            if (words.size() != 2 || words[1] != "1")
                reader.failHere("only Version 1 is read");
        } else if (key == "From") {
            if (words.size() != 3)
                reader.failHere("expected From MIN MAX");
            lo = numberIn(words[1], reader);
            hi = numberIn(words[2], reader);
            fromLine = reader.lineNumber();
        } else if (key == "Length") {
            if (words.size() != 2)
                reader.failHere("expected Length N");
            size = sizeIn(words[1], reader, 2);
        } else {
            if (words.size() != 2 || (words[1] != "1" && words[1] != "3"))
                reader.failHere("expected Components 1 or Components 3");
            components = words[1] == "1" ? 1 : 3;
        }
    }
    if (!ended)
        reader.fail(inValues ? "no closing '}' after the values" : "no values: expected Length N and '{' values '}'");
    if (table.rows() != size)
        reader.fail(std::to_string(table.rows()) + " rows where Length is " + std::to_string(size));
    return table.finish(reader, path);
}

// The column's value at t in [0, n - 1] entries: straight between the two
// entries around it, an entry itself where t falls on one.
double entryAt(const std::vector<double>& entries, double t)
{
    const std::size_t i = std::size_t(t);
    if (i >= entries.size() - 1)
        return entries.back();
    const double f = t - double(i);
    return f == 0 ? entries[i] : entries[i] + (entries[i + 1] - entries[i]) * f;
}

ArrayPtr curveOf(const LutTable::Column& column, std::size_t length)
{
    const double last = double(column.entries.size() - 1);
    const bool unit = column.lo == 0 && column.hi == 1;
    ArrayPtr curve = createUninitArray(kaDOUBLE_CLASS, {length, 1});
    double* out = dataOf<double>(curve.get());
    for (std::size_t k = 0; k < length; ++k) {
        // Over [0, 1] t is k (n - 1) / (length - 1), its product whole and
        // exact, so that a table of the curve's own length gives back its
        // entries bit for bit.
        const double t =
            unit ? double(k) * last / double(length - 1)
                 : std::clamp((double(k) / double(length - 1) - column.lo) / (column.hi - column.lo), 0.0, 1.0) * last;
        out[k] = entryAt(column.entries, t);
    }
    return curve;
}

bool sameColumn(const LutTable::Column& a, const LutTable::Column& b)
{
    return a.lo == b.lo && a.hi == b.hi && a.entries == b.entries;
}

}  // namespace

bool isLutCurveFile(const std::string& path)
{
    const std::string ext = extensionOf(path);
    return ext == "cube" || ext == "spi1d";
}

LutTable readLutTable(const std::string& path)
{
    return extensionOf(path) == "cube" ? readCube(path) : readSpi1d(path);
}

std::vector<ArrayPtr> lutTableCurves(const LutTable& table, std::size_t length)
{
    const std::vector<LutTable::Column>& columns = table.columns;
    if (length == 0) {
        // One length for every column, so that the curves can be written
        // out side by side.
        const std::size_t n = columns.front().entries.size();
        const bool unit = std::all_of(columns.begin(), columns.end(),
                                      [](const LutTable::Column& c) { return c.lo == 0 && c.hi == 1; });
        length = unit ? n : std::max(n, resampledLength);
    }
    std::size_t count = columns.size();
    // Three equal columns are one curve, which maps every channel alike.
    if (count == 3 && sameColumn(columns[1], columns[0]) && sameColumn(columns[2], columns[0]))
        count = 1;
    std::vector<ArrayPtr> curves;
    for (std::size_t c = 0; c < count; ++c)
        curves.push_back(curveOf(columns[c], length));
    return curves;
}

std::vector<ArrayPtr> readLutCurveColumns(const std::string& path, std::size_t length)
{
    return lutTableCurves(readLutTable(path), length);
}

}  // namespace kahost
