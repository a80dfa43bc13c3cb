// Runs the built kahost as a child and measures it: its exit status, what
// it printed to stderr, and the most memory it held at once.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/spawn_kahost.h"
#include "support/temp_folder.h"

namespace testing_support {

struct MeasuredRun {
    int status;  // exit status, or -1 when kahost did not exit normally
    std::string err;
    long peakKilobytes;  // the child's largest resident set
};

inline MeasuredRun measuredKahost(const TempFolder& folder, const std::vector<std::string>& arguments)
{
    const pid_t child = spawnKahost(folder, arguments);
    int raw = 0;
    struct rusage usage {};
    while (::wait4(child, &raw, 0, &usage) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readWhole(folder.file("stderr.txt")), usage.ru_maxrss};
}

}  // namespace testing_support
