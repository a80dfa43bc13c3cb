// Runs the built kahost as a child and measures it: its exit status, what
// it printed to stderr, and the most memory it held at once.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/temp_folder.h"

extern char** environ;

namespace testing_support {

struct MeasuredRun {
    int status;  // exit status, or -1 when kahost did not exit normally
    std::string err;
    // The child's largest resident set. The kernel counts in it the pages
    // of the spawning process up to the exec, so it is never below
    // `spawnerKilobytes`, the test process's own peak when it started kahost.
    long peakKilobytes;
    long spawnerKilobytes;
};

inline MeasuredRun measuredKahost(const TempFolder& folder, const std::vector<std::string>& arguments)
{
    const std::string err = folder.file("measured-stderr.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> words{KAHOST_BINARY};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    struct rusage self {};
    ::getrusage(RUSAGE_SELF, &self);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, KAHOST_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return {-1, "cannot start kahost", 0, self.ru_maxrss};
    int raw = 0;
    struct rusage usage {};
    ::wait4(child, &raw, 0, &usage);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readWhole(err), usage.ru_maxrss, self.ru_maxrss};
}

}  // namespace testing_support
