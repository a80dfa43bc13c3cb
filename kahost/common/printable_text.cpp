#include "common/printable_text.h"

namespace kahost {

namespace {

// The length of the UTF-8 sequence that starts text[k], or 0 when none does
// (overlong forms, surrogates and code points past U+10FFFF among them).
std::size_t utf8Length(const std::string& text, std::size_t k)
{
    const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const unsigned lead = byte(k);
    const auto continuation = [&](std::size_t i) { return (byte(i) & 0xc0u) == 0x80u; };
    if (lead >= 0xc2 && lead <= 0xdf)
        return continuation(k + 1) ? 2 : 0;
    if (lead >= 0xe0 && lead <= 0xef) {
        const unsigned second = byte(k + 1);
        if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second > 0x9f))
            return 0;
        return continuation(k + 1) && continuation(k + 2) ? 3 : 0;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        const unsigned second = byte(k + 1);
        if ((lead == 0xf0 && second < 0x90) || (lead == 0xf4 && second > 0x8f))
            return 0;
        return continuation(k + 1) && continuation(k + 2) && continuation(k + 3) ? 4 : 0;
    }
    return 0;
}

}  // namespace

std::string printableText(const std::string& text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < text.size();) {
        const auto c = static_cast<unsigned char>(text[k]);
        if (c >= 0x20 && c < 0x7f) {
            out += char(c);
            ++k;
        } else if (const std::size_t length = c >= 0x80 ? utf8Length(text, k) : 0) {
            out.append(text, k, length);
            k += length;
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
            ++k;
        }
    }
    return out;
}

}  // namespace kahost
