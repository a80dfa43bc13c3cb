#include "kahost/library_preload.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "elf_file.h"
#include "kahost/search_path.h"

namespace kahost {

std::vector<std::string> neededBy(const std::string& path)
{
    ElfFile file(path);
    if (file.openError() != 0 || !file.readHeader() || !file.readSegments())
        return {};
    return file.neededNames();
}

std::string locateLibrary(const std::string& name, const std::string& requirer)
{
    std::vector<std::string> folders;
    if (const char* paths = std::getenv("LD_LIBRARY_PATH"))
        folders = searchPathFolders(paths);
    folders.push_back(requirer.substr(0, requirer.rfind('/')));
    for (const char* folder :
         {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib", "/usr/lib"})
        folders.emplace_back(folder);
    for (const std::string& folder : folders) {
        const std::string path = folder + "/" + name;
        if (::access(path.c_str(), R_OK) == 0)
            return path;
    }
    return "";
}

#if !defined(TONELUT_SANITIZED)
namespace {

void loadAfterDependencies(const std::string& name, const std::string& path, std::set<std::string>& seen)
{
    for (const std::string& needed : neededBy(path)) {
        if (!seen.insert(needed).second || needed.find('/') != std::string::npos)
            continue;
        // Loaded already (by the host itself, or in this walk): nothing to do.
        if (::dlopen(needed.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD) != nullptr)
            continue;
        const std::string found = locateLibrary(needed, path);
        if (found.empty())
            continue;
        loadAfterDependencies(needed, found, seen);
    }
    // The handle is kept: the libraries stay for the process's life, as the
    // library that needs them does.
    if (!name.empty())
        ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
}

}  // namespace
#endif

void preloadDependencies(const std::string& library)
{
#if defined(TONELUT_SANITIZED)
    // LeakSanitizer's exit-time scan faults on a process that opened its
    // libraries this way (in `kahost demo`); sanitizer builds load the tree
    // in one dlopen, as the codecs' own dlopen does.
    (void)library;
#else
    std::set<std::string> seen;
    loadAfterDependencies("", library, seen);
#endif
}

}  // namespace kahost
