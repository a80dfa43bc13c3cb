#include "cli/edit_session.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "cli/curve_tables.h"
#include "cli/failure_text.h"
#include "cli/image_planes.h"
#include "common/host_failure.h"
#include "common/module_lookup.h"
#include "curves/curves.h"
#include "io/array_files.h"
#include "io/npy_file.h"
#include "io/output_file.h"

namespace kahost {

namespace {

// Largest value of an integer class's levels: 2^B - 1 with --bits B.
double topLevel(kaClassID id, unsigned bits)
{
    if (bits != 0)
        return double((std::uint64_t(1) << bits) - 1);
    return id == kaUINT8_CLASS ? 255.0 : 65535.0;
}

// What the page shows for a value: 0 to 255, integer levels rounded to the
// nearest, floating values over [0, 1].
unsigned char displayLevel(double value, kaClassID id, unsigned bits)
{
    if (id == kaUINT8_CLASS && bits == 0)
        return static_cast<unsigned char>(value);
    if (id == kaUINT8_CLASS || id == kaUINT16_CLASS) {
        const std::uint64_t top = std::uint64_t(topLevel(id, bits));
        const std::uint64_t v = std::min(std::uint64_t(value), top);
        return static_cast<unsigned char>((v * 255 + top / 2) / top);
    }
    if (!(value > 0))
        return 0;  // NaN too
    return static_cast<unsigned char>(std::min(value, 1.0) * 255 + 0.5);
}

std::size_t histogramBin(double value, kaClassID id, unsigned bits)
{
    if (id == kaUINT8_CLASS || id == kaUINT16_CLASS) {
        const double top = topLevel(id, bits);
        return std::size_t(std::min(value, top) * 256 / (top + 1));
    }
    return std::size_t(std::clamp(value, 0.0, 1.0) * 255 + 0.5);
}

// Each colour plane's values in 256 bins (`histogram`'s size gives the
// planes counted); NaN is left out.
template <typename T>
void countLevels(const kaArray_tag* image, std::vector<std::vector<std::uint64_t>>& histogram, unsigned bits)
{
    const std::vector<std::size_t> dims = dimensionsOf(image);
    const std::size_t plane = dims[0] * dims[1];
    const kaClassID id = kaGetClassID(image);
    const T* values = dataOf<T>(image);
    for (std::size_t c = 0; c < histogram.size(); ++c) {
        std::vector<std::uint64_t>& bins = histogram[c];
        const T* from = values + plane * c;
        if constexpr (std::is_integral<T>::value) {
            // A bin per level first, summed into 256 after.
            std::vector<std::uint64_t> levels(std::size_t(std::numeric_limits<T>::max()) + 1, 0);
            for (std::size_t k = 0; k < plane; ++k)
                ++levels[from[k]];
            for (std::size_t v = 0; v < levels.size(); ++v)
                bins[std::min<std::size_t>(255, histogramBin(double(v), id, bits))] += levels[v];
        } else {
            for (std::size_t k = 0; k < plane; ++k)
                if (!std::isnan(from[k]))
                    ++bins[std::min<std::size_t>(255, histogramBin(double(from[k]), id, bits))];
        }
    }
}

template <typename T>
double elementAt(const kaArray_tag* array, std::size_t k)
{
    return double(dataOf<T>(array)[k]);
}

double valueAt(const kaArray_tag* array, std::size_t k)
{
    switch (kaGetClassID(array)) {
    case kaUINT8_CLASS: return elementAt<std::uint8_t>(array, k);
    case kaUINT16_CLASS: return elementAt<std::uint16_t>(array, k);
    case kaSINGLE_CLASS: return elementAt<float>(array, k);
    default: return elementAt<double>(array, k);
    }
}

// The image shrunk by a whole factor, each preview pixel the mean of its
// block (integers rounded to the nearest), in the image's class.
template <typename T>
void shrinkInto(const kaArray_tag* image, kaArray_tag* preview, std::size_t factor)
{
    const std::vector<std::size_t> in = dimensionsOf(image), out = dimensionsOf(preview);
    const std::size_t H = in[0], W = in[1], h = out[0], w = out[1], C = out.size() > 2 ? out[2] : 1;
    const T* from = dataOf<T>(image);
    T* to = dataOf<T>(preview);
    std::vector<double> sums(h);
    std::vector<std::size_t> counts(h);
    for (std::size_t c = 0; c < C; ++c)
        for (std::size_t x = 0; x < w; ++x) {
            std::fill(sums.begin(), sums.end(), 0.0);
            std::fill(counts.begin(), counts.end(), 0);
            for (std::size_t X = x * factor; X < std::min(W, (x + 1) * factor); ++X) {
                const T* column = from + H * (X + W * c);
                for (std::size_t Y = 0; Y < H; ++Y) {
                    sums[Y / factor] += double(column[Y]);
                    ++counts[Y / factor];
                }
            }
            for (std::size_t y = 0; y < h; ++y) {
                const double mean = sums[y] / double(counts[y]);
                to[y + h * (x + w * c)] = std::is_integral<T>::value ? T(std::floor(mean + 0.5)) : T(mean);
            }
        }
}

void appendLittleEndian(std::vector<unsigned char>& bytes, std::uint16_t value)
{
    bytes.push_back(static_cast<unsigned char>(value & 0xff));
    bytes.push_back(static_cast<unsigned char>(value >> 8));
}

std::string moduleErrorText(const Message& error) { return error.identifier + ": " + error.text; }

bool isEditedClass(kaClassID id)
{
    return id == kaUINT8_CLASS || id == kaUINT16_CLASS || id == kaSINGLE_CLASS || id == kaDOUBLE_CLASS;
}

// An H x W (x C) array as the page takes it: rows top to bottom, each
// pixel's channels side by side; uint8 and uint16 elements as they are
// (little-endian), other classes as display levels.
std::vector<unsigned char> packedPixels(const kaArray_tag* array)
{
    const std::vector<std::size_t> dims = dimensionsOf(array);
    const kaClassID id = kaGetClassID(array);
    const std::size_t h = dims[0], w = dims[1], channels = dims.size() > 2 ? dims[2] : 1;
    std::vector<unsigned char> pixels;
    pixels.reserve(h * w * channels * (id == kaUINT16_CLASS ? 2 : 1));
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
            for (std::size_t c = 0; c < channels; ++c) {
                const double v = valueAt(array, y + h * (x + w * c));
                if (id == kaUINT8_CLASS)
                    pixels.push_back(static_cast<unsigned char>(v));
                else if (id == kaUINT16_CLASS)
                    appendLittleEndian(pixels, static_cast<std::uint16_t>(v));
                else
                    pixels.push_back(displayLevel(v, id, 0));
            }
    return pixels;
}

// Rows [top, top + h) and columns [left, left + w) of an image, every channel.
ArrayPtr cropOf(const kaArray_tag* image, std::size_t top, std::size_t left, std::size_t h, std::size_t w)
{
    std::vector<std::size_t> dims = dimensionsOf(image);
    const std::size_t H = dims[0], W = dims[1], channels = dims.size() > 2 ? dims[2] : 1;
    const std::size_t size = elementSizeOf(image);
    dims[0] = h;
    dims[1] = w;
    ArrayPtr crop = createArrayFor("region", kaGetClassID(image), dims);
    const auto* from = static_cast<const unsigned char*>(kaGetData(image));
    auto* to = static_cast<unsigned char*>(kaGetData(crop.get()));
    for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t x = 0; x < w; ++x)
            std::memcpy(to + (h * (x + w * c)) * size, from + (top + H * (left + x + W * c)) * size, h * size);
    return crop;
}

}  // namespace

