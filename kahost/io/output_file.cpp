#include "io/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "common/host_failure.h"
#include "common/path_parts.h"

namespace kahost {

namespace {

std::string systemReason() { return std::strerror(errno); }

// --- Removal on a signal -------------------------------------------------
//
// The handler may run at any instruction, so it only walks a chain of
// fixed tables whose entries are published with an atomic state, and calls
// unlink. The chain grows by a table whenever every slot is taken, so that
// every temporary file there is, however many are written at once, has a
// slot; tables are made outside the handler and never freed, so that it
// never meets one half-made or gone.

enum SlotState : int { slotFree, slotFilling, slotArmed };

}  // namespace

struct RemovalSlot {
    std::atomic<int> state{slotFree};
    char path[PATH_MAX];
};

namespace {

struct RemovalTable {
    static constexpr int slots = 32;
    RemovalSlot slot[slots];
    std::atomic<RemovalTable*> next{nullptr};
};

RemovalTable firstRemovalTable;
// Set by the handler before it walks the tables. Threads that arm a name
// and create its file count themselves in `creating` meanwhile, with the
// signals blocked so that the handler never runs on one of them: the
// handler waits for the count to fall to 0, so that no file is created
// after its walk, while the process still runs.
std::atomic<bool> dying{false};
std::atomic<int> creating{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free state");
static_assert(std::atomic<RemovalTable*>::is_always_lock_free, "the signal handler needs lock-free state");

constexpr int cleanedSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void removeTemporariesAndDie(int signal)
{
    const int savedErrno = errno;
    dying.store(true);
    for (long spins = 0; creating.load() != 0 && spins < 10000000; ++spins)
        ::sched_yield();
    for (RemovalTable* table = &firstRemovalTable; table != nullptr; table = table->next.load())
        for (RemovalSlot& slot : table->slot)
            if (slot.state.load() == slotArmed)
                ::unlink(slot.path);
    // Die of the same signal, so that the parent sees what happened.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    ::raise(signal);  // delivered once the handler returns and unblocks it
    errno = savedErrno;
}

void installHandlersOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (int signal : cleanedSignals) {
            struct sigaction current {};
            // A signal the caller chose to ignore (nohup) stays ignored.
            if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL)
                continue;
            struct sigaction action {};
            action.sa_handler = removeTemporariesAndDie;
            ::sigemptyset(&action.sa_mask);
            for (int other : cleanedSignals)
                ::sigaddset(&action.sa_mask, other);
            ::sigaction(signal, &action, nullptr);
        }
    });
}

// A free slot of `table`, now being filled, or null when all are taken.
RemovalSlot* takeSlotOf(RemovalTable& table)
{
    for (RemovalSlot& slot : table.slot) {
        int expected = slotFree;
        if (slot.state.compare_exchange_strong(expected, slotFilling))
            return &slot;
    }
    return nullptr;
}

// The slot now naming `path`; null only for a path too long to be created.
RemovalSlot* armRemoval(const std::string& path)
{
    installHandlersOnce();
    if (path.size() >= PATH_MAX)
        return nullptr;
    RemovalSlot* taken = nullptr;
    for (RemovalTable* table = &firstRemovalTable; taken == nullptr; table = table->next.load()) {
        taken = takeSlotOf(*table);
        if (taken != nullptr || table->next.load() != nullptr)
            continue;
        // Every table is full: one more goes at the end, unless another
        // thread put one there first (then this one is not needed).
        auto grown = std::make_unique<RemovalTable>();
        RemovalTable* none = nullptr;
        if (table->next.compare_exchange_strong(none, grown.get()))
            grown.release();
    }
    std::memcpy(taken->path, path.c_str(), path.size() + 1);
    taken->state.store(slotArmed);
    return taken;
}

// Held while a temporary file's name is armed and the file created.
class Creation {
public:
    Creation()
    {
        sigset_t blocked;
        ::sigemptyset(&blocked);
        for (int signal : cleanedSignals)
            ::sigaddset(&blocked, signal);
        ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
        creating.fetch_add(1);
        if (dying.load()) {
            // The handler is removing the files and ending the process on
            // another thread; creating one now would leave it behind.
            creating.fetch_sub(1);
            for (;;)
                ::pause();
        }
    }
    ~Creation()
    {
        creating.fetch_sub(1);
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    Creation(const Creation&) = delete;
    Creation& operator=(const Creation&) = delete;

private:
    sigset_t previous_;
};

void disarmRemoval(RemovalSlot* slot)
{
    if (slot != nullptr)
        slot->state.store(slotFree);
}

// --- The target's identity -----------------------------------------------

// The file a write to `target` replaces: the target itself, or the end of
// its chain of symbolic links (which need not exist yet, as with cp).
std::string followLinks(const std::string& target)
{
    std::string path = target;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return path;
        std::string link(std::size_t(info.st_size > 0 ? info.st_size : PATH_MAX) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n < 0 || std::size_t(n) >= link.size())
            throw HostFailure(target, "cannot follow the symbolic link: " + systemReason());
        link.resize(std::size_t(n));
        path = link.front() == '/' || path.find('/') == std::string::npos ? link : folderOf(path) + "/" + link;
    }
    throw HostFailure(target, "too many levels of symbolic links");
}

struct ExistingFile {
    bool exists = false;
    struct stat info {};
};

ExistingFile inspectTarget(const std::string& target, const std::string& finalPath)
{
    ExistingFile file;
    if (::stat(finalPath.c_str(), &file.info) != 0) {
        if (errno != ENOENT)
            throw HostFailure(target, "cannot write: " + systemReason());
        return file;
    }
    file.exists = true;
    if (S_ISDIR(file.info.st_mode))
        throw HostFailure(target, "is a directory");
    if (!S_ISREG(file.info.st_mode))
        throw HostFailure(target, "not a regular file; refusing to replace it");
    // The permission the user would need to overwrite it in place, judged
    // with the effective ids as the kernel judges an open for writing.
    if (::faccessat(AT_FDCWD, finalPath.c_str(), W_OK, AT_EACCESS) != 0)
        throw HostFailure(target, "the file is read-only for this user; refusing to replace it");
    return file;
}

