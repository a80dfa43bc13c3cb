// Words and numbers in curve files (.txt, .csv, .cube, .spi1d, GIMP's) and
// curve arguments, read the one way for all of them.
#pragma once

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace kahost {

// strtod as it reads in the C locale, whatever locale the process has set:
// a program embedding the curves (Python's setlocale among them) may use a
// decimal comma, and "0.5" must still be one half.
inline double strtodInC(const char* text, char** end)
{
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
    return ::strtod_l(text, end, c);
}

// The finite decimal number that fills [first, last), or nothing. A leading
// '+' is taken as strtod takes it (not before another sign); an underflow
// is a number all the same, its tiny or zero value; an overflow, NaN or
// infinity is not finite.
inline std::optional<double> finiteNumberIn(const char* first, const char* last)
{
    if (last - first > 1 && first[0] == '+' && first[1] != '-' && first[1] != '+')
        ++first;
    double value = 0;
    std::from_chars_result parsed = std::from_chars(first, last, value);
    if (parsed.ec == std::errc::result_out_of_range && parsed.ptr == last) {
        const std::string copy(first, last);
        char* end = nullptr;
        value = strtodInC(copy.c_str(), &end);
        parsed = {end == copy.c_str() + copy.size() ? last : first, std::errc()};
    }
    if (first == last || parsed.ec != std::errc() || parsed.ptr != last || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// The words of a line, between spaces, tabs and carriage returns.
inline std::vector<std::string> wordsOf(const std::string& line)
{
    std::vector<std::string> words;
    std::size_t at = 0;
    while ((at = line.find_first_not_of(" \t\r", at)) != std::string::npos) {
        const std::size_t end = line.find_first_of(" \t\r", at);
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

inline std::optional<double> finiteNumberIn(const std::string& word)
{
    return finiteNumberIn(word.data(), word.data() + word.size());
}

// The shortest text that reads back as the same double, for messages: two
// numbers that differ never print alike (as 0.500000 and 0.500000 did).
inline std::string shortest(double value)
{
    char text[32];
    const std::to_chars_result written = std::to_chars(std::begin(text), std::end(text), value);
    return std::string(text, written.ptr);
}

}  // namespace kahost
