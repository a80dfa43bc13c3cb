// `kahost demo`: the module on a built-in low-contrast image.
#pragma once

#include <string>

namespace kahost {

// Writes input.png, output.png and figure.png into `folder` and reports on
// standard output. Returns the process exit status.
int runDemo(const std::string& folder);

}  // namespace kahost
