// The folders of a colon-separated search path (PATH, LD_LIBRARY_PATH,
// KAHOST_PATH), in order; empty entries are skipped.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace kahost {

inline std::vector<std::string> searchPathFolders(const std::string& list)
{
    std::vector<std::string> folders;
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t end = std::min(list.find(':', start), list.size());
        if (end > start)
            folders.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return folders;
}

}  // namespace kahost
