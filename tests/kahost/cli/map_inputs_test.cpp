// kahost map on folders as a photographer hands them over: a folder stands
// for the images in it, sidecars and other files are skipped, and an output
// format that cannot hold an input is refused from the input's header (by
// call too).

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "io/array_files.h"
#include "kahost/array.h"
#include "support/run_kahost.h"
#include "support/temp_folder.h"

namespace {

using testing_support::kahost;
using testing_support::KahostRun;
using testing_support::quoted;
using testing_support::TempFolder;

void writeGray(const TempFolder& folder, const std::string& name, kaClassID id = kaUINT8_CLASS)
{
    std::filesystem::create_directories(std::filesystem::path(folder.file(name)).parent_path());
    const kahost::ArrayPtr image = kahost::createArray(id, {3, 4});
    kahost::writeArrayFile(image.get(), folder.file(name), {});
}

// The files under `path`, as paths relative to it, sorted.
std::vector<std::string> filesUnder(const std::string& path)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
        if (entry.is_regular_file())
            names.push_back(entry.path().lexically_relative(path).string());
    std::sort(names.begin(), names.end());
    return names;
}

// A shoot: images, their sidecars and a subfolder of more images.
void writeShoot(const TempFolder& folder)
{
    writeGray(folder, "shoot/b.png");
    writeGray(folder, "shoot/a.tif");
    writeGray(folder, "shoot/sub/c.png");
    folder.write("shoot/a.xmp", "<x:xmpmeta/>");
    folder.write("shoot/notes.txt", "keepers: a, b");
    folder.write("shoot/.DS_Store", "junk");
}

TEST(MapInputs, FolderStandsForItsImagesAndSkipsTheRest)
{
    TempFolder folder;
    writeShoot(folder);
    const KahostRun run =
        kahost(folder, "map -c invert -d " + quoted(folder.file("out")) + " " + quoted(folder.file("shoot")));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(filesUnder(folder.file("out")), (std::vector<std::string>{"a.tif", "b.png"}));
    EXPECT_NE(run.err.find("kahost: skipped 3 files that are not images: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("mapped 2 of 2 files, 0 failed"), std::string::npos) << run.err;
}

TEST(MapInputs, RecursiveFolderKeepsItsSubfolders)
{
    TempFolder folder;
    writeShoot(folder);
    const KahostRun run =
        kahost(folder, "map -r -c invert -d " + quoted(folder.file("out")) + " " + quoted(folder.file("shoot")));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(filesUnder(folder.file("out")), (std::vector<std::string>{"a.tif", "b.png", "sub/c.png"}));
}

TEST(MapInputs, SidecarsAmongNamedFilesAreSkipped)
{
    TempFolder folder;
    writeShoot(folder);
    const KahostRun run =
        kahost(folder, "map -c invert -d " + quoted(folder.file("out")) + " " + quoted(folder.file("shoot/a.tif")) +
                           " " + quoted(folder.file("shoot/a.xmp")) + " " + quoted(folder.file("shoot/b.png")));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("kahost: skipped 1 file that is not an image: " + folder.file("shoot/a.xmp")),
              std::string::npos)
        << run.err;
    EXPECT_EQ(filesUnder(folder.file("out")), (std::vector<std::string>{"a.tif", "b.png"}));

    const KahostRun none =
        kahost(folder, "map -c invert -d " + quoted(folder.file("none")) + " " + quoted(folder.file("shoot/a.xmp")));
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err.rfind("kahost: map: no image or array files among the inputs", 0), 0u) << none.err;
}

