#include "cli/version_report.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "common/host_failure.h"
#include "common/module_lookup.h"
#include "common/path_parts.h"
#include "common/printable_text.h"
#include "io/image_format.h"
#include "kahost/library_preload.h"

namespace kahost {

namespace {

bool startsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

// The file a path names after its links, whose name carries the full
// version (libfoo.so.2.4 -> libfoo.so.2.4.7); the path itself when that
// fails.
std::string resolved(const std::string& path)
{
    std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
    return real ? std::string(real.get()) : path;
}

// What a codec library links besides the C and C++ runtimes, TBB, the
// sanitizers and the host's own runtime: the image libraries.
bool isImageLibrary(const std::string& name)
{
    for (const char* common : {"libc.", "libm.", "libstdc++", "libgcc_s", "libpthread", "libdl.", "librt.", "ld-linux",
                               "libtbb", "libasan", "libubsan", "libkahost."})
        if (startsWith(name, common))
            return false;
    return true;
}

}  // namespace

std::string versionReport(const std::string& version)
{
    std::string text = "kahost " + version + "\n";
    const std::string runtime = runtimeLibraryFile();
    text += "runtime library: " + (runtime.empty() ? std::string("unknown") : resolved(runtime)) + "\n";

    std::string module;
    try {
        module = resolved(resolveModule("tonelut"));
    } catch (const HostFailure& failure) {
        module = failure.reason();
    }
    text += "module tonelut: " + module + "\n";

    // Only the libraries the host loads are reported, each where it looks
    // for them: another file of a like name beside the runtime is never loaded.
    std::vector<std::string> codecs;
    if (!runtime.empty())
        for (const std::string& file : codecLibraryFiles())
            if (::access((folderOf(runtime) + "/" + file).c_str(), F_OK) == 0)
                codecs.push_back(folderOf(runtime) + "/" + file);
    if (codecs.empty())
        text += "image codecs: none beside the runtime library (image files cannot be read or written)\n";
    for (const std::string& codec : codecs) {
        std::string links;
        for (const std::string& needed : neededBy(codec)) {
            if (!isImageLibrary(needed))
                continue;
            const std::string found = locateLibrary(needed, codec);
            links += (links.empty() ? "" : ", ") + (found.empty() ? needed + " (missing)" : baseOf(resolved(found)));
        }
        text += "image codecs: " + codec + " (loaded on the first image file; links " +
                (links.empty() ? std::string("nothing else") : links) + ")\n";
    }
    // Paths from the filesystem and KAHOST_PATH: each line made printable.
    std::string printable;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        printable += printableText(text.substr(at, end - at)) + "\n";
        at = end + 1;
    }
    return printable;
}

}  // namespace kahost
