// The .npy reader on arbitrary bytes: it refuses or reads, never crashes;
// reading the bytes as a file (header first, data in parallel pieces or
// tiles) agrees with decoding them in memory; and what it reads it writes
// back and reads again unchanged.

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "common/host_failure.h"
#include "io/npy_file.h"
#include "io/npy_format.h"
#include "support/npy_in_memory.h"

namespace {

bool sameArrays(const kaArray_tag* a, const kaArray_tag* b)
{
    const std::size_t bytes = kaGetNumberOfElements(a) * kahost::elementSizeOf(a);
    return kaGetClassID(a) == kaGetClassID(b) && kaIsComplex(a) == kaIsComplex(b) &&
           kahost::dimensionsOf(a) == kahost::dimensionsOf(b) && std::memcmp(kaGetData(a), kaGetData(b), bytes) == 0 &&
           (!kaIsComplex(a) || std::memcmp(kaGetImagData(a), kaGetImagData(b), bytes) == 0);
}

// The same bytes read through the file reader, from a file in memory.
kahost::ArrayPtr readAsFile(const unsigned char* data, std::size_t size)
{
    const int fd = ::memfd_create("fuzz.npy", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, data, size) != ssize_t(size))
        __builtin_trap();
    kahost::ArrayPtr array;
    try {
        array = kahost::readNpyFile(fd, size, "fuzz.npy");
    } catch (const kahost::HostFailure&) {
    }
    ::close(fd);
    return array;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    kahost::ArrayPtr array;
    try {
        array = testing_support::decodeNpy(data, size, "fuzz.npy");
    } catch (const kahost::HostFailure&) {
    }
    const kahost::ArrayPtr fromFile = readAsFile(data, size);
    if ((array == nullptr) != (fromFile == nullptr) || (array && !sameArrays(array.get(), fromFile.get())))
        __builtin_trap();
    if (array == nullptr)
        return 0;
    std::string encoded;
    try {
        encoded = testing_support::encodeNpy(array.get(), "fuzz.npy");
    } catch (const kahost::HostFailure&) {
        return 0;  // a class with no .npy form of its own (none today)
    }
    const kahost::ArrayPtr again =
        testing_support::decodeNpy(reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size(), "again");
    if (!sameArrays(again.get(), array.get()))
        __builtin_trap();
    return 0;
}
