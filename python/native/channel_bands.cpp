#include "channel_bands.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <immintrin.h>

namespace tonelut_python {

namespace {

// Pixels of a band gathered or scattered as one task; a band of more is
// cut, so that a large band (a long curve's) still runs on every core.
constexpr std::size_t runGrain = std::size_t(1) << 15;

// numpy's own bound on dimensions.
constexpr std::size_t maxAxes = 64;

// One pixel axis: its length and its byte strides in the image and in out.
struct Axis {
    std::size_t size;
    std::ptrdiff_t from;
    std::ptrdiff_t to;
};

std::ptrdiff_t magnitude(std::ptrdiff_t stride) { return stride < 0 ? -stride : stride; }

// The pixel axes in the order the image's memory runs, outermost first,
// those of length one dropped and each pair that steps through memory as one
// axis (in the image and in out alike) merged. The module maps element by
// element, so any order of the pixels gives the same values; this one reads
// the image's memory forward and leaves an interleaved image one axis.
std::vector<Axis> walkOrder(const ChannelBands& bands)
{
    std::vector<Axis> axes;
    for (std::size_t k = 0; k < bands.pixelShape.size(); ++k)
        if (bands.pixelShape[k] != 1)
            axes.push_back({bands.pixelShape[k], bands.image.pixelStrides[k], bands.out.pixelStrides[k]});
    std::stable_sort(axes.begin(), axes.end(),
                     [](const Axis& a, const Axis& b) { return magnitude(a.from) > magnitude(b.from); });
    std::vector<Axis> merged;
    for (const Axis& axis : axes) {
        const auto size = std::ptrdiff_t(axis.size);
        if (!merged.empty() && merged.back().from == axis.from * size && merged.back().to == axis.to * size) {
            merged.back() = {merged.back().size * axis.size, axis.from, axis.to};
            continue;
        }
        merged.push_back(axis);
    }
    if (merged.empty())
        merged.push_back({1, 0, 0});
    return merged;
}

// Calls run(pixel, fromOffset, toOffset, count) for every stretch of the
// pixels [begin, end) along the innermost axis, with the byte offsets of
// its first pixel in the image and in out.
template <typename Run>
void forEachRun(const std::vector<Axis>& axes, std::size_t begin, std::size_t end, Run run)
{
    const std::size_t last = axes.size() - 1;
    std::array<std::size_t, maxAxes> index{};
    std::ptrdiff_t from = 0;
    std::ptrdiff_t to = 0;
    std::size_t rest = begin;
    for (std::size_t k = axes.size(); k-- > 0;) {
        index[k] = rest % axes[k].size;
        rest /= axes[k].size;
        from += std::ptrdiff_t(index[k]) * axes[k].from;
        to += std::ptrdiff_t(index[k]) * axes[k].to;
    }
    for (std::size_t pixel = begin; pixel < end;) {
        const std::size_t count = std::min(axes[last].size - index[last], end - pixel);
        run(pixel, from, to, count);
        pixel += count;
        index[last] += count;
        from += std::ptrdiff_t(count) * axes[last].from;
        to += std::ptrdiff_t(count) * axes[last].to;
        for (std::size_t k = last; k > 0 && index[k] == axes[k].size; --k) {
            index[k] = 0;
            from += axes[k - 1].from - std::ptrdiff_t(axes[k].size) * axes[k].from;
            to += axes[k - 1].to - std::ptrdiff_t(axes[k].size) * axes[k].to;
            ++index[k - 1];
        }
    }
}

// The copies between one channel's elements, `stride` bytes apart, and the
// contiguous buffer, an element at a time. Elements are moved as their
// bytes (memcpy), so memory at any alignment is read and written within the
// language's rules.
template <typename T>
void gatherElements(const char* from, std::ptrdiff_t stride, std::size_t count, T* to)
{
    for (std::size_t i = 0; i < count; ++i)
        std::memcpy(to + i, from + std::ptrdiff_t(i) * stride, sizeof(T));
}

template <typename T>
void scatterElements(const T* from, std::size_t count, char* to, std::ptrdiff_t stride)
{
    for (std::size_t i = 0; i < count; ++i)
        std::memcpy(to + std::ptrdiff_t(i) * stride, from + i, sizeof(T));
}

// Packed pixels (each pixel's channels side by side, pixels side by side,
// as in a C-order RGB image) are copied sixteen bytes of one channel at a
// time: the channel's bytes of the C vectors that hold those pixels are
// shuffled into one vector, and back. Byte shuffles need SSSE3, which is
// asked of the processor once per process.
constexpr std::size_t maxPackedChannels = 8;
constexpr std::size_t vectorBytes = 16;

bool shufflesHere()
{
    static const bool supported = __builtin_cpu_supports("ssse3");
    return supported;
}

// The shuffles of one channel of packed pixels of `size`-byte elements, as
// byte shuffles read them (for each byte of the result, the byte of the
// source it comes from, or 0x80 for none): the channel's vector takes
// `take[j]` from vector j of a block of pixels, and vector j takes back
// `give[j]` from the channel's vector, keeping the bytes `keep[j]` of the
// other channels.
struct ChannelShuffles {
    std::array<std::array<std::uint8_t, vectorBytes>, maxPackedChannels> take{};
    std::array<std::array<std::uint8_t, vectorBytes>, maxPackedChannels> give{};
    std::array<std::array<std::uint8_t, vectorBytes>, maxPackedChannels> keep{};

