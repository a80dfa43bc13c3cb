// The .npy reader on arbitrary bytes: it refuses or reads, never crashes,
// and what it reads it writes back and reads again unchanged.

#include <cstring>

#include "host_failure.h"
#include "npy_format.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    kahost::ArrayPtr array;
    try {
        array = kahost::decodeNpy(data, size, "fuzz.npy");
    } catch (const kahost::HostFailure&) {
        return 0;
    }
    std::string encoded;
    try {
        encoded = kahost::encodeNpy(array.get(), "fuzz.npy");
    } catch (const kahost::HostFailure&) {
        return 0;  // a class with no .npy form of its own (none today)
    }
    const kahost::ArrayPtr again = kahost::decodeNpy(reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size(), "again");
    const std::size_t bytes = kaGetNumberOfElements(array.get()) * kahost::elementSizeOf(array.get());
    if (kahost::dimensionsOf(again.get()) != kahost::dimensionsOf(array.get()) ||
        std::memcmp(kaGetData(again.get()), kaGetData(array.get()), bytes) != 0)
        __builtin_trap();
    return 0;
}
