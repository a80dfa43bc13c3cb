// The output file keeps its identity: links are written through, modes
// kept, what is not a plain writable file refused, and an interrupted
// write leaves the old output and no temporary file behind.

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/npy_bytes.h"
#include "support/run_kahost.h"
#include "support/spawn_kahost.h"
#include "support/temp_folder.h"
#include "support/temporary_files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::kahost;
using testing_support::KahostRun;
using testing_support::quoted;
using testing_support::readWhole;
using testing_support::TempFolder;
using testing_support::temporariesIn;

// The bytes a .npy file begins with. The tests look for them at the start of the output to tell a
// new result from the "earlier result" text that was there before.
const std::string npyMagic = "\x93NUMPY";

// The length 4 is given because the first pixel is a zero byte, which would otherwise end the
// string at once.
std::string smallImage(const TempFolder& folder)
{
    return folder.write("image.npy",
                        testing_support::npyFile("|u1", true, "(2, 2)", std::string("\x00\x40\x80\xff", 4)));
}

// Writes image.npy into the folder and runs the program to its end, so a test calling this must
// not use that name for its output. Both paths are quoted, as they are pasted into one command
// line.
KahostRun invertInto(const TempFolder& folder, const std::string& output)
{
    return kahost(folder, "call -o " + quoted(output) + " tonelut " + quoted(smallImage(folder)) + " invert");
}

TEST(OutputFile, WritesThroughSymbolicLinks)
{
    // `links` pairs each link with the text it holds. That text is resolved from the link's own
    // folder, so in "chain" out.npy leads to middle.npy and on to sub/real.npy.
    struct LinkCase {
        const char* name;
        std::vector<std::pair<const char*, const char*>> links;  // link, what it names
        const char* written;                                     // the file that gets the data
    };
    const LinkCase cases[] = {
        {"relative", {{"out.npy", "real.npy"}}, "real.npy"},
        {"chain", {{"out.npy", "middle.npy"}, {"middle.npy", "sub/real.npy"}}, "sub/real.npy"},
        {"dangling", {{"out.npy", "new.npy"}}, "new.npy"},
    };
    for (const LinkCase& c : cases) {
        TempFolder folder;
        // Made for each case, also those that do not use it, so that the folder can be searched
        // for temporaries at the end.
        fs::create_directory(folder.file("sub"));
        // The dangling case starts with no file at the end of the link, and the run has to create
        // it there. The others must replace the earlier text.
        if (std::string(c.name) != "dangling")
            folder.write(c.written, "earlier result");
        for (const auto& [link, to] : c.links)
            fs::create_symlink(to, folder.file(link));
        const KahostRun run = invertInto(folder, folder.file("out.npy"));
        EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
        // Renaming a finished temporary over out.npy itself would turn the link into a plain file;
        // the data has to land at the end of the chain instead.
        for (const auto& link : c.links)
            EXPECT_TRUE(fs::is_symlink(folder.file(link.first))) << c.name;
        EXPECT_EQ(readWhole(folder.file(c.written)).rfind(npyMagic, 0), 0u) << c.name;
        // Both folders are searched, since a temporary may be made beside the link or beside the
        // file it leads to.
        EXPECT_TRUE(temporariesIn(folder.file("")).empty()) << c.name;
        EXPECT_TRUE(temporariesIn(folder.file("sub")).empty()) << c.name;
    }
}

TEST(OutputFile, KeepsTheModeOfAnExistingFile)
{
    for (const fs::perms mode : {fs::perms(0600), fs::perms(0640), fs::perms(0755), fs::perms(0444)}) {
        if (mode == fs::perms(0444) && ::geteuid() != 0)
            continue;  // only a user who may write it anyway gets it replaced
        TempFolder folder;
        const std::string output = folder.write("out.npy", "earlier result");
        // Sets the mode explicitly, so the umask of whoever runs the tests has no say in what is
        // compared later.
        fs::permissions(output, mode);
        const KahostRun run = invertInto(folder, output);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(readWhole(output).rfind(npyMagic, 0), 0u);
        EXPECT_EQ(fs::status(output).permissions(), mode);
    }
}

