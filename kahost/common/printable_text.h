// Text from files and libraries made safe to print on a terminal.
#pragma once

#include <string>

namespace kahost {

// Text as it may be printed on a terminal: control characters and bytes that
// are not UTF-8 as \xNN, the rest as it is. Every message that carries
// text from a file (a name, a library's complaint about it) passes through
// here, so that a file cannot send the terminal escape sequences. Applying
// it twice changes nothing.
std::string printableText(const std::string& text);

}  // namespace kahost