    ChannelShuffles(std::size_t channels, std::size_t channel, std::size_t size)
    {
        for (auto* masks : {&take, &give})
            for (auto& mask : *masks)
                mask.fill(0x80);
        for (std::size_t b = 0; b < vectorBytes; ++b) {
            const std::size_t source = b / size * channels * size + channel * size + b % size;
            take[source / vectorBytes][b] = std::uint8_t(source % vectorBytes);
        }
        for (std::size_t j = 0; j < channels; ++j)
            for (std::size_t q = 0; q < vectorBytes; ++q) {
                const std::size_t at = j * vectorBytes + q;
                const std::size_t within = at % (channels * size);
                const bool ours = within / size == channel;
                give[j][q] = ours ? std::uint8_t(at / (channels * size) * size + within % size) : 0x80;
                keep[j][q] = ours ? 0x00 : 0xff;
            }
    }
};

template <std::size_t Channels>
__attribute__((target("ssse3"))) void gatherPacked(const char* pixels, std::size_t blocks, char* to,
                                                   const ChannelShuffles& shuffles)
{
    __m128i take[Channels];
    for (std::size_t j = 0; j < Channels; ++j)
        take[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffles.take[j].data()));
    for (std::size_t k = 0; k < blocks; ++k, pixels += Channels * vectorBytes, to += vectorBytes) {
        __m128i channel = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels)), take[0]);
        for (std::size_t j = 1; j < Channels; ++j)
            channel = _mm_or_si128(
                channel,
                _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + j * vectorBytes)), take[j]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), channel);
    }
}

template <std::size_t Channels>
__attribute__((target("ssse3"))) void scatterPacked(const char* from, std::size_t blocks, char* pixels,
                                                    const ChannelShuffles& shuffles)
{
    __m128i give[Channels];
    __m128i keep[Channels];
    for (std::size_t j = 0; j < Channels; ++j) {
        give[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffles.give[j].data()));
        keep[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffles.keep[j].data()));
    }
    for (std::size_t k = 0; k < blocks; ++k, pixels += Channels * vectorBytes, from += vectorBytes) {
        const __m128i channel = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        for (std::size_t j = 0; j < Channels; ++j) {
            auto* at = reinterpret_cast<__m128i*>(pixels + j * vectorBytes);
            _mm_storeu_si128(
                at, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(at), keep[j]), _mm_shuffle_epi8(channel, give[j])));
        }
    }
}

using PackedCopy = void (*)(const char*, std::size_t, char*, const ChannelShuffles&);

template <std::size_t Channels>
std::pair<PackedCopy, PackedCopy> packedCopies()
{
    return {gatherPacked<Channels>, scatterPacked<Channels>};
}

// The shuffling copies for packed pixels of `channels` channels, or nulls.
std::pair<PackedCopy, PackedCopy> packedCopiesFor(std::size_t channels)
{
    if (!shufflesHere())
        return {nullptr, nullptr};
    switch (channels) {
    case 2: return packedCopies<2>();
    case 3: return packedCopies<3>();
    case 4: return packedCopies<4>();
    case 5: return packedCopies<5>();
    case 6: return packedCopies<6>();
    case 7: return packedCopies<7>();
    case 8: return packedCopies<8>();
    default: return {nullptr, nullptr};
    }
}

