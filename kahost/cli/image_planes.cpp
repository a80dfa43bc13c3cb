#include "cli/image_planes.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/host_failure.h"
#include "io/array_files.h"

namespace kahost {

namespace {

// `planes` planes of `image` from plane `first` on, lent over its memory.
ArrayPtr lendPlanes(const kaArray_tag* image, std::size_t first, std::size_t planes)
{
    std::vector<std::size_t> dims = dimensionsOf(image);
    dims.resize(std::max<std::size_t>(dims.size(), 2), 1);
    const std::size_t offset = first * dims[0] * dims[1] * elementSizeOf(image);
    if (dims.size() > 2)
        dims[2] = planes;
    if (dims.size() > 2 && planes == 1)
        dims.pop_back();
    auto* real = static_cast<unsigned char*>(kaGetData(image));
    auto* imag = static_cast<unsigned char*>(kaGetImagData(image));
    return lendArray(kaGetClassID(image), dims, real + offset, imag ? imag + offset : nullptr);
}

}  // namespace

ArrayPtr lendPlane(const kaArray_tag* image, std::size_t channel) { return lendPlanes(image, channel, 1); }

ArrayPtr colourPlanes(const kaArray_tag* image, std::size_t alphaChannels)
{
    return lendPlanes(image, 0, dimensionsOf(image)[2] - alphaChannels);
}

bool copyOver(const kaArray_tag* mapped, const kaArray_tag* planes)
{
    if (kaGetClassID(mapped) != kaGetClassID(planes) || kaIsComplex(mapped) != kaIsComplex(planes) ||
        dimensionsOf(mapped) != dimensionsOf(planes))
        return false;
    const std::size_t bytes = kaGetNumberOfElements(mapped) * elementSizeOf(mapped);
    if (bytes == 0)
        return true;
    std::memmove(kaGetData(planes), kaGetData(mapped), bytes);
    if (kaIsComplex(mapped))
        std::memmove(kaGetImagData(planes), kaGetImagData(mapped), bytes);
    return true;
}

ReferenceImage readReferenceImage(const std::string& path)
{
    ReferenceImage reference;
    ImageDetails details;
    reference.file = readArrayFile(path, details);
    if (details.alphaChannels > 0)
        reference.counted = colourPlanes(reference.file.get(), details.alphaChannels);
    return reference;
}

}  // namespace kahost
