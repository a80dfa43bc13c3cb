#include "channel_mapping.h"

#include <cstring>

#include "formats/array_files.h"
#include "curves.h"
#include "file_extension.h"
#include "host_failure.h"

namespace kahost {

namespace {

bool isEqualize(const std::string& argument) { return argument.substr(0, argument.find(':')) == "equalize"; }

std::size_t channelsOf(const std::vector<std::size_t>& dims) { return dims.size() >= 3 ? dims[2] : 1; }

}  // namespace

ChannelCurve::ChannelCurve(const std::string& argument) : argument_(argument)
{
    if (isEqualize(argument)) {
        // Checked now on a stand-in, so that a malformed one is refused
        // before any image is read.
        const ArrayPtr sample = createArray(kaUINT8_CLASS, {1, 1});
        makeCurve(argument, sample.get());
        return;
    }
    fixed_ = curveNamedBy(argument, nullptr);
    if (fixed_ == nullptr)
        fixed_ = readArrayFile(argument);
}

ArrayPtr ChannelCurve::madeFrom(const kaArray_tag* plane) const
{
    if (fixed_ == nullptr)
        return makeCurve(argument_, plane);
    return nullptr;
}

std::size_t colourChannels(const kaArray_tag* image, bool hasAlpha)
{
    return channelsOf(dimensionsOf(image)) - (hasAlpha ? 1 : 0);
}

MappedImage mapChannels(const Module& module, ArrayPtr image, const std::vector<ChannelCurve>& curves, bool keepAlpha,
                        const std::string& name)
{
    const std::vector<std::size_t> dims = dimensionsOf(image.get());
    if (dims.size() > 3)
        throw HostFailure(name, "expected an H x W or H x W x C image, not " + std::to_string(dims.size()) + " dimensions");
    const std::size_t channels = channelsOf(dims);
    const std::size_t colours = colourChannels(image.get(), keepAlpha);
    if (curves.size() != 1 && curves.size() != colours)
        throw HostFailure(name, std::to_string(curves.size()) + " curves given for " + std::to_string(colours) +
                                    (colours == 1 ? " colour channel" : " colour channels") +
                                    ": give one curve, or one per colour channel");

    MappedImage mapped;
    const auto take = [&](CallResult& result) {
        mapped.warnings.insert(mapped.warnings.end(), result.warnings.begin(), result.warnings.end());
        if (result.error)
            mapped.error = result.error;
        else if (result.output == nullptr)
            throw HostFailure(name, "the module returned no output");
        return !result.error;
    };

    // One curve for the whole image: a single call, no planes.
    if (curves.size() == 1 && curves[0].fixed() != nullptr && colours == channels) {
        CallResult result = module.call(1, {image.get(), curves[0].fixed()});
        if (take(result))
            mapped.image = std::move(result.output);
        return mapped;
    }

    const std::size_t planeElements = dims[0] * (dims.size() >= 2 ? dims[1] : 1);
    const std::size_t planeBytes = planeElements * elementSizeOf(image.get());
    auto* real = static_cast<unsigned char*>(kaGetData(image.get()));
    auto* imag = static_cast<unsigned char*>(kaGetImagData(image.get()));
    for (std::size_t c = 0; c < colours; ++c) {
        const ArrayPtr plane = lendArray(kaGetClassID(image.get()), {dims[0], dims.size() >= 2 ? dims[1] : 1},
                                         real + c * planeBytes, imag ? imag + c * planeBytes : nullptr);
        const ChannelCurve& curve = curves[curves.size() == 1 ? 0 : c];
        const ArrayPtr made = curve.madeFrom(plane.get());
        CallResult result = module.call(1, {plane.get(), made ? made.get() : curve.fixed()});
        if (!take(result))
            return mapped;
        if (kaGetNumberOfElements(result.output.get()) != planeElements || elementSizeOf(result.output.get()) * planeElements != planeBytes)
            throw HostFailure(name, "the module returned an output of another shape");
        if (planeBytes > 0)
            std::memcpy(real + c * planeBytes, kaGetData(result.output.get()), planeBytes);
    }
    mapped.image = std::move(image);
    return mapped;
}

}  // namespace kahost
