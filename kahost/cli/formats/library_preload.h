// Loading a library with a deep tree of dependencies, faster.
#pragma once

#include <string>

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

}  // namespace kahost
