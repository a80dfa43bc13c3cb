/*
 * Turns one curve argument into curves ready to hand to a module, then runs an image through that
 * module with them. A ChannelCurve either holds arrays prepared in advance, picked by the image's
 * class, or leaves wide_ null and builds a curve from each plane when curveFor is called.
 * channelCurvesOf makes one such object, or one per column of a curve file, and mapChannels uses
 * their number and madePerPlane() to choose between a single module call and one call per colour
 * channel. Pointers from curveFor are borrowed from the ChannelCurve or from the caller's `made`,
 * so both must outlive the module call.
 */
#include "cli/channel_mapping.h"

#include "cli/image_planes.h"
#include "common/file_extension.h"
#include "common/host_failure.h"
#include "curves/curve_bits.h"
#include "curves/curve_sampling.h"
#include "curves/curves.h"
#include "io/array_files.h"

namespace kahost {

namespace {

// A two-dimensional array has no channel dimension and counts as one channel.
std::size_t channelsOf(const std::vector<std::size_t>& dims) { return dims.size() >= 3 ? dims[2] : 1; }

// An array file given as a curve, refused here, before any image is read,
// when it holds a NaN.
ArrayPtr curveArrayFile(const std::string& path)
{
    ArrayPtr curve = readArrayFile(path);
    refuseNaNElements(curve.get(), path);
    return curve;
}

}  // namespace

ChannelCurve::ChannelCurve(const std::string& argument, unsigned bits) : argument_(argument), bits_(bits)
{
    // The reference is loaded here once and shared by copies of this object. Returning early
    // leaves wide_ null, which is what marks the curve as made per plane.
    if (argument.rfind("match:", 0) == 0) {
        reference_ = std::make_shared<ReferenceImage>(readReferenceImage(matchReferenceOf(argument)));
        return;
    }
    if (isMadeFromImage(argument)) {
        // Checked now on a stand-in, so that a malformed one is refused
        // before any image is read.
        const ArrayPtr sample = createArray(kaUINT8_CLASS, {1, 1});
        // The result is dropped: only a failure matters here, and wide_ stays null so that
        // curveFor makes the real curve from each plane.
        makeCurve(argument, sample.get());
        return;
    }
    if (bits != 0) {
        // A null result means the argument is not a curve form, so it is read as an array file.
        // Either way keep() stretches the curve to full range.
        ArrayPtr curve = curveOnLowBits(argument, nullptr, bits);
        keep(curve ? std::move(curve) : curveArrayFile(argument));
    } else if (isCurveSpec(argument)) {
        narrow_ = std::shared_ptr<kaArray_tag>(makeCurve(argument, nullptr, 256).release(), ArrayDeleter());
        wide_ = std::shared_ptr<kaArray_tag>(makeCurve(argument, nullptr, 65536).release(), ArrayDeleter());
    } else {
        // Curve files come through the other constructor, a curve a column.
        keep(curveArrayFile(argument));
    }
}

ChannelCurve::ChannelCurve(const std::string& argument, ArrayPtr curve, unsigned bits)
    : argument_(argument), bits_(bits)
{
    keep(std::move(curve));
}

ChannelCurve::ChannelCurve(const std::string& argument, ArrayPtr narrow, ArrayPtr wide)
    : argument_(argument), bits_(0), narrow_(narrow.release(), ArrayDeleter()), wide_(wide.release(), ArrayDeleter())
{}

// Takes ownership of a finished curve and fills the slots curveFor picks from. bits_ must already
// be set, since it decides whether the curve is stored as it is or expanded.
void ChannelCurve::keep(ArrayPtr curve)
{
    if (bits_ == 0) {
        // Without --bits one array serves both slots, whatever its length.
        wide_ = std::shared_ptr<kaArray_tag>(curve.release(), ArrayDeleter());
        narrow_ = wide_;
        return;
    }
    wide_ = std::shared_ptr<kaArray_tag>(fullRangeCurve(curve.get(), bits_, kaUINT16_CLASS, argument_).release(),
                                         ArrayDeleter());
    // Above 8 bits narrow_ stays null; curveFor calls checkBitsFit before choosing a slot, so an
    // 8-bit plane is refused rather than given a null curve.
    if (bits_ <= 8)
        narrow_ = std::shared_ptr<kaArray_tag>(fullRangeCurve(curve.get(), bits_, kaUINT8_CLASS, argument_).release(),
                                               ArrayDeleter());
}

const kaArray_tag* ChannelCurve::curveFor(const kaArray_tag* plane, std::size_t channel, ArrayPtr& made,
                                          const std::string& name) const
{
    const kaClassID id = kaGetClassID(plane);
    if (bits_ != 0)
        checkBitsFit(bits_, id, name);
    if (reference_ != nullptr) {
        const kaArray_tag* whole = reference_->array();
        const std::vector<std::size_t> dims = dimensionsOf(whole);
        const std::size_t channels = channelsOf(dims);
        ArrayPtr lent;
        // A reference with one channel is used whole for every channel of the image; otherwise
        // channel c is matched to the reference's channel c, which must exist.
        if (channels > 1) {
            if (channel >= channels)
                throw HostFailure(name, "has more colour channels than the reference " + matchReferenceOf(argument_) +
                                            " (" + std::to_string(channels) + ")");
            lent = lendPlane(whole, channel);
        }
        // With --bits 12, levels is 4096 and the matched curve gets 4096 elements before being
        // expanded to the class's full range. Zero means no --bits, and the length then follows
        // the plane's class.
        const std::uint64_t levels = bits_ != 0 ? std::uint64_t(1) << bits_ : 0;
        made = matchCurve(plane, lent ? lent.get() : whole, levels != 0 ? levels : defaultCurveLength(plane), argument_,
                          levels);
        if (bits_ != 0)
            made = fullRangeCurve(made.get(), bits_, id, argument_);
        return made.get();
    }
    if (wide_ == nullptr) {
        if (bits_ == 0) {
            made = makeCurve(argument_, plane);
        } else {
            const ArrayPtr counted = curveOnLowBits(argument_, plane, bits_);
            made = fullRangeCurve(counted.get(), bits_, id, argument_);
        }
        return made.get();
    }
    return id == kaUINT8_CLASS || id == kaINT8_CLASS ? narrow_.get() : wide_.get();
}

// The tests run from the most specific form to the least: a table file with a length, a table file
// alone, another curve file, then anything else as a single argument.
std::vector<ChannelCurve> channelCurvesOf(const std::string& argument, unsigned bits)
{
    std::vector<ChannelCurve> curves;
    if (const std::optional<LutFileWithLength> given = lutFileWithLength(argument)) {
        for (ArrayPtr& column : readLutCurveColumns(given->path, given->length))
            curves.emplace_back(argument, std::move(column), bits);
    } else if (isLutCurveFile(argument)) {
        // A table is interpolated at the length each class needs, read once.
        const LutTable table = readLutTable(argument);
        // With --bits the length is fixed by the bit count, for example 1024 elements for 10 bits,
        // so one sampling per column is enough and the constructor expands it.
        if (bits != 0) {
            for (ArrayPtr& column : lutTableCurves(table, std::size_t(1) << bits))
                curves.emplace_back(argument, std::move(column), bits);
            return curves;
        }
        std::vector<ArrayPtr> narrow = lutTableCurves(table, 256);
        std::vector<ArrayPtr> wide = lutTableCurves(table, 65536);
        for (std::size_t c = 0; c < narrow.size(); ++c)
            curves.emplace_back(argument, std::move(narrow[c]), std::move(wide[c]));
    } else if (isCurveFile(argument)) {
        for (ArrayPtr& column : curvesNamedBy(argument, nullptr))
            curves.emplace_back(argument, std::move(column), bits);
    } else {
        curves.emplace_back(argument, bits);
    }
    return curves;
}

// RGBA with alpha set apart gives 3, gray+alpha gives 1.
std::size_t colourChannels(const kaArray_tag* image, bool hasAlpha)
{
    return channelsOf(dimensionsOf(image)) - (hasAlpha ? 1 : 0);
}

MappedImage mapChannels(const Module& module, ArrayPtr image, const std::vector<ChannelCurve>& curves, bool keepAlpha,
                        const std::string& name)
{
    const std::vector<std::size_t> dims = dimensionsOf(image.get());
    if (dims.size() > 3)
        throw HostFailure(name,
                          "expected an H x W or H x W x C image, not " + std::to_string(dims.size()) + " dimensions");
    const std::size_t channels = channelsOf(dims);
    // Alpha is taken to be the last channel. An RGBA image with keepAlpha has 3 colours, so 1 or 3
    // curves are accepted and 4 are refused.
    const std::size_t colours = colourChannels(image.get(), keepAlpha);
    if (curves.size() != 1 && curves.size() != colours)
        throw HostFailure(name, std::to_string(curves.size()) + " curves given for " + std::to_string(colours) +
                                    (colours == 1 ? " colour channel" : " colour channels") +
                                    ": give one curve, or one per colour channel");

    MappedImage mapped;
    // Collects warnings before looking at the error, so those of a failed call are kept too. A
    // false return tells the caller to stop, with mapped.image still null.
    const auto take = [&](CallResult& result) {
        mapped.warnings.insert(mapped.warnings.end(), result.warnings.begin(), result.warnings.end());
        if (result.error)
            mapped.error = result.error;
        else if (result.output == nullptr)
            throw HostFailure(name, "the module returned no output");
        return !result.error;
    };

    // One curve for every colour channel: a single call, on the whole image
    // or on its colour planes lent apart from the alpha.
    if (curves.size() == 1 && !curves[0].madePerPlane()) {
        const ArrayPtr colour = colours == channels ? nullptr : colourPlanes(image.get(), channels - colours);
        const kaArray_tag* input = colour ? colour.get() : image.get();
        ArrayPtr made;
        CallResult result = module.call(1, {input, curves[0].curveFor(input, 0, made, name)});
        if (!take(result))
            return mapped;
        // With no alpha to preserve, the module's output becomes the result directly, and its
        // class and shape are not compared with the input's.
        if (colour == nullptr) {
            mapped.image = std::move(result.output);
            return mapped;
        }
        // The colour planes share the image's memory, so copying over them updates the image
        // beside its untouched alpha.
        if (!copyOver(result.output.get(), colour.get()))
            throw HostFailure(name, "the module returned an output of another shape");
        mapped.image = std::move(image);
        return mapped;
    }

    // A curve a channel, or one made from each: a call a plane, its result
    // written back over the plane.
    for (std::size_t c = 0; c < colours; ++c) {
        // The curve is made from the plane before the result overwrites it, so each channel is
        // measured on its original values. If a later channel fails, the partly mapped image is
        // dropped, not returned.
        const ArrayPtr plane = lendPlane(image.get(), c);
        const ChannelCurve& curve = curves[curves.size() == 1 ? 0 : c];
        ArrayPtr made;
        CallResult result = module.call(1, {plane.get(), curve.curveFor(plane.get(), c, made, name)});
        if (!take(result))
            return mapped;
        if (!copyOver(result.output.get(), plane.get()))
            throw HostFailure(name, "the module returned an output of another shape");
    }
    mapped.image = std::move(image);
    return mapped;
}

}  // namespace kahost
