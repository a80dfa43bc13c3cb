// Where the command-line host finds an extension module.
#pragma once

#include <string>

namespace kahost {

// A path is used as given. A bare name (no '/') gets the module suffix if
// it lacks it and is looked up in the folder of the kahost executable, then
// in each folder of KAHOST_PATH. Raises HostFailure naming the module.
std::string resolveModule(const std::string& module);

}  // namespace kahost
