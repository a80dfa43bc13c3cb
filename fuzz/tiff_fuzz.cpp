// TIFF decoding on arbitrary bytes: refused or read, never a crash.

#include "host_failure.h"
#include "tiff_format.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    try {
        const kahost::ArrayPtr array = kahost::decodeTiff(data, size, "fuzz.tif", std::size_t(64) << 20);
        if (kaGetNumberOfElements(array.get()) == 0)
            __builtin_trap();
    } catch (const kahost::HostFailure&) {
    }
    return 0;
}
