// Image decoding on arbitrary bytes, in the format FUZZ_EXTENSION names:
// refused or read, never a crash. readImage takes a file by its name, so the
// bytes go into an in-memory file first.

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "common/host_failure.h"
#include "io/image_format.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    static const int file = ::memfd_create("fuzz-image", MFD_CLOEXEC);
    if (file < 0 || ::ftruncate(file, 0) != 0 || ::pwrite(file, data, size, 0) != ssize_t(size))
        __builtin_trap();
    const std::string path = "/proc/self/fd/" + std::to_string(file);
    try {
        kahost::ImageDetails details;
        const kahost::ArrayPtr array = kahost::readImage(path, FUZZ_EXTENSION, details, std::size_t(64) << 20);
        if (kaGetNumberOfElements(array.get()) == 0)
            __builtin_trap();
    } catch (const kahost::HostFailure&) {
    }
    return 0;
}
