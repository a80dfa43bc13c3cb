// Text from files as messages print it: control characters and bytes that
// are not UTF-8 escaped, everything else kept.

#include <gtest/gtest.h>

#include "common/printable_text.h"

namespace {

TEST(PrintableText, EscapesWhatATerminalWouldObey)
{
    const struct {
        const char* text;
        const char* printed;
    } cases[] = {
        {"plain name.tif", "plain name.tif"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7"},  // UTF-8 kept
        {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
        {"line\nbreak\ttab\x7f", "line\\x0abreak\\x09tab\\x7f"},
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xc0\xaf", "\\xc0\\xaf"},           // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
        {"\xe2\x82", "\\xe2\\x82"},           // cut short
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kahost::printableText(c.text), c.printed) << c.text;
        EXPECT_EQ(kahost::printableText(kahost::printableText(c.text)), c.printed) << "twice: " << c.text;
    }
}

// What libraries say of a file, as the codecs pass it on.
TEST(PrintableText, EscapesWhatIsNotPrintableText)
{
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"corrupt PNG: CRC error", "corrupt PNG: CRC error"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7"},  // 2, 3, 4 bytes
        {"name\x1b]0;owned\x07", "name\\x1b]0;owned\\x07"},                                          // a terminal title
        {"tab\there\r\n\x7f", "tab\\x09here\\x0d\\x0a\\x7f"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"lone \x80 and \xff", "lone \\x80 and \\xff"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},            // a sequence cut short
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},  // '/' in two bytes
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"past \xf4\x90\x80\x80", "past \\xf4\\x90\\x80\\x80"},  // above U+10FFFF
    };
    for (const auto& c : cases)
        EXPECT_EQ(kahost::printableText(c.text), c.shown) << c.shown;
}

}  // namespace