// What the calls of every band raised, gathered from the threads.
class Outcome {
public:
    bool failed() const { return failed_.load(std::memory_order_relaxed); }

    void take(const kahost::CallResult& call)
    {
        if (call.warnings.empty() && !call.error)
            return;
        const std::lock_guard<std::mutex> guard(lock_);
        for (const kahost::Message& warning : call.warnings)
            if (std::none_of(result_.warnings.begin(), result_.warnings.end(), [&](const kahost::Message& seen) {
                    return seen.identifier == warning.identifier && seen.text == warning.text;
                }))
                result_.warnings.push_back(warning);
        if (call.error && !result_.error) {
            result_.error = call.error;
            failed_.store(true, std::memory_order_relaxed);
        }
    }

    BandsResult result() { return std::move(result_); }

private:
    std::mutex lock_;
    std::atomic<bool> failed_{false};
    BandsResult result_;
};

// How one array's channel is copied in a run of pixels: shuffled sixteen
// bytes at a time where its pixels are packed, else element by element.
struct ChannelCopy {
    std::ptrdiff_t stride;  // bytes from pixel to pixel along a run
    std::ptrdiff_t channelStride;
    bool packed;
};

ChannelCopy copyFor(std::ptrdiff_t stride, std::ptrdiff_t channelStride, std::size_t channels, std::size_t size,
                    bool shuffles)
{
    const bool packed = shuffles && channelStride == std::ptrdiff_t(size) && stride == std::ptrdiff_t(channels * size);
    return {stride, channelStride, packed};
}

// The per-call plan: the walk, the band size, the copies and their
// shuffles, chosen on the calling thread; the bands only execute it.
template <typename T>
class BandRun {
public:
    BandRun(const kahost::Module& module, const ChannelBands& bands, std::vector<Axis> axes, std::size_t pixels)
        : module_(module),
          bands_(bands),
          axes_(std::move(axes)),
          pixels_(pixels),
          band_(std::clamp<std::size_t>(bands.bandPixels, 1, pixels)),
          channels_(bands.curves.size()),
          packedCopies_(packedCopiesFor(channels_)),
          fromImage_(copyFor(axes_.back().from, bands.image.channelStride, channels_, sizeof(T),
                             packedCopies_.first != nullptr)),
          intoOut_(
              copyFor(axes_.back().to, bands.out.channelStride, channels_, sizeof(T), packedCopies_.first != nullptr))
    {
        if (fromImage_.packed || intoOut_.packed)
            for (std::size_t c = 0; c < channels_; ++c)
                shuffles_.emplace_back(channels_, c, sizeof(T));
    }

    BandsResult run()
    {
        // One buffer for each thread that maps a band. From malloc, which
        // gives a thread's freed memory back to it warm on the next call,
        // and not from the host's block cache: its few places are for the
        // outputs, whose reuse saves far more.
        // new T[] leaves the elements as they are.
        tbb::enumerable_thread_specific<std::unique_ptr<T[]>> buffers(
            [this] { return std::unique_ptr<T[]>(new T[band_]); });
        const std::size_t count = (pixels_ + band_ - 1) / band_;
        const auto bands = [&](const tbb::blocked_range<std::size_t>& range) {
            for (std::size_t b = range.begin(); b != range.end() && !outcome_.failed(); ++b) {
                T* buffer = buffers.local().get();
                // While it waits for the pieces of its own band, the thread
                // must not start another band over the same buffer.
                tbb::this_task_arena::isolate([&] { mapBand(b * band_, std::min(pixels_, (b + 1) * band_), buffer); });
            }
        };
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1), bands);
        return outcome_.result();
    }

