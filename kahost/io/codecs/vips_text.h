// Wording shared by the libvips codecs' messages.
#pragma once

#include <string>

namespace kahost {

// "not a PNG", "not an OpenEXR".
std::string withArticle(const char* label);

}  // namespace kahost
