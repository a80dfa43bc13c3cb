// Text from files as messages print it: control characters and bytes that
// are not UTF-8 escaped, everything else kept.

#include <gtest/gtest.h>

#include "failure_text.h"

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
        {"\xc0\xaf", "\\xc0\\xaf"},          // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
        {"\xe2\x82", "\\xe2\\x82"},          // cut short
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kahost::printableText(c.text), c.printed) << c.text;
        EXPECT_EQ(kahost::printableText(kahost::printableText(c.text)), c.printed) << "twice: " << c.text;
    }
}

}  // namespace
