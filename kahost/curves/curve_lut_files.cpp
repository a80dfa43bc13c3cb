// 1-D lookup-table files as curves: .cube (LUT_1D_SIZE, DOMAIN_MIN/MAX or
// LUT_1D_INPUT_RANGE, TITLE, # comments, three columns) and .spi1d
// (Version, From, Length, Components, then the values between braces).
// Read a line at a time, strictly: an unknown keyword, a malformed number,
// a value outside [0, 1] or a row count other than the declared one is
// refused with its line. A table over a domain other than [0, 1] is
// resampled onto [0, 1] by straight lines between its entries.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "curves/curve_file.h"
#include "curves/curve_numbers.h"
#include "curves/curves.h"
#include "common/file_extension.h"
#include "common/host_failure.h"

namespace kahost {

namespace {

// Longer than any line of a table written to be read; a longer one (say a
// binary file with no newline) is refused before it costs memory.
constexpr std::size_t longestLine = 4096;
// Elements of a curve resampled from a table over another domain: every
// level of a uint16 image reads its own.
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
    if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos || word.size() > 12)
        reader.failHere("the size must be a whole number, not '" + word + "'");
    const std::size_t n = std::stoull(word);
    if (n < least || n > curveMaxLength)
        reader.failHere("the size must be from " + std::to_string(least) + " to " + std::to_string(curveMaxLength) +
                        ", not " + word);
    return n;
}

struct Domain {
    double lo = 0;
    double hi = 1;
};

// The table's rows as columns, each the curve over its domain.
class Table {
public:
    void setColumns(std::size_t columns) { columns_.assign(columns, {}); }
    std::size_t rows() const { return columns_.empty() ? 0 : columns_[0].size(); }

    void addRow(const std::vector<std::string>& words, const LineReader& reader)
    {
        if (words.size() != columns_.size())
            reader.failHere(std::to_string(words.size()) + " values where each row has " +
                            std::to_string(columns_.size()));
        for (std::size_t c = 0; c < columns_.size(); ++c) {
            const double value = numberIn(words[c], reader);
            if (value < 0 || value > 1)
                reader.failHere("value " + words[c] + " is outside [0, 1]");
            columns_[c].push_back(value);
        }
    }

    // The curves over [0, 1]; three equal columns give one curve, which
    // maps every channel alike.
    std::vector<ArrayPtr> curves(const std::vector<Domain>& domains) const
    {
        std::size_t count = columns_.size();
        if (count == 3 && columns_[1] == columns_[0] && columns_[2] == columns_[0] && domains[1].lo == domains[0].lo &&
            domains[1].hi == domains[0].hi && domains[2].lo == domains[0].lo && domains[2].hi == domains[0].hi)
            count = 1;
        std::vector<ArrayPtr> made;
        for (std::size_t c = 0; c < count; ++c)
            made.push_back(curveOver(columns_[c], domains[c]));
        return made;
    }

private:
    static ArrayPtr curveOver(const std::vector<double>& values, const Domain& domain)
    {
        const std::size_t n = values.size();
        if (domain.lo == 0 && domain.hi == 1) {
            ArrayPtr curve = createUninitArray(kaDOUBLE_CLASS, {n, 1});
            std::copy(values.begin(), values.end(), dataOf<double>(curve.get()));
            return curve;
        }
        const std::size_t length = std::max(n, resampledLength);
        ArrayPtr curve = createUninitArray(kaDOUBLE_CLASS, {length, 1});
        double* out = dataOf<double>(curve.get());
        for (std::size_t k = 0; k < length; ++k) {
            const double x = double(k) / double(length - 1);
            const double t = std::clamp((x - domain.lo) / (domain.hi - domain.lo), 0.0, 1.0) * double(n - 1);
            const std::size_t i = std::min(std::size_t(t), n - 2);
            const double f = t - double(i);
            out[k] = std::clamp(values[i] + (values[i + 1] - values[i]) * f, 0.0, 1.0);
        }
        return curve;
    }

