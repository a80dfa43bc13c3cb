// Regular files, told apart from folders, devices and pipes the one way
// every reader of the host checks them.
#pragma once

#include <string>

namespace kahost {

// Whether `path` names a regular file (through symlinks); false for
// anything that cannot be looked at.
bool isRegularFile(const std::string& path);

}  // namespace kahost
