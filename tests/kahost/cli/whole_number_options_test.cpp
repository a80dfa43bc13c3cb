// Every whole number kahost reads from its command line, an option's or a
// curve's :N, is read one way and refused with one message naming it.

#include <string>

#include <gtest/gtest.h>

#include "support/npy_bytes.h"
#include "support/run_kahost.h"
#include "support/temp_folder.h"

namespace {

using testing_support::kahost;
using testing_support::KahostRun;
using testing_support::substitute;
using testing_support::TempFolder;

struct NumberPlace {
    const char* name;
    const char* arguments;  // N stands for the number, IMAGE for an image file
    const char* subject;    // as the message names it
};

const NumberPlace numberPlaces[] = {
    {"repeat", "call --repeat N tonelut IMAGE invert", "--repeat"},
    {"nargout", "call --nargout N tonelut IMAGE invert", "--nargout"},
    {"page", "call --page N tonelut IMAGE invert", "--page"},
    {"bits", "call --bits N tonelut IMAGE invert", "--bits"},
    {"quality", "call --quality N -o out.jpg tonelut IMAGE invert", "--quality"},
    {"jobs", "map -c invert -j N -d . IMAGE", "-j"},
    {"mapPage", "map -c invert --page N -d . IMAGE", "--page"},
    {"mapBits", "map -c invert --bits N -d . IMAGE", "--bits"},
    {"mapQuality", "map -c invert --quality N -d . IMAGE", "--quality"},
    {"length", "curve --length N invert", "--length"},
    {"curveLength", "curve gamma:2:N", "gamma:2:N"},
};

class WholeNumberRefused : public testing::TestWithParam<NumberPlace> {};

TEST_P(WholeNumberRefused, OneMessageNamingTheOption)
{
    TempFolder folder;
    folder.write("image.npy", testing_support::npyFile("|u1", true, "(2, 2)", std::string("\x00\x40\x80\xff", 4)));
    for (const std::string text : {" 2", "+0", "2 ", "0x10", "99999999999", "-", ""}) {
        const std::string arguments =
            substitute(substitute(GetParam().arguments, "IMAGE", "image.npy"), "N", "'" + text + "'");
        const KahostRun run = kahost(folder, arguments, "cd '" + folder.file("") + "' &&");
        EXPECT_EQ(run.status, 2) << arguments;
        EXPECT_EQ(run.err, "kahost: " + substitute(GetParam().subject, "N", text) + ": expected a whole number, not '" +
                               text + "'\n")
            << arguments;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WholeNumberRefused, testing::ValuesIn(numberPlaces),
                         [](const testing::TestParamInfo<NumberPlace>& info) { return std::string(info.param.name); });

}  // namespace
