/*
 * Turns command-line inputs into two parallel lists, the paths to read and the output subfolder
 * for each, plus a tally of what was passed over. Inputs are taken in the order given: a plain
 * name is judged by its extension alone, while a folder is first listed in full and sorted, then
 * filtered by the same extension test. Rejected names from both routes go through one helper that
 * counts them, and the summary line is later built from that tally.
 */
#include "cli/map_inputs.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/host_failure.h"
#include "io/array_files.h"

namespace kahost {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t namedSkips = 3;

void skip(MapInputs& inputs, const std::string& name)
{
    // Only the first three names are kept, but the count goes on, so skippedLine can tell from the
    // difference that names are missing.
    if (inputs.someSkipped.size() < namedSkips)
        inputs.someSkipped.push_back(name);
    ++inputs.skipped;
}

// What a folder holds, as paths relative to it, sorted: its regular files,
// and apart from them whatever is neither a file nor a folder (a named
// pipe, a socket, a device, a broken link), which is never opened.
struct FolderEntries {
    std::vector<fs::path> files;
    std::vector<fs::path> others;
};

// The entries under `folder` (its subfolders too if `recursive`, except
// `outputFolder` and what is in it, which hold outputs of an earlier run).
FolderEntries entriesIn(const std::string& folder, bool recursive, const std::string& outputFolder)
{
    FolderEntries found;
    std::error_code error;
    struct stat output {};
    // With an empty name or a folder that does not exist yet, nothing is excluded.
    const bool outputExists = !outputFolder.empty() && ::stat(outputFolder.c_str(), &output) == 0;
    const auto isOutputFolder = [&](const fs::directory_entry& entry) {
        struct stat info {};
        // Device and inode identify the folder itself, so it is recognised however its path is
        // spelled or linked.
        return outputExists && ::stat(entry.path().c_str(), &info) == 0 && info.st_dev == output.st_dev &&
               info.st_ino == output.st_ino;
    };
    // Whether the walk goes on into the entry.
    const auto add = [&](const fs::directory_entry& entry) {
        std::error_code ignored;
        const fs::path relative = entry.path().lexically_relative(folder);
        // The type tests follow symbolic links; a broken link fails both and lands in `others`.
        if (entry.is_regular_file(ignored))
            found.files.push_back(relative);
        else if (!entry.is_directory(ignored))
            found.others.push_back(relative);
        else
            return !isOutputFolder(entry);
        return true;
    };
    if (recursive) {
        fs::recursive_directory_iterator walk(folder, fs::directory_options::none, error);
        // A failed increment also ends the loop, so `error` has to be checked after it.
        for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error))
            if (!add(*walk))
                walk.disable_recursion_pending();
    } else {
        fs::directory_iterator walk(folder, error);
        for (; !error && walk != fs::directory_iterator(); walk.increment(error))
            add(*walk);
    }
    if (error)
        throw HostFailure(folder, "cannot list the folder: " + error.message());
    // Directory iteration has no specified order; sorting makes the result repeatable.
    std::sort(found.files.begin(), found.files.end());
    std::sort(found.others.begin(), found.others.end());
    return found;
}

}  // namespace

MapInputs expandMapInputs(const std::vector<std::string>& inputs, bool recursive, const std::string& outputFolder)
{
    MapInputs expanded;
    for (const std::string& input : inputs) {
        std::error_code error;
        // A path that cannot be examined counts as no folder, so a missing "a.png" is still kept
        // here.
        if (!fs::is_directory(input, error)) {
            if (hasArrayFileExtension(input)) {
                expanded.files.push_back(input);
                // An empty entry keeps `subfolders` index for index with `files`.
                expanded.subfolders.emplace_back();
            } else {
                skip(expanded, input);
            }
            continue;
        }
        const FolderEntries entries = entriesIn(input, recursive, outputFolder);
        for (const fs::path& relative : entries.others)
            skip(expanded, (fs::path(input) / relative).string());
        for (const fs::path& relative : entries.files) {
            const std::string path = (fs::path(input) / relative).string();
            if (!hasArrayFileExtension(path)) {
                skip(expanded, path);
                continue;
            }
            expanded.files.push_back(path);
            // For input "in", "in/b/c.png" gives "b" and "in/c.png" gives "".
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
    // Five skipped with three named ends in "a, b, c, ...".
    if (inputs.skipped > inputs.someSkipped.size())
        names += ", ...";
    return "skipped " + std::to_string(inputs.skipped) +
           (inputs.skipped == 1 ? " file that is not an image: " : " files that are not images: ") + names;
}

}  // namespace kahost
