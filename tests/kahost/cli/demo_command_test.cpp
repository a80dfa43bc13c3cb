// kahost demo: all of its pictures or none.

#include <filesystem>

#include <gtest/gtest.h>

#include "support/run_kahost.h"
#include "support/temp_folder.h"
#include "support/temporary_files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::kahost;
using testing_support::KahostRun;
using testing_support::quoted;
using testing_support::TempFolder;
using testing_support::temporariesIn;

TEST(Demo, AFailedPictureLeavesNoneBehind)
{
    TempFolder folder;
    const std::string demo = folder.file("demo");
    fs::create_directories(demo + "/figure.png");  // the last picture cannot be written
    const KahostRun run = kahost(folder, "demo " + quoted(demo));
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("kahost: " + demo + "/figure.png: "), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(demo + "/input.png"));
    EXPECT_FALSE(fs::exists(demo + "/output.png"));
    EXPECT_TRUE(temporariesIn(demo).empty());
}

}  // namespace
