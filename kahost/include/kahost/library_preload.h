// Loading a library with a deep tree of dependencies, faster.
#pragma once

#include <string>
#include <vector>

namespace kahost {

// Loads the shared libraries that `library` needs, each after its own
// dependencies and each with its own scope, so that the later dlopen of
// `library` finds them all loaded and relocated.
//
// One dlopen of the whole tree looks every symbol of every library up
// through the tree's one scope in breadth-first order, and a library deep in
// that order (the image library's tree holds over 250) walks past all those
// before it for each of its own symbols: that walk took most of the time
// before the first pixel. Loaded leaves first, a library's lookups walk only
// its own dependencies. A dependency that cannot be found or read here is
// left to the dlopen of `library`; nothing here fails.
void preloadDependencies(const std::string& library);

// The DT_NEEDED names of a 64-bit little-endian ELF shared library, or none
// when the file is anything else.
std::vector<std::string> neededBy(const std::string& path);

// Where the dynamic loader would most likely find the library `name` that
// `requirer` needs (LD_LIBRARY_PATH, the requirer's folder, the system's
// folders), for reading it only; empty when it is nowhere there.
std::string locateLibrary(const std::string& name, const std::string& requirer);

}  // namespace kahost
