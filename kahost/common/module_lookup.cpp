#include "common/module_lookup.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "common/host_failure.h"
#include "common/path_parts.h"
#include "common/regular_file.h"
#include "kahost/array.h"
#include "kahost/loader.h"
#include "kahost/search_path.h"

#ifndef KAHOST_MODULE_FOLDER
#error "the build names the module folder beside the runtime library"
#endif

namespace kahost {

namespace {

std::string executableFolder()
{
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0)
        return ".";
    return folderOf(std::string(buffer.data(), std::size_t(n)));
}

bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string runtimeLibraryFile()
{
    // Any function of the runtime library names the file it came from, as
    // the loader found it (bin/../lib/...): told here without the detours.
    Dl_info self;
    if (::dladdr(reinterpret_cast<void*>(&createUninitArray), &self) == 0 || self.dli_fname == nullptr)
        return "";
    const std::unique_ptr<char, decltype(&::free)> real(::realpath(self.dli_fname, nullptr), &::free);
    return real ? std::string(real.get()) : std::string(self.dli_fname);
}

std::string runtimeModuleFolder()
{
    const std::string runtime = runtimeLibraryFile();
    return runtime.find('/') == std::string::npos ? "" : folderOf(runtime) + "/" KAHOST_MODULE_FOLDER;
}

std::vector<std::string> moduleFolders()
{
    std::vector<std::string> folders = {executableFolder()};
    if (const char* searchPath = std::getenv("KAHOST_PATH"))
        for (std::string& folder : searchPathFolders(searchPath))
            folders.push_back(std::move(folder));
    const std::string installed = runtimeModuleFolder();
    if (!installed.empty())
        folders.push_back(installed);
    return folders;
}

namespace {

Module loadedFrom(const std::string& path)
{
    try {
        return Module::load(path);
    } catch (const Error& error) {
        throw HostFailure(path, error.text());
    }
}

}  // namespace

Module loadModuleNamed(const std::string& module) { return loadedFrom(resolveModule(module)); }

Module loadModuleFile(const std::string& path)
{
    if (!isRegularFile(path))
        throw HostFailure(path, "no such module file");
    return loadedFrom(path);
}

std::string resolveModule(const std::string& module)
{
    if (module.empty())
        throw HostFailure("MODULE", "the module name is empty");
    if (module.find('/') != std::string::npos) {
        if (!isRegularFile(module))
            throw HostFailure(module, "no such module file");
        return module;
    }
    const std::string file = endsWith(module, moduleSuffix) ? module : module + moduleSuffix;
    const std::vector<std::string> folders = moduleFolders();
    for (const std::string& folder : folders) {
        const std::string candidate = folder + "/" + file;
        if (isRegularFile(candidate))
            return candidate;
    }
    const std::string installed = runtimeModuleFolder();
    throw HostFailure(module, "module " + file + " not found beside kahost" +
                                  (installed.empty() ? " or in KAHOST_PATH" : ", in KAHOST_PATH or in " + installed));
}

}  // namespace kahost
