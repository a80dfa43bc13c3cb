#include "io/band_pipeline.h"

#include <malloc.h>

#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "common/elapsed.h"

namespace kahost {

namespace {

// Bands in flight: one being read, one mapped, one written. The module's
// call runs on every core itself; more bands measured no faster, only
// larger (2 to 4 on a 24 MP JPEG and PNG, 15 cores).
constexpr std::size_t bandsInFlight = 3;

using Buffer = std::vector<unsigned char>;

// The bands' buffers, taken and given back so that each is allocated once
// (fresh pages cost the kernel's zeroing on every band). A band's input is
// given back once it is mapped, and its output once written, so that the
// three bands in flight hold about four buffers, not six.
class BufferPool {
public:
    Buffer* take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.empty()) {
            all_.push_back(std::make_unique<Buffer>());
            return all_.back().get();
        }
        Buffer* buffer = free_.back();
        free_.pop_back();
        return buffer;
    }
    void give(Buffer* buffer)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(buffer);
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Buffer>> all_;
    std::vector<Buffer*> free_;
};

struct Band {
    std::size_t first = 0;
    std::size_t rows = 0;
    Buffer* in = nullptr;
    Buffer* out = nullptr;
};

// glibc raises the size from which it maps a block on its own to the
// largest block freed so far (up to 32 MiB): after the first band, the
// blocks of a few MiB that bands and codecs take and free on every thread
// would stay in the heap's arenas, each thread's own. Held at its default,
// they are mapped and given back (a run on a 24 MP JPEG peaked at 150 MB,
// now 95). Once for the process, before its first overlapped run: runs in
// turn are those of several images at once (map's jobs), whose maps and
// unmaps would queue on the process's one lock of its memory map (40 12 MP
// JPEGs on 15 jobs took 1.0 s so, against 0.58 s).
void keepLargeBlocksMapped()
{
    static std::once_flag once;
    std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 128 * 1024); });
}

}  // namespace

std::size_t bandRowsOf(const BandedImage& image, std::size_t bandBytes)
{
    const ClassInfo* info = findClass(image.id);
    const std::size_t rowBytes = image.shape.width * image.shape.channels * (info != nullptr ? info->elementSize : 1);
    return std::max<std::size_t>(1, std::min(image.shape.height, bandBytes / std::max<std::size_t>(1, rowBytes)));
}

bool runBandPipeline(BandReader& reader, BandWriter& writer, const BandMapping& map, std::size_t bandBytes,
                     BandTimings* timings, bool overlapped)
{
    if (overlapped)
        keepLargeBlocksMapped();
    const BandedImage image = reader.image();
    const ClassInfo* info = findClass(image.id);
    const std::size_t rowBytes = image.shape.width * image.shape.channels * (info != nullptr ? info->elementSize : 1);
    const std::size_t rows = bandRowsOf(image, bandBytes);
    BufferPool pool;
    std::atomic<bool> stopped{false};
    std::size_t next = 0;
    BandTimings spent;
    std::mutex mapTime;
    tbb::parallel_pipeline(
        overlapped ? bandsInFlight : 1,
        tbb::make_filter<void, Band>(tbb::filter_mode::serial_in_order, [&](tbb::flow_control& control) -> Band {
            if (next == image.shape.height || stopped) {
                control.stop();
                return {};
            }
            const auto start = Clock::now();
            Band band;
            band.first = next;
            band.rows = std::min(rows, image.shape.height - next);
            band.in = pool.take();
            band.in->resize(band.rows * rowBytes);
            reader.read(band.rows, band.in->data());
            next += band.rows;
            spent.readMilliseconds += millisecondsBetween(start, Clock::now());
            return band;
        }) & tbb::make_filter<Band, Band>(tbb::filter_mode::parallel, [&](Band band) {
            if (stopped)
                return band;
            const auto start = Clock::now();
            band.out = pool.take();
            band.out->resize(band.in->size());
            // A mapping that runs parallel work of its own takes
            // no other band while it waits for it.
            const bool mapped = tbb::this_task_arena::isolate(
                [&] { return map(band.first, band.rows, band.in->data(), band.out->data()); });
            pool.give(band.in);
            band.in = nullptr;
            if (!mapped)
                stopped = true;
            const double took = millisecondsBetween(start, Clock::now());
            std::lock_guard<std::mutex> lock(mapTime);
            spent.mapMilliseconds += took;
            return band;
        }) & tbb::make_filter<Band, void>(tbb::filter_mode::serial_in_order, [&](Band band) {
            if (!stopped) {
                const auto start = Clock::now();
                writer.write(band.rows, band.out->data());
                ++spent.bands;
                spent.writeMilliseconds += millisecondsBetween(start, Clock::now());
            }
            for (Buffer* buffer : {band.in, band.out})
                if (buffer != nullptr)
                    pool.give(buffer);
        }));
    if (stopped)
        return false;
    const auto start = Clock::now();
    writer.finish();
    spent.writeMilliseconds += millisecondsBetween(start, Clock::now());
    if (timings != nullptr)
        *timings = spent;
    return true;
}

}  // namespace kahost
