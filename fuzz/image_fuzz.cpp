// Image decoding on arbitrary bytes, in the format FUZZ_EXTENSION names:
// refused or read, never a crash, whole and, where the format's codec reads
// in bands, a band of a few rows at a time too. readImage takes a file by
// its name, so the bytes go into an in-memory file first.

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/host_failure.h"
#include "io/image_bands.h"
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
    try {
        const std::unique_ptr<kahost::BandReader> bands =
            kahost::openImageBands(path, FUZZ_EXTENSION, std::size_t(64) << 20);
        if (bands != nullptr) {
            const kahost::ImageShape shape = bands->image().shape;
            const std::size_t rows = 7, sample = bands->image().id == kaDOUBLE_CLASS ? 8 : 4;
            std::vector<unsigned char> band(rows * shape.width * shape.channels * sample);
            for (std::size_t y = 0; y < shape.height; y += rows)
                bands->read(std::min(rows, shape.height - y), band.data());
        }
    } catch (const kahost::HostFailure&) {
    }
    return 0;
}
