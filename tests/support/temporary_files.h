// Temporary files a write of kahost's left behind in a folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// Names in `folder` of the form kahost gives its temporary files.
inline std::vector<std::string> temporariesIn(const std::string& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().find(".tmp-") != std::string::npos)
            found.push_back(entry.path().filename().string());
    return found;
}

}  // namespace testing_support