// `pattern` with its trailing X's replaced by random letters and digits.
std::string withRandomTail(const std::string& pattern)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char noise[16] = {};
    if (::getrandom(noise, sizeof noise, 0) != ssize_t(sizeof noise)) {
        const auto now =
            std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ std::uint64_t(::getpid());
        for (std::size_t k = 0; k < sizeof noise; ++k)
            noise[k] = static_cast<unsigned char>(now >> (k % 8 * 8));
    }
    std::string path = pattern;
    std::size_t k = 0;
    for (auto it = path.rbegin(); it != path.rend() && *it == 'X'; ++it, ++k)
        *it = alphabet[noise[k % sizeof noise] % (sizeof alphabet - 1)];
    return path;
}

// ".<base>.tmp-XXXXXX", with <base> shortened so the name stays within
// what a directory entry may hold.
std::string temporaryPattern(const std::string& finalPath)
{
    const std::string folder = folderOf(finalPath);
    std::string base = baseOf(finalPath);
    const std::string suffix = ".tmp-XXXXXX";
    long nameMax = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (nameMax < long(suffix.size()) + 8)  // unknown, or too small to mean it
        nameMax = NAME_MAX;
    const std::size_t room = std::size_t(nameMax) - 1 - suffix.size();
    if (base.size() > room)
        base.resize(room);
    return folder + "/." + base + suffix;
}

}  // namespace

void installTemporaryFileCleanup() { installHandlersOnce(); }

const std::string* FilesRead::find(dev_t device, ino_t inode) const
{
    if (!lookedUp_) {
        for (std::size_t k = 0; k < paths_.size(); ++k) {
            struct stat info;
            // A file that is not there now is refused where it is read.
            if (::stat(paths_[k].c_str(), &info) == 0)
                identities_.emplace(std::make_pair(info.st_dev, info.st_ino), k);
        }
        lookedUp_ = true;
    }
    const auto found = identities_.find({device, inode});
    return found == identities_.end() ? nullptr : &paths_[found->second];
}

OutputTarget checkOutputTarget(const std::string& target, const FilesRead& inputs)
{
    if (target.empty())
        throw HostFailure("-o", "the output name is empty");
    OutputTarget checked;
    checked.name = target;
    checked.finalPath = followLinks(target);
    const ExistingFile existing = inspectTarget(target, checked.finalPath);
    checked.exists = existing.exists;
    checked.mode = existing.info.st_mode & 07777;
    checked.owner = existing.info.st_uid;
    checked.group = existing.info.st_gid;
    checked.device = existing.info.st_dev;
    checked.inode = existing.info.st_ino;
    if (checked.exists)
        if (const std::string* input = inputs.find(checked.device, checked.inode))
            throw HostFailure(target, "refusing to overwrite the input file " + *input);
    return checked;
}

TemporaryFile::TemporaryFile(const OutputTarget& target)
    : target_(target.name),
      finalPath_(target.finalPath),
      existed_(target.exists),
      mode_(target.mode),
      owner_(target.owner),
      group_(target.group)
{
    // The name is armed for removal before the file exists, so that a
    // signal on any thread at any moment finds it. Until commit the file has
    // the mode of a new file, so that writers opening it by name may.
    const std::string pattern = temporaryPattern(finalPath_);
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        const Creation creation;
        path_ = withRandomTail(pattern);
        slot_ = armRemoval(path_);
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            const int reason = errno;
            disarmRemoval(std::exchange(slot_, nullptr));
            errno = reason;
            if (reason != EEXIST)
                break;
        }
    }
    if (fd_ < 0)
        throw HostFailure(target_, "cannot create a file in " + folderOf(finalPath_) + ": " + systemReason());
}

TemporaryFile::~TemporaryFile()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (!committed_)
        ::unlink(path_.c_str());
    disarmRemoval(slot_);
}

void TemporaryFile::fail(const std::string& what) const { throw HostFailure(target_, what + ": " + systemReason()); }

int TemporaryFile::releaseDescriptor() { return std::exchange(fd_, -1); }

void TemporaryFile::flush()
{
    if (fd_ >= 0) {
        const bool synced = ::fsync(fd_) == 0;
        const bool closed = ::close(std::exchange(fd_, -1)) == 0;
        if (!synced || !closed)
            fail("cannot write");
    } else {
        // The writer closed it; whatever it left in the page cache is
        // flushed all the same, through a descriptor of our own.
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            fail("cannot write");
        const bool synced = ::fsync(fd) == 0;
        ::close(fd);
        if (!synced)
            fail("cannot write");
    }
    flushed_ = true;
}

void TemporaryFile::commit()
{
    if (!flushed_)
        flush();
    if (existed_) {
        // The owner first: changing it clears the set-id bits, which the
        // mode then restores only if the owner could be kept.
        const bool ownerKept = ::chown(path_.c_str(), owner_, group_) == 0;
        if (::chmod(path_.c_str(), ownerKept ? mode_ : (mode_ & 0777)) != 0)
            fail("cannot set the mode");
    }
    if (::rename(path_.c_str(), finalPath_.c_str()) != 0)
        fail("cannot write");
    committed_ = true;
    disarmRemoval(std::exchange(slot_, nullptr));
    // The rename itself reaches the disk with the folder.
    const int folder = ::open(folderOf(finalPath_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

}  // namespace kahost
