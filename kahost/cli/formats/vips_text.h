// Text from files and from libvips's messages, made fit for the host's own.
#pragma once

#include <string>

namespace kahost {

// The text with its control characters and any bytes that are not valid
// UTF-8 written as \xNN, so that bytes from a file never reach the terminal
// as they are.
std::string printableText(const std::string& text);

// "not a PNG", "not an OpenEXR".
std::string withArticle(const char* label);

}  // namespace kahost
