#include "cli/map_inputs.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "io/array_files.h"
#include "common/host_failure.h"

namespace kahost {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t namedSkips = 3;

void skip(MapInputs& inputs, const std::string& name)
{
    if (inputs.someSkipped.size() < namedSkips)
        inputs.someSkipped.push_back(name);
    ++inputs.skipped;
}

// The regular files under `folder` (its subfolders too if `recursive`), as
// paths relative to it, sorted.
std::vector<fs::path> filesIn(const std::string& folder, bool recursive)
{
    std::vector<fs::path> found;
    std::error_code error;
    const auto add = [&](const fs::directory_entry& entry) {
        std::error_code ignored;
        if (entry.is_regular_file(ignored))
            found.push_back(entry.path().lexically_relative(folder));
    };
    if (recursive) {
        fs::recursive_directory_iterator walk(folder, fs::directory_options::none, error);
        for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error))
            add(*walk);
    } else {
        fs::directory_iterator walk(folder, error);
        for (; !error && walk != fs::directory_iterator(); walk.increment(error))
            add(*walk);
    }
    if (error)
        throw HostFailure(folder, "cannot list the folder: " + error.message());
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

MapInputs expandMapInputs(const std::vector<std::string>& inputs, bool recursive)
{
    MapInputs expanded;
    for (const std::string& input : inputs) {
        std::error_code error;
        if (!fs::is_directory(input, error)) {
            if (hasArrayFileExtension(input)) {
                expanded.files.push_back(input);
                expanded.subfolders.emplace_back();
            } else {
                skip(expanded, input);
            }
            continue;
        }
        for (const fs::path& relative : filesIn(input, recursive)) {
            const std::string path = (fs::path(input) / relative).string();
            if (!hasArrayFileExtension(path)) {
                skip(expanded, path);
                continue;
            }
            expanded.files.push_back(path);
            expanded.subfolders.push_back(relative.parent_path().string());
        }
    }
    return expanded;
}

std::string skippedLine(const MapInputs& inputs)
{
    if (inputs.skipped == 0)
        return "";
    std::string names;
    for (const std::string& name : inputs.someSkipped)
        names += (names.empty() ? "" : ", ") + name;
    if (inputs.skipped > inputs.someSkipped.size())
        names += ", ...";
    return "skipped " + std::to_string(inputs.skipped) +
           (inputs.skipped == 1 ? " file that is not an image: " : " files that are not images: ") + names;
}

}  // namespace kahost
