// The folder and the name of a path, split at its last '/'.
#pragma once

#include <string>

namespace kahost {

// The folder a path lies in: "." for a bare name, "/" for a name at the root.
inline std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The path's last component.
inline std::string baseOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace kahost
