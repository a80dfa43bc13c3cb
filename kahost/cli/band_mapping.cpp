#include "cli/band_mapping.h"

#include <cstring>
#include <filesystem>
#include <utility>

#include "common/host_failure.h"
#include "io/element_size.h"

namespace kahost {

namespace {

// Channels first .. first + count - 1 of each of `pixels` pixels of
// `channels` samples, from `from` to `to` (either side gathered, the other
// interleaved); `gathering` says which.
template <std::size_t Size>
void moveChannels(const void* from, void* to, std::size_t pixels, std::size_t channels, std::size_t first,
                  std::size_t count, bool gathering)
{
    using Value = Element<Size>;
    const auto* in = static_cast<const Value*>(from);
    auto* out = static_cast<Value*>(to);
    for (std::size_t p = 0; p < pixels; ++p)
        for (std::size_t c = 0; c < count; ++c) {
            if (gathering)
                out[p * count + c] = in[p * channels + first + c];
            else
                out[p * channels + first + c] = in[p * count + c];
        }
}

void copyChannels(const void* from, void* to, std::size_t sampleSize, std::size_t pixels, std::size_t channels,
                  std::size_t first, std::size_t count, bool gathering)
{
    withElementSize(sampleSize, [&](auto size) {
        moveChannels<decltype(size)::value>(from, to, pixels, channels, first, count, gathering);
    });
}

}  // namespace

bool callableOnBands(const std::string& modulePath)
{
    return std::filesystem::path(modulePath).stem() == "tonelut";
}

BandCalls::BandCalls(const Module& module, int nOutputs, const BandedImage& image, std::vector<ChannelGroup> groups,
                     std::string moduleName)
    : module_(module),
      nOutputs_(nOutputs),
      image_(image),
      sampleSize_(findClass(image.id)->elementSize),
      groups_(std::move(groups)),
      moduleName_(std::move(moduleName))
{}

BandMapping BandCalls::mapping()
{
    return [this](std::size_t first, std::size_t rows, const void* in, void* out) { return map(first, rows, in, out); };
}

bool BandCalls::map(std::size_t first, std::size_t rows, const void* in, void* out)
{
    const std::size_t channels = image_.shape.channels, pixels = rows * image_.shape.width;
    const bool whole = groups_.size() == 1 && groups_[0].first == 0 && groups_[0].count == channels;
    if (!whole)
        std::memcpy(out, in, pixels * channels * sampleSize_);  // the channels no group maps
    std::vector<unsigned char> gathered, mapped;
    std::vector<Message> warnings;
    for (const ChannelGroup& group : groups_) {
        // Elementwise, so any shape of the same elements maps alike: a
        // column a row of the band, for the module's columns to share out.
        const std::vector<std::size_t> dims = {image_.shape.width * group.count, rows};
        void* from = const_cast<void*>(in);
        void* to = out;
        if (!whole) {
            gathered.resize(pixels * group.count * sampleSize_);
            mapped.resize(gathered.size());
            copyChannels(in, gathered.data(), sampleSize_, pixels, channels, group.first, group.count, true);
            from = gathered.data();
            to = mapped.data();
        }
        const ArrayPtr input = lendArray(image_.id, dims, from);
        std::vector<const kaArray_tag*> inputs = {input.get()};
        inputs.insert(inputs.end(), group.rest.begin(), group.rest.end());
        CallResult result = module_.call(nOutputs_, inputs, lendArray(image_.id, dims, to));
        warnings.insert(warnings.end(), result.warnings.begin(), result.warnings.end());
        if (result.error) {
            if (result.error->fromHost)
                throw HostFailure(moduleName_, result.error->text);
            std::lock_guard<std::mutex> lock(mutex_);
            if (first < errorBand_) {
                errorBand_ = first;
                error_ = result.error;
                if (first == 0)
                    warnings_ = warnings;
            }
            return false;
        }
        if (result.output == nullptr)
            throw HostFailure(moduleName_, "the module returned no output to write");
        if (kaGetData(result.output.get()) != to) {
            if (kaGetClassID(result.output.get()) != image_.id || dimensionsOf(result.output.get()) != dims ||
                kaIsComplex(result.output.get()))
                throw HostFailure(moduleName_, "the module returned an output of another shape");
            std::memcpy(to, kaGetData(result.output.get()), pixels * group.count * sampleSize_);
        }
        if (!whole)
            copyChannels(mapped.data(), out, sampleSize_, pixels, channels, group.first, group.count, false);
    }
    if (first == 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        warnings_ = std::move(warnings);
    }
    return true;
}

}  // namespace kahost
