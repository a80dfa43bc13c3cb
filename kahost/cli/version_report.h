// What `kahost --version` prints: the version, and which files this kahost
// runs with.
#pragma once

#include <string>

namespace kahost {

// The version line, then the host runtime library, the module that
// `kahost call tonelut` would load (or where it was looked for), and the
// image codec libraries beside the runtime with the image libraries they
// link. Nothing is loaded: the files are found as the loader would find
// them and their ELF headers read, so this stays fast.
std::string versionReport(const std::string& version);

}  // namespace kahost
