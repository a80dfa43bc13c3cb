#include "common/regular_file.h"

#include <sys/stat.h>

namespace kahost {

bool isRegularFile(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace kahost
