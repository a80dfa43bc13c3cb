#include "io/codecs/codec_text.h"

#include <cstring>

namespace kahost {

std::string withArticle(const char* label)
{
    return std::string(std::strchr("AEIOU", label[0]) != nullptr ? "not an " : "not a ") + label;
}

}  // namespace kahost