    std::vector<std::vector<double>> columns_;
};

void checkDomains(const std::vector<Domain>& domains, const LineReader& reader)
{
    for (const Domain& domain : domains)
        if (!(domain.lo < domain.hi))
            reader.fail("the domain's minimum must be below its maximum, not " + shortest(domain.lo) + " to " +
                        shortest(domain.hi));
}

std::vector<ArrayPtr> readCube(const std::string& path)
{
    LineReader reader(path);
    Table table;
    table.setColumns(3);
    std::size_t size = 0;
    std::vector<Domain> domains(3);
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
            if (key == "TITLE")
                continue;
            if (key == "LUT_3D_SIZE")
                reader.failHere("a 3-D LUT (LUT_3D_SIZE): only 1-D LUTs are mapped, a curve per channel");
            if (key == "LUT_1D_SIZE") {
                if (words.size() != 2)
                    reader.failHere("expected LUT_1D_SIZE N");
                size = sizeIn(words[1], reader, 2);
            } else if (key == "DOMAIN_MIN" || key == "DOMAIN_MAX") {
                if (words.size() != 4)
                    reader.failHere("expected " + key + " R G B");
                for (std::size_t c = 0; c < 3; ++c)
                    (key == "DOMAIN_MIN" ? domains[c].lo : domains[c].hi) = numberIn(words[c + 1], reader);
                domainGiven = true;
            } else if (key == "LUT_1D_INPUT_RANGE") {
                if (words.size() != 3)
                    reader.failHere("expected LUT_1D_INPUT_RANGE MIN MAX");
                for (Domain& domain : domains)
                    domain = {numberIn(words[1], reader), numberIn(words[2], reader)};
                rangeGiven = true;
            } else {
                reader.failHere("unknown keyword '" + key + "'");
            }
            if (domainGiven && rangeGiven)
                reader.failHere("DOMAIN_MIN/MAX and LUT_1D_INPUT_RANGE both given: give one");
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
    checkDomains(domains, reader);
    return table.curves(domains);
}

std::vector<ArrayPtr> readSpi1d(const std::string& path)
{
    LineReader reader(path);
    Table table;
    std::size_t size = 0;
    std::size_t components = 1;
    Domain domain;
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
        } else if (key == "{" && words.size() == 1) {
            if (size == 0)
                reader.failHere("'{' before Length");
            table.setColumns(components);
            inValues = true;
        } else if (key == "Version") {
            if (words.size() != 2 || words[1] != "1")
                reader.failHere("only Version 1 is read");
        } else if (key == "From") {
            if (words.size() != 3)
                reader.failHere("expected From MIN MAX");
            domain = {numberIn(words[1], reader), numberIn(words[2], reader)};
        } else if (key == "Length") {
            if (words.size() != 2)
                reader.failHere("expected Length N");
            size = sizeIn(words[1], reader, 2);
        } else if (key == "Components") {
            if (words.size() != 2 || (words[1] != "1" && words[1] != "3"))
                reader.failHere("expected Components 1 or Components 3");
            components = words[1] == "1" ? 1 : 3;
        } else {
            reader.failHere("unknown keyword '" + key + "'");
        }
    }
    if (!ended)
        reader.fail(inValues ? "no closing '}' after the values" : "no values: expected Length N and '{' values '}'");
    if (table.rows() != size)
        reader.fail(std::to_string(table.rows()) + " rows where Length is " + std::to_string(size));
    const std::vector<Domain> domains(components, domain);
    checkDomains(domains, reader);
    return table.curves(domains);
}

}  // namespace

bool isLutCurveFile(const std::string& path)
{
    const std::string ext = extensionOf(path);
    return ext == "cube" || ext == "spi1d";
}

std::vector<ArrayPtr> readLutCurveColumns(const std::string& path)
{
    return extensionOf(path) == "cube" ? readCube(path) : readSpi1d(path);
}

}  // namespace kahost
