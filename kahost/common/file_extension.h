// The extension of a file name, as the command line compares it.
#pragma once

#include <cctype>
#include <string>

namespace kahost {

// What follows the last '.' of the name's last component, in lower case;
// empty when there is none.
inline std::string extensionOf(const std::string& path)
{
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos)
        return "";
    std::string ext = path.substr(dot + 1);
    for (char& c : ext)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

}  // namespace kahost
