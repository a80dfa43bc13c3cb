// The INPUTs of `kahost map` as the files it maps: a folder stands for the
// image files in it, and files that are not images are left out, counted.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kahost {

struct MapInputs {
    std::vector<std::string> files;
    // Per file: the folder under the output folder it goes to, "" for the
    // output folder itself (a file given as it is, or at the top of a
    // folder given as an INPUT).
    std::vector<std::string> subfolders;
    // Files left out for not being images or arrays, and a few of them by name.
    std::size_t skipped = 0;
    std::vector<std::string> someSkipped;
};

// Each INPUT that is a folder becomes the files in it with an image or array
// extension, sorted by name; with `recursive`, those of its subfolders too,
// each under its path in the folder. Files given by name are kept in their
// order; a name without such an extension is skipped, and so is anything
// in a folder that is neither a file nor a folder (a named pipe). A
// recursive walk leaves out `outputFolder` (when not "") and what is in
// it, so that a second run does not take the first one's outputs for
// inputs. Raises HostFailure naming a folder that cannot be listed.
MapInputs expandMapInputs(const std::vector<std::string>& inputs, bool recursive, const std::string& outputFolder = "");

// What was skipped ("skipped 2 files that are not images: a.xmp, b.txt"),
// or "" when nothing was.
std::string skippedLine(const MapInputs& inputs);

}  // namespace kahost
