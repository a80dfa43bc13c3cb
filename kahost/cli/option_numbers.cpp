#include "cli/option_numbers.h"

#include "common/host_failure.h"

namespace kahost {

int qualityNumber(const std::string& text)
{
    const int quality = wholeNumber(text, "--quality");
    if (quality < 1 || quality > 100)
        throw HostFailure("--quality", "must be from 1 to 100");
    return quality;
}

int pageNumber(const std::string& text)
{
    const int page = wholeNumber(text, "--page");
    if (page < 0)
        throw HostFailure("--page", "must be at least 0");
    return page;
}

unsigned bitsNumber(const std::string& text)
{
    const int bits = wholeNumber(text, "--bits");
    if (bits < 1 || bits > 16)
        throw HostFailure("--bits", "must be from 1 to 16, not " + text);
    return unsigned(bits);
}

}  // namespace kahost
