#include "cli/alpha_planes.h"

#include <cstring>
#include <vector>

#include "common/host_failure.h"
#include "io/array_files.h"

namespace kahost {

namespace {

std::vector<std::size_t> colourDimensions(const kaArray_tag* image, std::size_t alphaChannels)
{
    std::vector<std::size_t> dims = dimensionsOf(image);
    dims[2] -= alphaChannels;
    if (dims[2] == 1)
        dims.pop_back();
    return dims;
}

}  // namespace

ArrayPtr colourPlanes(const kaArray_tag* image, std::size_t alphaChannels)
{
    return lendArray(kaGetClassID(image), colourDimensions(image, alphaChannels), kaGetData(image));
}

ArrayPtr withAlphaOf(const kaArray_tag* mapped, const kaArray_tag* image, std::size_t alphaChannels)
{
    if (kaGetClassID(mapped) != kaGetClassID(image) || kaIsComplex(mapped) ||
        dimensionsOf(mapped) != colourDimensions(image, alphaChannels))
        return nullptr;
    ArrayPtr whole = createArrayFor("output", kaGetClassID(image), dimensionsOf(image));
    const std::size_t colourBytes = kaGetNumberOfElements(mapped) * elementSizeOf(mapped);
    const std::size_t wholeBytes = kaGetNumberOfElements(image) * elementSizeOf(image);
    auto* out = static_cast<unsigned char*>(kaGetData(whole.get()));
    std::memcpy(out, kaGetData(mapped), colourBytes);
    std::memcpy(out + colourBytes, static_cast<const unsigned char*>(kaGetData(image)) + colourBytes,
                wholeBytes - colourBytes);
    return whole;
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
