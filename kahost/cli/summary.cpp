#include "cli/summary.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace kahost {

namespace {

template <typename T>
std::string numberText(T value)
{
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

template <typename T>
std::string rangeText(const kaArray_tag* array)
{
    const T* data = dataOf<T>(array);
    const std::uint64_t count = kaGetNumberOfElements(array);
    bool any = false;
    T low{}, high{};
    for (std::uint64_t k = 0; k < count; ++k) {
        const T v = data[k];
        if constexpr (std::is_floating_point<T>::value)
            if (std::isnan(v))
                continue;
        if (!any || v < low)
            low = v;
        if (!any || v > high)
            high = v;
        any = true;
    }
    if (count == 0)
        return "empty";
    if (!any)
        return "all NaN";
    return "min " + numberText(low) + ", max " + numberText(high);
}

}  // namespace

std::string dimensionText(const kaArray_tag* array)
{
    std::string text;
    for (std::size_t d : dimensionsOf(array))
        text += (text.empty() ? "" : "x") + std::to_string(d);
    return text;
}

std::string summarize(const kaArray_tag* array)
{
    const ClassInfo* info = findClass(kaGetClassID(array));
    std::string text = std::string(info ? info->name : "unknown") + (kaIsComplex(array) ? " complex " : " ") +
                       dimensionText(array) + ", ";
    switch (kaGetClassID(array)) {
    case kaUINT8_CLASS: return text + rangeText<std::uint8_t>(array);
    case kaUINT16_CLASS: return text + rangeText<std::uint16_t>(array);
    case kaUINT32_CLASS: return text + rangeText<std::uint32_t>(array);
    case kaUINT64_CLASS: return text + rangeText<std::uint64_t>(array);
    case kaINT8_CLASS: return text + rangeText<std::int8_t>(array);
    case kaINT16_CLASS: return text + rangeText<std::int16_t>(array);
    case kaINT32_CLASS: return text + rangeText<std::int32_t>(array);
    case kaINT64_CLASS: return text + rangeText<std::int64_t>(array);
    case kaLOGICAL_CLASS: return text + rangeText<std::uint8_t>(array);
    case kaSINGLE_CLASS: return text + rangeText<float>(array);
    case kaDOUBLE_CLASS: return text + rangeText<double>(array);
    default: return text + "values not shown";
    }
}

}  // namespace kahost
