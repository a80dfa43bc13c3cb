#include "formats/vips_text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kahost {

namespace {

// The length of the valid UTF-8 sequence at `at` (of `left` bytes), or 0.
std::size_t utf8Length(const unsigned char* at, std::size_t left)
{
    const unsigned char lead = at[0];
    const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || length > left)
        return 0;
    for (std::size_t k = 1; k < length; ++k)
        if ((at[k] & 0xc0) != 0x80)
            return 0;
    std::uint32_t code = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k)
        code = (code << 6) | (at[k] & 0x3f);
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;  // overlong, past Unicode, or a surrogate
    return length;
}

}  // namespace

std::string printableText(const std::string& text)
{
    std::string shown;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t k = 0; k < text.size();) {
        const std::size_t length = utf8Length(bytes + k, text.size() - k);
        if (length == 0 || (length == 1 && (bytes[k] < 0x20 || bytes[k] == 0x7f))) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", bytes[k]);
            shown += escaped;
            ++k;
            continue;
        }
        shown.append(text, k, length);
        k += length;
    }
    return shown;
}

std::string withArticle(const char* label)
{
    return std::string(std::strchr("AEIOU", label[0]) != nullptr ? "not an " : "not a ") + label;
}

}  // namespace kahost