private:
    static constexpr std::size_t blockPixels = vectorBytes / sizeof(T);

    void mapBand(std::size_t begin, std::size_t end, T* buffer)
    {
        const std::size_t count = end - begin;
        for (std::size_t c = 0; c < channels_ && !outcome_.failed(); ++c) {
            const char* image = bands_.image.first + std::ptrdiff_t(c) * bands_.image.channelStride;
            char* out = bands_.out.first + std::ptrdiff_t(c) * bands_.out.channelStride;
            eachRun(begin, end, [&](std::size_t pixel, std::ptrdiff_t from, std::ptrdiff_t, std::size_t n) {
                gather(c, image + from, n, buffer + (pixel - begin));
            });
            // The band mapped in place, through the host's ordinary call:
            // the buffer is both the call's image and its preset output.
            const kahost::ArrayPtr input = kahost::lendArray(bands_.classId, {count, 1}, buffer);
            kahost::CallResult call =
                module_.call(1, {input.get(), bands_.curves[c]}, kahost::lendArray(bands_.classId, {count, 1}, buffer));
            outcome_.take(call);
            if (call.error)
                return;
            if (call.output == nullptr) {
                kahost::CallResult none;
                none.error = kahost::Message{"tonelut:apply:noOutput", "the module set no output", true};
                outcome_.take(none);
                return;
            }
            // A module that made its output elsewhere is read from there.
            const T* mapped = kahost::dataOf<T>(call.output.get());
            eachRun(begin, end, [&](std::size_t pixel, std::ptrdiff_t, std::ptrdiff_t to, std::size_t n) {
                scatter(c, mapped + (pixel - begin), n, out + to);
            });
        }
    }

    // Channel c of n pixels from `from` (that channel of the first) into `to`.
    void gather(std::size_t c, const char* from, std::size_t n, T* to) const
    {
        if (fromImage_.packed) {
            const std::size_t blocks = n / blockPixels;
            packedCopies_.first(from - std::ptrdiff_t(c * sizeof(T)), blocks, reinterpret_cast<char*>(to),
                                shuffles_[c]);
            const std::size_t done = blocks * blockPixels;
            from += std::ptrdiff_t(done) * fromImage_.stride;
            to += done;
            n -= done;
        }
        if (fromImage_.stride == std::ptrdiff_t(sizeof(T)))
            std::memcpy(to, from, n * sizeof(T));
        else
            gatherElements(from, fromImage_.stride, n, to);
    }

    void scatter(std::size_t c, const T* from, std::size_t n, char* to) const
    {
        if (intoOut_.packed) {
            const std::size_t blocks = n / blockPixels;
            packedCopies_.second(reinterpret_cast<const char*>(from), blocks, to - std::ptrdiff_t(c * sizeof(T)),
                                 shuffles_[c]);
            const std::size_t done = blocks * blockPixels;
            to += std::ptrdiff_t(done) * intoOut_.stride;
            from += done;
            n -= done;
        }
        if (intoOut_.stride == std::ptrdiff_t(sizeof(T)))
            std::memcpy(to, from, n * sizeof(T));
        else
            scatterElements(from, n, to, intoOut_.stride);
    }

    template <typename Run>
    void eachRun(std::size_t begin, std::size_t end, Run run) const
    {
        if (end - begin <= runGrain) {
            forEachRun(axes_, begin, end, run);
            return;
        }
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(begin, end, runGrain),
            [&](const tbb::blocked_range<std::size_t>& piece) { forEachRun(axes_, piece.begin(), piece.end(), run); });
    }

    const kahost::Module& module_;
    const ChannelBands& bands_;
    const std::vector<Axis> axes_;
    const std::size_t pixels_;
    const std::size_t band_;
    const std::size_t channels_;
    const std::pair<PackedCopy, PackedCopy> packedCopies_;
    const ChannelCopy fromImage_;
    const ChannelCopy intoOut_;
    std::vector<ChannelShuffles> shuffles_;
    Outcome outcome_;
};

template <typename T>
BandsResult runBands(const kahost::Module& module, const ChannelBands& bands)
{
    std::vector<Axis> axes = walkOrder(bands);
    std::size_t pixels = 1;
    for (const Axis& axis : axes)
        pixels *= axis.size;
    if (pixels == 0 || bands.curves.empty())
        return {};
    return BandRun<T>(module, bands, std::move(axes), pixels).run();
}

}  // namespace

BandsResult mapChannelsInBands(const kahost::Module& module, const ChannelBands& bands)
{
    switch (bands.elementSize) {
    case 1: return runBands<std::uint8_t>(module, bands);
    case 2: return runBands<std::uint16_t>(module, bands);
    case 4: return runBands<std::uint32_t>(module, bands);
    case 8: return runBands<std::uint64_t>(module, bands);
    default: throw std::invalid_argument("channel bands move elements of 1, 2, 4 or 8 bytes");
    }
}

}  // namespace tonelut_python
