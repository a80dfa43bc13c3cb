// Starts the built kahost as a child the test can limit, signal and wait
// for, where run_kahost.h goes through the shell and waits at once.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace testing_support {

struct ChildLimits {
    rlim_t addressSpace = RLIM_INFINITY;  // RLIMIT_AS of the child
    uid_t user = uid_t(-1);               // run as this user and group when set
    gid_t group = gid_t(-1);
};

// kahost with `arguments`, its standard output and error in stdout.txt and
// stderr.txt of `folder`, the interrupting signals at their defaults as on
// a terminal.
inline pid_t spawnKahost(const TempFolder& folder, const std::vector<std::string>& arguments, ChildLimits limits = {})
{
    std::vector<std::string> words = {KAHOST_BINARY};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string out = folder.file("stdout.txt"), err = folder.file("stderr.txt");

    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // Only async-signal-safe calls from here on.
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        ::signal(signal, SIG_DFL);
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (outFd < 0 || errFd < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0)
        ::_exit(127);
    if (limits.group != gid_t(-1) && (::setgroups(0, nullptr) != 0 || ::setgid(limits.group) != 0))
        ::_exit(127);
    if (limits.user != uid_t(-1) && ::setuid(limits.user) != 0)
        ::_exit(127);
    const struct rlimit space = {limits.addressSpace, limits.addressSpace};
    if (limits.addressSpace != RLIM_INFINITY && ::setrlimit(RLIMIT_AS, &space) != 0)
        ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

// The child's raw wait status.
inline int waitForChild(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace testing_support
