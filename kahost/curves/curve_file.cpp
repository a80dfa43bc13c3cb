#include "curves/curve_file.h"

#include <algorithm>

#include "common/host_failure.h"

namespace kahost {

std::string CurveFile::whole(std::size_t largest, const char* kind)
{
    if (file_.size() > largest)
        throw HostFailure(path(), "is " + std::to_string(file_.size()) + " bytes, more than " + kind + " holds");
    // Read to the end, which for a file that grew since it was looked at
    // lies past its size then; one that grew past the limit is refused too.
    std::string bytes;
    std::size_t size = 0;
    do {
        bytes.resize(std::min(largest + 1, std::max<std::size_t>(2 * bytes.size(), std::size_t(file_.size()) + 1)));
        size += read(reinterpret_cast<unsigned char*>(bytes.data()) + size, bytes.size() - size);
    } while (size == bytes.size() && size <= largest);
    if (size > largest)
        throw HostFailure(path(), "is more than " + std::to_string(largest) + " bytes, more than " + kind + " holds");
    bytes.resize(size);
    return bytes;
}

}  // namespace kahost