std::string randomToken(std::size_t bytes)
{
    std::vector<unsigned char> random(bytes);
    for (std::size_t done = 0; done < bytes;) {
        const ssize_t n = ::getrandom(random.data() + done, bytes - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw HostFailure("edit", std::string("no random token: ") + std::strerror(errno));
        done += std::size_t(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : random) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

bool sameSecret(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t k = 0; k < a.size(); ++k)
        difference |= static_cast<unsigned char>(a[k] ^ b[k]);
    return difference == 0;
}

EditSession::EditSession(EditOptions options) : options_(std::move(options)), module_(loadModuleNamed("tonelut"))
{
    if (options_.curves.empty())
        options_.curves.push_back("points:0,0/1,1");
    filesRead_.push_back(options_.image);
    for (const std::string& curve : options_.curves)
        if (const std::string file = fileReadBy(curve); !file.empty())
            filesRead_.push_back(file);
    if (!options_.output.empty())
        checkWritable(nullptr, options_.output, filesRead_);

    ImageDetails details;
    ArrayPtr image = readArrayFile(options_.image, details);
    const kaClassID id = kaGetClassID(image.get());
    const std::vector<std::size_t> dims = dimensionsOf(image.get());
    if (!isEditedClass(id) || kaIsComplex(image.get()) || dims.size() < 2 || dims.size() > 3)
        throw HostFailure(options_.image,
                          "the editor opens real uint8, uint16, single and double images of H x W or "
                          "H x W x C, not this array");
    if (!options_.output.empty())
        checkWritableFromHeader(options_.image, 0, options_.output);

    EditPreview& p = preview_;
    p.id = id;
    p.imageHeight = dims[0];
    p.imageWidth = dims[1];
    p.channels = dims.size() > 2 ? dims[2] : 1;
    p.alpha = details.alphaChannels > 0;
    p.colours = colourChannels(image.get(), p.alpha);
    if (p.colours == 0)
        throw HostFailure(options_.image, "the image has no colour channel");
    p.tables = id == kaUINT8_CLASS || id == kaUINT16_CLASS;
    const std::size_t longest = std::max(p.imageHeight, p.imageWidth);
    const std::size_t factor = std::max<std::size_t>(1, (longest + editPreviewSide - 1) / editPreviewSide);
    p.height = (p.imageHeight + factor - 1) / factor;
    p.width = (p.imageWidth + factor - 1) / factor;
    std::vector<std::size_t> previewDims = {p.height, p.width};
    if (dims.size() > 2)
        previewDims.push_back(p.channels);
    previewArray_ = createArrayFor(options_.image, id, previewDims);
    if (p.height * p.width > 0) {
        switch (id) {
        case kaUINT8_CLASS: shrinkInto<std::uint8_t>(image.get(), previewArray_.get(), factor); break;
        case kaUINT16_CLASS: shrinkInto<std::uint16_t>(image.get(), previewArray_.get(), factor); break;
        case kaSINGLE_CLASS: shrinkInto<float>(image.get(), previewArray_.get(), factor); break;
        default: shrinkInto<double>(image.get(), previewArray_.get(), factor); break;
        }
    }

    // The histogram counts the whole image, not the preview.
    histogram_.assign(p.colours, std::vector<std::uint64_t>(256, 0));
    switch (id) {
    case kaUINT8_CLASS: countLevels<std::uint8_t>(image.get(), histogram_, options_.bits); break;
    case kaUINT16_CLASS: countLevels<std::uint16_t>(image.get(), histogram_, options_.bits); break;
    case kaSINGLE_CLASS: countLevels<float>(image.get(), histogram_, options_.bits); break;
    default: countLevels<double>(image.get(), histogram_, options_.bits); break;
    }
    image.reset();
    // What the decoders left free goes back to the system: the server
    // holds the preview from here on, not the image.
    ::malloc_trim(0);

    p.pixels = packedPixels(previewArray_.get());
    if (p.tables) {
        const std::size_t levels = id == kaUINT8_CLASS ? 256 : 65536;
        ramp_ = createArrayFor("edit", id, {levels, 1});
        for (std::size_t k = 0; k < levels; ++k) {
            if (id == kaUINT8_CLASS)
                dataOf<std::uint8_t>(ramp_.get())[k] = static_cast<std::uint8_t>(k);
            else
                dataOf<std::uint16_t>(ramp_.get())[k] = static_cast<std::uint16_t>(k);
        }
    }
    // The start-up curves are refused here, before anything is served.
    evaluate(options_.curves);
}

std::string EditSession::applyRefusal() const
{
    return options_.output.empty() ? "no OUTPUT: start kahost edit with -o OUTPUT to apply the curve" : "";
}

ArrayPtr EditSession::readImage() const
{
    ImageDetails details;
    return readArrayFile(options_.image, details);
}

std::vector<ChannelCurve> EditSession::channelCurves(const std::vector<std::string>& curves,
                                                     std::vector<std::size_t>* columns)
{
    if (curves.empty())
        throw HostFailure("curve", "no curve given");
    std::vector<ChannelCurve> all;
    for (const std::string& text : curves) {
        // The page names no files: a curve file, or match's reference, is
        // read only when given with -c at start.
        const bool givenAtStart =
            std::find(options_.curves.begin(), options_.curves.end(), text) != options_.curves.end();
        if (!givenAtStart && (!isCurveSpec(text) || !fileReadBy(text).empty()))
            throw HostFailure(text,
                              "the page takes curves written out (gamma:0.5, points:...); a curve file is "
                              "given with -c when kahost edit starts");
        std::vector<ChannelCurve> some = withCurveWarningsPrinted([&] { return channelCurvesOf(text, options_.bits); });
        if (columns != nullptr)
            columns->push_back(some.size());
        for (ChannelCurve& curve : some)
            all.push_back(std::move(curve));
    }
    const std::size_t colours = preview_.colours;
    if (all.size() != 1 && all.size() != colours)
        throw HostFailure(options_.image, std::to_string(all.size()) + " curves given for " + std::to_string(colours) +
                                              (colours == 1 ? " colour channel" : " colour channels") +
                                              ": give one curve, or one per colour channel");
    return all;
}

const kaArray_tag* EditSession::curveForChannel(const std::vector<ChannelCurve>& curves,
                                                const std::vector<std::string>& texts, std::size_t c, ArrayPtr& made)
{
    const ChannelCurve& curve = curves[curves.size() == 1 ? 0 : c];
    if (!curve.madePerPlane()) {
        const kaArray_tag* sample = ramp_ ? ramp_.get() : previewArray_.get();
        return curve.curveFor(sample, c, made, options_.image);
    }
    // Made from the whole image's channel c, as `kahost map` makes it.
    const std::string& text = texts[curves.size() == 1 ? 0 : c];
    const auto key = std::make_pair(text, c);
    if (const auto found = madeCurves_.find(key); found != madeCurves_.end())
        return found->second.get();
    ArrayPtr image = readImage();
    if (madeCurves_.size() > 64)
        madeCurves_.clear();
    for (std::size_t k = 0; k < preview_.colours; ++k) {
        const ArrayPtr plane = preview_.channels > 1 ? lendPlane(image.get(), k) : nullptr;
        ArrayPtr mine;
        const kaArray_tag* from = curve.curveFor(plane ? plane.get() : image.get(), k, mine, text);
        if (!mine) {
            mine = createArrayFor(text, kaDOUBLE_CLASS, {kaGetNumberOfElements(from), 1});
            std::memcpy(kaGetData(mine.get()), kaGetData(from), dataBytesOf(from));
        }
        madeCurves_[std::make_pair(text, k)] = std::move(mine);
    }
    return madeCurves_[key].get();
}

CurveEvaluation EditSession::evaluate(const std::vector<std::string>& texts)
{
    const std::lock_guard<std::mutex> lock(turn_);
    CurveEvaluation result;
    const std::vector<ChannelCurve> curves = channelCurves(texts, &result.columns);
    // A text per curve, for the curves made from the image.
    std::vector<std::string> names;
    for (std::size_t k = 0; k < texts.size(); ++k)
        names.insert(names.end(), result.columns[k], texts[k]);

    const EditPreview& p = preview_;
    if (!p.tables)
        result.pixels = p.pixels;
    for (std::size_t c = 0; c < p.colours; ++c) {
        ArrayPtr made;
        const kaArray_tag* curve = curveForChannel(curves, names, c, made);
        ChannelView view;
        const double* values = dataOf<double>(curve);
        const std::size_t n = kaGetNumberOfElements(curve);
        std::size_t last = n - 1;
        if (options_.bits != 0 && p.tables)
            last = std::min<std::size_t>(last, (std::size_t(1) << options_.bits) - 1);
        const std::size_t samples = std::min<std::size_t>(last + 1, 1025);
        for (std::size_t i = 0; i < samples; ++i) {
            const std::size_t k =
                samples == 1 ? 0 : std::size_t(std::llround(double(i) * double(last) / double(samples - 1)));
            view.x.push_back(last == 0 ? 0.0 : double(k) / double(last));
            view.y.push_back(values[k]);
        }
        const std::string& name = names[curves.size() == 1 ? 0 : c];
        if (p.tables) {
            CallResult mapped = module_.call(1, {ramp_.get(), curve});
            if (mapped.error)
                throw HostFailure(name, moduleErrorText(*mapped.error));
            const std::size_t levels = kaGetNumberOfElements(ramp_.get());
            view.table.resize(levels);
            for (std::size_t k = 0; k < levels; ++k)
                view.table[k] = displayLevel(valueAt(mapped.output.get(), k), p.id, options_.bits);
        } else {
            mapChannelInto(result.pixels, previewArray_.get(), c, curve, name);
        }
        result.channels.push_back(std::move(view));
    }
    return result;
}

void EditSession::mapChannelInto(std::vector<unsigned char>& pixels, const kaArray_tag* image, std::size_t c,
                                 const kaArray_tag* curve, const std::string& name) const
{
    const std::vector<std::size_t> dims = dimensionsOf(image);
    const std::size_t h = dims[0], w = dims[1], channels = dims.size() > 2 ? dims[2] : 1;
    if (h * w == 0)
        return;
    const ArrayPtr plane = channels > 1 ? lendPlane(image, c) : nullptr;
    CallResult mapped = module_.call(1, {plane ? plane.get() : image, curve});
    if (mapped.error)
        throw HostFailure(name, moduleErrorText(*mapped.error));
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
            pixels[(y * w + x) * channels + c] = displayLevel(valueAt(mapped.output.get(), y + h * x), preview_.id, 0);
}

EditRegion EditSession::region(std::size_t centreX, std::size_t centreY, const std::vector<std::string>& texts)
{
    const std::lock_guard<std::mutex> lock(turn_);
    std::vector<std::size_t> columns;
    const std::vector<ChannelCurve> curves = channelCurves(texts, &columns);
    std::vector<std::string> names;
    for (std::size_t k = 0; k < texts.size(); ++k)
        names.insert(names.end(), columns[k], texts[k]);
    const EditPreview& p = preview_;
    EditRegion region;
    region.width = std::min(editRegionWidth, p.imageWidth);
    region.height = std::min(editRegionHeight, p.imageHeight);
    region.left = std::min(p.imageWidth - region.width, centreX - std::min(centreX, region.width / 2));
    region.top = std::min(p.imageHeight - region.height, centreY - std::min(centreY, region.height / 2));
    const ArrayPtr crop = [&] {
        const ArrayPtr image = readImage();
        return cropOf(image.get(), region.top, region.left, region.height, region.width);
    }();
    region.pixels = packedPixels(crop.get());
    if (!p.tables) {
        region.mapped = region.pixels;
        for (std::size_t c = 0; c < p.colours; ++c) {
            ArrayPtr made;
            const kaArray_tag* curve = curveForChannel(curves, names, c, made);
            mapChannelInto(region.mapped, crop.get(), c, curve, names[curves.size() == 1 ? 0 : c]);
        }
    }
    return region;
}

std::string EditSession::apply(const std::vector<std::string>& texts)
{
    const std::lock_guard<std::mutex> lock(turn_);
    if (options_.output.empty())
        throw HostFailure("Apply", applyRefusal());
    const std::vector<ChannelCurve> curves = channelCurves(texts, nullptr);
    const std::string& output = options_.output;
    // As `kahost map -c CURVE... -o OUTPUT IMAGE` writes it.
    const OutputTarget target = checkWritable(nullptr, output, filesRead_);
    checkWritableFromHeader(options_.image, 0, output);
    ImageDetails details;
    ArrayPtr image = readArrayFile(options_.image, details);
    const bool keepAlpha = details.alphaChannels > 0;
    MappedImage mapped = mapChannels(module_, std::move(image), curves, keepAlpha, options_.image);
    if (mapped.error)
        throw HostFailure(options_.image, moduleErrorText(*mapped.error));
    WriteOptions writeOptions;
    writeOptions.source = &details;
    checkArrayFits(mapped.image.get(), output);
    TemporaryFile file(target);
    writeArrayInto(mapped.image.get(), output, file, writeOptions);
    mapped.image.reset();
    file.commit();
    return "wrote " + output;
}

std::string EditSession::download(const std::vector<std::string>& texts, const std::string& format)
{
    const std::lock_guard<std::mutex> lock(turn_);
    if (format != "cube" && format != "csv" && format != "npy")
        throw HostFailure(format, "a curve is downloaded as cube, csv or npy");
    channelCurves(texts, nullptr);
    // The image's colour planes as `kahost curve --image IMAGE` takes them;
    // a stand-in of its class and channels unless a curve counts them.
    ArrayPtr image, colour;
    if (std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return isMadeFromImage(t); })) {
        ImageDetails details;
        image = readArrayFile(options_.image, details);
        if (details.alphaChannels > 0)
            colour = colourPlanes(image.get(), details.alphaChannels);
    } else {
        std::vector<std::size_t> dims = {1, 1};
        if (preview_.colours > 1)
            dims.push_back(preview_.colours);
        image = createArray(preview_.id, dims);
    }
    const std::size_t length = options_.bits != 0 ? std::size_t(1) << options_.bits : 0;
    const std::vector<NamedCurve> curves =
        withCurveWarningsPrinted([&] { return curvesOf(texts, colour ? colour.get() : image.get(), length); });
    const std::string name = "curve." + format;
    if (format == "cube")
        return cubeText(curves, name);
    if (format == "csv")
        return csvText(curves, name);
    // The .npy writer writes to a file: one in memory, never on disk.
    const int fd = ::memfd_create("kahost-edit-curve", MFD_CLOEXEC);
    if (fd < 0)
        throw HostFailure(name, std::strerror(errno));
    std::string bytes;
    try {
        writeNpyFile(tableOf(curves, name).get(), fd, name);
        const off_t size = ::lseek(fd, 0, SEEK_END);
        bytes.resize(std::size_t(std::max<off_t>(size, 0)));
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, off_t(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw HostFailure(name, std::strerror(errno));
            done += std::size_t(n);
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return bytes;
}

}  // namespace kahost
