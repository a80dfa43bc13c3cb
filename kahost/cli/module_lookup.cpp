#include "module_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "host_failure.h"
#include "search_path.h"
#include "kahost/loader.h"

namespace kahost {

namespace {

std::string executableFolder()
{
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0)
        return ".";
    const std::string path(buffer.data(), std::size_t(n));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool isRegularFile(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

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
    std::vector<std::string> folders = {executableFolder()};
    if (const char* searchPath = std::getenv("KAHOST_PATH"))
        for (std::string& folder : searchPathFolders(searchPath))
            folders.push_back(std::move(folder));
    for (const std::string& folder : folders) {
        const std::string candidate = folder + "/" + file;
        if (isRegularFile(candidate))
            return candidate;
    }
    throw HostFailure(module, "module " + file + " not found beside kahost or in KAHOST_PATH");
}

}  // namespace kahost
