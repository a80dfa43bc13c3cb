// The curve-file readers on arbitrary bytes: each refuses, naming the file,
// or gives curves of finite values in [0, 1]; never a crash. The first byte
// picks the reader. The readers know a file by its extension, so the bytes
// go into an in-memory file reached through a link of that name.

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/host_failure.h"
#include "curves/curve_warnings.h"
#include "curves/curves.h"

namespace {

const char* const extensions[] = {"txt", "csv", "cube", "spi1d", "acv", "curves"};
constexpr std::size_t kinds = sizeof extensions / sizeof extensions[0];

// A link per extension in a folder of its own, each to the one in-memory file.
struct Links {
    int file = ::memfd_create("fuzz-curve", MFD_CLOEXEC);
    std::vector<std::string> paths;

    Links()
    {
        char folder[] = "/tmp/fuzz-curves-XXXXXX";
        if (file < 0 || ::mkdtemp(folder) == nullptr)
            __builtin_trap();
        const std::string target = "/proc/self/fd/" + std::to_string(file);
        for (const char* extension : extensions) {
            paths.push_back(std::string(folder) + "/curve." + extension);
            if (::symlink(target.c_str(), paths.back().c_str()) != 0)
                __builtin_trap();
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    static const Links links;
    if (size == 0)
        return 0;
    const std::string& path = links.paths[data[0] % kinds];
    if (::ftruncate(links.file, 0) != 0 || ::pwrite(links.file, data + 1, size - 1, 0) != ssize_t(size - 1))
        __builtin_trap();
    try {
        // Clamped values are warned of, into this scope.
        const kahost::CurveWarnings warnings;
        for (const kahost::ArrayPtr& curve : kahost::curvesNamedBy(path, nullptr)) {
            const std::size_t n = kaGetNumberOfElements(curve.get());
            if (n == 0 || kaGetClassID(curve.get()) != kaDOUBLE_CLASS)
                __builtin_trap();
            const double* values = kahost::dataOf<double>(curve.get());
            for (std::size_t k = 0; k < n; ++k)
                if (!(values[k] >= 0 && values[k] <= 1))
                    __builtin_trap();
        }
    } catch (const kahost::HostFailure& failure) {
        if (failure.subject() != path)
            __builtin_trap();
    }
    return 0;
}