// A named pipe is never opened for reading: given as an INPUT it is
// refused as `kahost call` refuses it, and in a folder it is skipped by
// name. (A broken kahost blocks in open(); the alarm ends the run.)
TEST(MapInputs, NamedPipesAreRefusedOrSkippedNeverOpened)
{
    TempFolder folder;
    writeGray(folder, "shoot/a.png");
    ASSERT_EQ(::mkfifo(folder.file("shoot/live.png").c_str(), 0600), 0);
    const std::string pipe = folder.file("shoot/live.png");
    const KahostRun given =
        kahost(folder, "map -c invert -d " + quoted(folder.file("out")) + " " + quoted(pipe), "", 30);
    ASSERT_NE(given.status, -1) << "kahost did not end by itself";
    EXPECT_EQ(given.status, 2) << given.err;
    EXPECT_NE(given.err.find("kahost: " + pipe + ": not a regular file"), std::string::npos) << given.err;

    const KahostRun inFolder =
        kahost(folder, "map -c invert -d " + quoted(folder.file("out")) + " " + quoted(folder.file("shoot")), "", 30);
    ASSERT_NE(inFolder.status, -1) << "kahost did not end by itself";
    EXPECT_EQ(inFolder.status, 0) << inFolder.err;
    EXPECT_NE(inFolder.err.find("kahost: skipped 1 file that is not an image: " + pipe), std::string::npos)
        << inFolder.err;
    EXPECT_EQ(filesUnder(folder.file("out")), (std::vector<std::string>{"a.png"}));
}

// The output folder inside the INPUT folder: a second run maps the same
// files into the same places, not the first run's outputs into out/out.
TEST(MapInputs, RecursiveRunLeavesItsOwnOutputFolderOut)
{
    TempFolder folder;
    writeShoot(folder);
    const std::string command =
        "map -r -c invert -d " + quoted(folder.file("shoot/out")) + " " + quoted(folder.file("shoot"));
    for (int run = 1; run <= 2; ++run) {
        const KahostRun mapped = kahost(folder, command);
        EXPECT_EQ(mapped.status, 0) << "run " << run << ": " << mapped.err;
        EXPECT_NE(mapped.err.find("mapped 3 of 3 files, 0 failed"), std::string::npos)
            << "run " << run << ": " << mapped.err;
        EXPECT_EQ(filesUnder(folder.file("shoot/out")), (std::vector<std::string>{"a.tif", "b.png", "sub/c.png"}))
            << "run " << run;
    }
}

std::string little(std::uint32_t v, int bytes)
{
    std::string out;
    for (int k = 0; k < bytes; ++k)
        out += char(v >> (8 * k));
    return out;
}

// A 16-bit gray TIFF header whose pixel data lies past the end of the file.
std::string tiffWithoutPixels()
{
    const std::uint16_t tags[][3] = {{256, 4, 4},    {257, 4, 3}, {258, 3, 16}, {259, 3, 1}, {262, 3, 1},
                                     {273, 4, 4096}, {277, 3, 1}, {278, 4, 3},  {279, 4, 24}};
    std::string out = "II" + little(42, 2) + little(8, 4) + little(9, 2);
    for (const auto& t : tags)
        out += little(t[0], 2) + little(t[1], 2) + little(1, 4) + little(t[2], 4);
    return out + little(0, 4);
}

// Refused before a pixel is read, by map and call alike: reading this file
// would fail on its missing pixels, not on the output's format.
TEST(MapInputs, OutputThatCannotHoldTheInputIsRefusedFromItsHeader)
{
    TempFolder folder;
    const std::string scan = folder.write("scan.tif", tiffWithoutPixels());
    const std::string output = folder.file("out/scan.jpg");
    std::filesystem::create_directories(folder.file("out"));
    for (const std::string& command :
         {"map -c invert --format jpg -d " + quoted(folder.file("out")) + " " + quoted(scan),
          "call -o " + quoted(output) + " tonelut " + quoted(scan) + " invert"}) {
        const KahostRun run = kahost(folder, command);
        EXPECT_EQ(run.status, 2) << command;
        EXPECT_NE(
            run.err.find("kahost: " + output + ": cannot write JPEG: " + scan + " holds uint16 pixels of 1 channel"),
            std::string::npos)
            << command << "\n"
            << run.err;
        EXPECT_TRUE(filesUnder(folder.file("out")).empty()) << command;
    }
    const KahostRun asTiff = kahost(folder, "map -c invert -d " + quoted(folder.file("out")) + " " + quoted(scan));
    EXPECT_NE(asTiff.err.find("truncated TIFF"), std::string::npos) << asTiff.err;
}

}  // namespace
