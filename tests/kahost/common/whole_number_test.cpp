// Whole numbers as the command line and the curve files give them: digits
// and an optional '-', all of the text, within an int.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/host_failure.h"
#include "common/whole_number.h"

namespace {

TEST(WholeNumber, DigitsAndASignAloneWithinAnInt)
{
    const struct {
        const char* text;
        std::optional<int> value;
    } cases[] = {
        {"0", 0},
        {"-0", 0},
        {"0042", 42},
        {"-17", -17},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {" 2", std::nullopt},
        {"2 ", std::nullopt},
        {"+0", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"--1", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kahost::wholeNumberIn(c.text), c.value) << "'" << c.text << "'";
        if (c.value)
            continue;
        try {
            kahost::wholeNumber(c.text, "--opt");
            ADD_FAILURE() << "'" << c.text << "' was taken";
        } catch (const kahost::HostFailure& failure) {
            EXPECT_EQ(failure.subject(), "--opt");
            EXPECT_EQ(std::string(failure.reason()), "expected a whole number, not '" + std::string(c.text) + "'");
        }
    }
}

}  // namespace
