// Numbers given to command-line options.
#pragma once

#include <string>

namespace kahost {

// A whole number given to `option`, as a 32-bit int. Raises HostFailure
// naming the option.
int wholeNumber(const std::string& text, const std::string& option);

}  // namespace kahost
