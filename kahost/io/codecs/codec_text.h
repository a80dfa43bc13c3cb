// Wording shared by both codec libraries' messages and attribute names.
#pragma once

#include <string>

namespace kahost {

// "not a PNG", "not an OpenEXR".
std::string withArticle(const char* label);

inline bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace kahost
