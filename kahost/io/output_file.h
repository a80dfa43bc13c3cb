// The file an output is written to, replaced all at once or not at all.
//
// A write goes to a temporary file beside the target, renamed over it only
// once complete and flushed to disk. The target keeps its identity: a
// symbolic link is written through to the file it names, an existing file
// keeps its permission bits (and its owner, where the process may set it),
// and anything but a regular file is refused. Temporary files are removed
// when the process is ended by SIGINT, SIGTERM or SIGHUP.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kahost {

struct RemovalSlot;  // a path removed on a signal

// An output as checked, once, and handed on to the write: the name the user
// gave, the file a write replaces, and what that file is now.
struct OutputTarget {
    std::string name;       // as the user named it, for messages
    std::string finalPath;  // the name with its symbolic links followed
    bool exists = false;
    unsigned mode = 0;  // permission bits, owner and group of the existing file
    unsigned owner = 0, group = 0;
    dev_t device = 0;  // its identity, to tell it from the inputs
    ino_t inode = 0;
};

// The files a command reads, which no output may replace, known by their
// identity (device and inode, through any links). They are looked up when
// the first existing output is checked and then kept, so that a run over
// many files checks each output with one lookup, not a stat of every input.
// Not for checks on several threads at once.
class FilesRead {
public:
    FilesRead() = default;
    // Implicit: a command's list of the files it reads stands for them.
    FilesRead(std::vector<std::string> paths) : paths_(std::move(paths)) {}

    // The first of the files that is the one at (device, inode), or null.
    const std::string* find(dev_t device, ino_t inode) const;

private:
    std::vector<std::string> paths_;
    mutable std::map<std::pair<dev_t, ino_t>, std::size_t> identities_;  // to the first path of each
    mutable bool lookedUp_ = false;
};

// The target `target` names. Raises HostFailure naming it when it could not
// be replaced: a symbolic link loop, something other than a regular file,
// a file the user may not write, or one of the files `inputs` names, which
// the command reads (through whatever links).
OutputTarget checkOutputTarget(const std::string& target, const FilesRead& inputs = {});

// Puts in the handlers that remove temporary files on SIGINT, SIGTERM and
// SIGHUP, where those signals still have their default action. Done by the
// first temporary file anyway; a command that installs handlers of its own
// calls this first, so that its handlers hand the signal on to these.
void installTemporaryFileCleanup();

class TemporaryFile {
public:
    // Creates the temporary file for a checked target. Raises HostFailure
    // naming the target.
    explicit TemporaryFile(const OutputTarget& target);
    // The same for a target not yet checked.
    explicit TemporaryFile(const std::string& target) : TemporaryFile(checkOutputTarget(target)) {}
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Open for writing until released; -1 once released.
    int descriptor() const { return fd_; }
    // Hands the descriptor over to a writer that closes it.
    int releaseDescriptor();
    // Where the data goes until commit, for writers that open by name.
    const std::string& path() const { return path_; }

    // Flushes the data to disk and checks that it all arrived; the
    // descriptor is closed after. Raises HostFailure naming the target.
    void flush();
    // Flushes unless done, gives the file the target's mode and owner and
    // renames it over the target. Raises HostFailure naming the target; the
    // target is then unchanged.
    void commit();

private:
    // Raises HostFailure naming the target, with errno's reason.
    [[noreturn]] void fail(const std::string& what) const;

    std::string target_;     // as the user named it, for messages
    std::string finalPath_;  // the file replaced: the target with its links followed
    std::string path_;
    int fd_ = -1;
    RemovalSlot* slot_ = nullptr;  // in the table of paths removed on a signal
    bool existed_ = false;
    unsigned mode_ = 0;
    unsigned owner_ = 0, group_ = 0;
    bool flushed_ = false;
    bool committed_ = false;
};

}  // namespace kahost
