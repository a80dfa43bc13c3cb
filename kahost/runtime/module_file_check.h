// What the loader checks of a module file before mapping it: a file cut
// short would be mapped past its end and fault on the first touch.
#pragma once

#include <string>

namespace kahost {

// Raises Error naming the path ("kahost:loader:cannotOpen" when it cannot
// be opened, else "kahost:loader:badModuleFile") unless it is a regular file holding a 64-bit ELF shared object whose
// header, program and section headers and loaded segments all lie within the file.
void checkModuleFile(const std::string& path);

}  // namespace kahost
