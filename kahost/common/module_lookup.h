// Where the command-line host finds an extension module.
#pragma once

#include <string>
#include <vector>

#include "kahost/loader.h"

namespace kahost {

// The folders a bare module name is looked up in, in order: the folder of
// the kahost executable, each folder of KAHOST_PATH, then the module folder
// beside the host runtime library this process runs on (lib/kahost/, in an
// installation and in the build tree alike). The last is what lets an
// installed or copied kahost find its module: the runtime library is found
// by the executable's RPATH, and the module belongs with it.
std::vector<std::string> moduleFolders();

// A path is used as given. A bare name (no '/') gets the module suffix if
// it lacks it and is looked up in moduleFolders(). Raises HostFailure
// naming the module.
std::string resolveModule(const std::string& module);

// The module `module` names (resolveModule), loaded: the one way every
// front end loads a module. Raises HostFailure naming the module, or the
// file when it is found but cannot be loaded.
Module loadModuleNamed(const std::string& module);

// The module file at `path`, loaded, never looked up by name, whether or
// not the path holds a '/'. Raises HostFailure naming the file.
Module loadModuleFile(const std::string& path);

// The module folder beside the runtime library; empty when that cannot be
// told.
std::string runtimeModuleFolder();

// The file of the host runtime library this process runs on, as the
// dynamic loader opened it; empty when it cannot be told.
std::string runtimeLibraryFile();

}  // namespace kahost
