// Text from files in the host's messages: shown as it is where it is
// printable UTF-8, escaped where it would reach the terminal as control
// bytes or as bytes that are no text at all.

#include <gtest/gtest.h>

#include "formats/vips_text.h"

namespace {

TEST(PrintableText, EscapesWhatIsNotPrintableText)
{
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"corrupt PNG: CRC error", "corrupt PNG: CRC error"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7"},  // 2, 3, 4 bytes
        {"name\x1b]0;owned\x07", "name\\x1b]0;owned\\x07"},                                            // a terminal title
        {"tab\there\r\n\x7f", "tab\\x09here\\x0d\\x0a\\x7f"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"lone \x80 and \xff", "lone \\x80 and \\xff"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},                    // a sequence cut short
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},          // '/' in two bytes
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"past \xf4\x90\x80\x80", "past \\xf4\\x90\\x80\\x80"},  // above U+10FFFF
    };
    for (const auto& c : cases)
        EXPECT_EQ(kahost::printableText(c.text), c.shown) << c.shown;
}

}  // namespace
