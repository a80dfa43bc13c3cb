// Runs the built kahost as a user would, capturing what it prints.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/temp_folder.h"

namespace testing_support {

struct KahostRun {
    int status;  // exit status, or -1 when kahost did not exit normally
    std::string out;
    std::string err;
};

// Runs kahost with the given shell-quoted arguments, its output captured in
// files of `folder`.
inline KahostRun kahost(const TempFolder& folder, const std::string& arguments, const std::string& environment = "")
{
    const std::string out = folder.file("stdout.txt"), err = folder.file("stderr.txt");
    const std::string command =
        environment + " '" KAHOST_BINARY "' " + arguments + " >'" + out + "' 2>'" + err + "' </dev/null";
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readWhole(out), readWhole(err)};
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