TEST(OutputFile, KeepsTheOwnerOfAnExistingFile)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root may give a file to another owner";
    TempFolder folder;
    const std::string output = folder.write("out.npy", "earlier result");
    ASSERT_EQ(::chown(output.c_str(), 65534, 65534), 0);
    // Comes after chown, because a change of owner can clear the set-group-ID bit that is part of
    // this mode.
    fs::permissions(output, fs::perms(02640));
    const KahostRun run = invertInto(folder, output);
    EXPECT_EQ(run.status, 0) << run.err;
    struct stat info;
    ASSERT_EQ(::stat(output.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
    // The mask drops the file type and keeps the set-ID and sticky bits beside the nine permission
    // bits, so a lost set-group-ID bit (0640 in place of 02640) fails here.
    EXPECT_EQ(info.st_mode & 07777, 02640u);
}

// `make` builds the target inside a fresh folder and returns the path to pass as output. It runs
// within the test, so nothing is created while the table is set up.
struct RefusedTarget {
    const char* name;
    std::function<std::string(const TempFolder&)> make;  // returns the output path
    const char* reason;
};

const RefusedTarget refusedTargets[] = {
    {"fifo",
     [](const TempFolder& f) {
         ::mkfifo(f.file("out.npy").c_str(), 0644);
         // Nobody reads from this fifo, so a plain blocking open for writing would hang. The
         // program has to look at the kind of file first.
         return f.file("out.npy");
     },
     "not a regular file"},
    {"device",
     [](const TempFolder& f) {
         // Going through a link gives a device without the right to create one, and shows that the
         // refusal judges what the link leads to.
         fs::create_symlink("/dev/null", f.file("out.npy"));
         return f.file("out.npy");
     },
     "not a regular file"},
    {"directory",
     [](const TempFolder& f) {
         fs::create_directory(f.file("out.npy"));
         return f.file("out.npy");
     },
     "is a directory"},
    {"linkLoop",
     [](const TempFolder& f) {
         // Each link names the other, so following them has no end and the program must report
         // that instead of a file.
         fs::create_symlink("b.npy", f.file("out.npy"));
         fs::create_symlink("out.npy", f.file("b.npy"));
         return f.file("out.npy");
     },
     "symbolic links"},
};

class RefusedTargets : public testing::TestWithParam<RefusedTarget> {};

TEST_P(RefusedTargets, ExitTwoAndNothingReplaced)
{
    TempFolder folder;
    const std::string output = GetParam().make(folder);
    struct stat before;
    // lstat looks at the name itself and not at its target. For the link loop stat would fail, and
    // for the device it would describe /dev/null.
    ASSERT_EQ(::lstat(output.c_str(), &before), 0);
    const KahostRun run = invertInto(folder, output);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind("kahost: " + output + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(GetParam().reason), std::string::npos) << run.err;
    struct stat after;
    ASSERT_EQ(::lstat(output.c_str(), &after), 0);
    // st_mode includes the file type, and a file renamed over this name would bring its own inode,
    // so the two together show that the name still stands for the same thing.
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(temporariesIn(folder.file("")).empty());
}

INSTANTIATE_TEST_SUITE_P(Targets, RefusedTargets, testing::ValuesIn(refusedTargets),
                         [](const testing::TestParamInfo<RefusedTarget>& info) {
                             return std::string(info.param.name);
                         });

// Whether every user may run the program at `path`: it and each folder
// above it open to others. A checkout under a private folder (mktemp -d
// makes them 0700) is not.
bool othersCanRun(const fs::path& path)
{
    struct stat info;
    // The execute bit for others means running for a file and passing through for a folder. A stat
    // that fails counts as no.
    if (::stat(path.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0)
        return false;
    // The path is made absolute so that the walk reaches the root. For /a/b/kahost it checks /a/b,
    // /a and /.
    for (fs::path folder = fs::absolute(path).parent_path();; folder = folder.parent_path()) {
        if (::stat(folder.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0)
            return false;
        // The root is its own parent, so without this return the loop would not end. It is tested
        // after the root's own permissions have been checked.
        if (folder == folder.root_path())
            return true;
    }
}

TEST(OutputFile, RefusesAReadOnlyFileOfAnUnprivilegedUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    // The child starts the program after becoming the other user. Where that user cannot reach it,
    // the run would fail for a reason that has nothing to do with the output file.
    if (!othersCanRun(KAHOST_BINARY))
        GTEST_SKIP() << KAHOST_BINARY << " lies in a folder other users cannot enter";
    const uid_t nobody = 65534;
    TempFolder folder;
    // Anybody may create and rename files in the folder, so the mode 0444 of the output is the one
    // thing that stands in the way. A program that just renamed a new file over it would succeed,
    // and the test would catch that.
    fs::permissions(folder.file(""), fs::perms::all);
    const std::string input = smallImage(folder);
    const std::string output = folder.write("out.npy", "earlier result");
    // The user owns the file but may not write it, so the refusal must come from the mode and not
    // from the ownership.
    ASSERT_EQ(::chown(output.c_str(), nobody, nobody), 0);
    fs::permissions(output, fs::perms(0444));
    testing_support::ChildLimits asNobody;
    asNobody.user = nobody;
    asNobody.group = nobody;
    const int status = testing_support::waitForChild(
        testing_support::spawnKahost(folder, {"call", "-o", output, "tonelut", input, "invert"}, asNobody));
    // The exit code has a meaning only for a child that exited by itself, hence the assertion
    // before it is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << readWhole(folder.file("stderr.txt"));
    EXPECT_NE(readWhole(folder.file("stderr.txt")).find("kahost: " + output + ": the file is read-only"),
              std::string::npos);
    EXPECT_EQ(readWhole(output), "earlier result");
    EXPECT_TRUE(temporariesIn(folder.file("")).empty());
}

TEST(OutputFile, NamesUpToTheLongestAFolderHolds)
{
    TempFolder folder;
    // 255 bytes is the usual limit for one name. A temporary named by adding to the output's name
    // would go over it: with 244, twelve more characters make 256.
    for (const std::size_t length : {244, 250, 255}) {
        const std::string output = folder.file(std::string(length - 4, 'n') + ".npy");
        const KahostRun run = invertInto(folder, output);
        EXPECT_EQ(run.status, 0) << length << ": " << run.err;
        EXPECT_EQ(readWhole(output).rfind(npyMagic, 0), 0u) << length;
        EXPECT_TRUE(temporariesIn(folder.file("")).empty()) << length;
    }
}

// A uint16 image whose PNG takes long enough to encode that the write can
// be caught half-way.
std::string largeImage(const TempFolder& folder)
{
    const std::size_t side = 3000;
    std::string data(side * side * 2, '\0');
    // Multiplying and shifting the index scatters the byte values, which begin 0x00, 0xbb, 0x77,
    // so the encoder finds little to shorten and has real work to do on the 18,000,000 bytes.
    for (std::size_t k = 0; k < data.size(); ++k)
        data[k] = char((k * 2654435761u) >> 13);
    return folder.write("large.npy", testing_support::npyFile("<u2", true, "(3000, 3000)", data));
}

class InterruptedWrite : public testing::TestWithParam<int> {};

TEST_P(InterruptedWrite, RemovesTheTemporaryAndDiesOfTheSignal)
{
    const int signal = GetParam();
    TempFolder folder;
    const std::string input = largeImage(folder);
    const std::string output = folder.write("out.png", "earlier result");
    const pid_t child = testing_support::spawnKahost(folder, {"call", "-o", output, "tonelut", input, "gamma:0.5"});
    bool seen = false;
    // Looks for the temporary up to 100000 times with 200 microseconds between, so for at least 20
    // seconds. Its appearance is the sign that writing has begun; a signal sent earlier would find
    // nothing to clean up.
    for (int k = 0; k < 100000 && !seen; ++k) {
        seen = !temporariesIn(folder.file("")).empty();
        if (!seen)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(seen) << "no temporary file appeared";
    ::kill(child, signal);
    const int status = testing_support::waitForChild(child);
    // The child must die of the signal itself. If it caught the signal, cleaned up and called
    // exit, or finished first, this fails, and a shell or script that started it could not tell
    // that it was interrupted.
    ASSERT_TRUE(WIFSIGNALED(status)) << "ended before the signal arrived";
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_TRUE(temporariesIn(folder.file("")).empty());
    EXPECT_EQ(readWhole(output), "earlier result");
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedWrite, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) { return "signal" + std::to_string(info.param); });

}  // namespace

TEST(OutputFile, SecondSignalRemovesTheTemporariesOfEveryJob)
{
    // More files written at once than the first table of removal slots holds.
    const int jobs = 40;
    TempFolder folder;
    // Slow enough to write that every job is still writing when the last
    // one starts, on a machine loaded by other tests: WebP's encoder runs on
    // one thread a file, where PNG's deflate now takes every core and a
    // 2000 x 2000 PNG was sometimes done before the last job began.
    const std::size_t side = 2000;
    std::string data(side * side * 3, '\0');
    for (std::size_t k = 0; k < data.size(); ++k)
        data[k] = char((k * 2654435761u) >> 13);
    folder.write("large.npy", testing_support::npyFile("|u1", false, "(2000, 2000, 3)", data));
    std::vector<std::string> arguments = {"map", "-j", std::to_string(jobs), "-c", "invert", "--format",
                                          "webp", "-d", folder.file("out")};
    for (int k = 0; k < jobs; ++k) {
        // Forty names for one file give forty jobs with separate outputs, while the 12,000,000
        // bytes of pixels lie on disk once.
        fs::create_symlink("large.npy", folder.file(std::to_string(k) + ".npy"));
        arguments.push_back(folder.file(std::to_string(k) + ".npy"));
    }
    const pid_t child = testing_support::spawnKahost(folder, arguments);
    int status = 0;
    bool ended = false;
    // Asks without blocking whether the child has ended, and keeps its status if so. `ended` is
    // tested first because a child can be waited for just once, so a later call must not reach
    // waitpid again.
    const auto endedNow = [&] { return ended = ended || ::waitpid(child, &status, WNOHANG) == child; };
    std::size_t most = 0;
    // Stops as soon as more than 32 temporaries are seen at once, the child ends, or the tries run
    // out. `most` keeps the highest count, as single looks can catch fewer.
    for (int k = 0; k < 100000 && most <= 32 && !endedNow(); ++k) {
        // The output folder does not exist when the child starts, so the first looks may find
        // nothing to search.
        if (fs::is_directory(folder.file("out")))
            most = std::max(most, temporariesIn(folder.file("out")).size());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The first signal asks to stop; the next one ends the process. Sent
    // until it ends, since two sent at once may arrive as one.
    for (int k = 0; k < 1000 && !endedNow(); ++k) {
        ::kill(child, SIGINT);
        // The pause gives the child time to handle one signal before the next is sent, and to end
        // before it is asked again.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reached when the signals did not end the child in time. The blocking wait still collects it,
    // so `status` is filled before it is examined.
    if (!ended)
        status = testing_support::waitForChild(child);
    // Without 33 or more files open together, the clean-up past the first table would not have
    // been tried, and a pass would mean little.
    ASSERT_GT(most, 32u) << "never more than " << most << " files written at once";
    ASSERT_TRUE(WIFSIGNALED(status)) << "ended before the signals arrived: " << readWhole(folder.file("stderr.txt"));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    // Compares the list itself, so a failure prints the names of the temporaries left behind.
    EXPECT_EQ(temporariesIn(folder.file("out")), std::vector<std::string>{});
}
