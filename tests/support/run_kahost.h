// Runs the built kahost as a user would, capturing what it prints.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/temp_folder.h"

namespace testing_support {

struct KahostRun {
    int status;  // exit status, or -1 when kahost did not exit normally
    std::string out;
    std::string err;
    long peakKilobytes;  // the most memory kahost had resident at once
};

// Runs kahost with the given shell-quoted arguments, its output captured in
// files of `folder`. The shell replaces itself with kahost, so the resource
// use reported for the child is kahost's own. With `limitSeconds`, a run
// that could hang (on a named pipe) is ended by SIGALRM after that long and
// reported as not having exited normally.
inline KahostRun kahost(const TempFolder& folder, const std::string& arguments, const std::string& environment = "",
                        unsigned limitSeconds = 0)
{
    const std::string out = folder.file("stdout.txt"), err = folder.file("stderr.txt");
    // `environment` stands before the command as given: assignments
    // (VAR=value, which exec passes on) or a step such as "cd DIR &&".
    const std::string command =
        environment + " exec '" KAHOST_BINARY "' " + arguments + " >'" + out + "' 2>'" + err + "' </dev/null";
    const pid_t child = ::fork();
    if (child == 0) {
        if (limitSeconds > 0)
            ::alarm(limitSeconds);  // kept across exec, by the shell and by kahost
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int raw = 0;
    struct rusage usage {};
    if (child < 0 || ::wait4(child, &raw, 0, &usage) != child)
        return {-1, "", "cannot run kahost", 0};
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readWhole(out), readWhole(err), usage.ru_maxrss};
}

inline std::string quoted(const std::string& path) { return "'" + path + "'"; }

// `text` with every `key` in it replaced by `value`.
inline std::string substitute(std::string text, const std::string& key, const std::string& value)
{
    for (std::size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    return text;
}

}  // namespace testing_support
