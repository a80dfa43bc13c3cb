// One image from its file to its output a band of rows at a time: the
// reader's bands read in order, each mapped as soon as it is read (several
// at once), and written in order, the three overlapped on TBB's threads, a
// few bands in flight. The run holds those bands, never the whole image.
#pragma once

#include <cstddef>
#include <functional>

#include "io/image_bands.h"

namespace kahost {

// The bytes of a band, input or output: large enough that what a call of
// the module costs whatever its image (its check of every curve element,
// about 90 us at 65536 elements) stays well under 1% of the band's mapping.
constexpr std::size_t pipelineBandBytes = std::size_t(4) << 20;

// Rows `first` .. `first` + `rows` - 1, interleaved in `in`, mapped into
// `out` (of the same size and class). Runs on any thread, several bands at
// once. Returns false to end the run: nothing more is read or written.
using BandMapping = std::function<bool(std::size_t first, std::size_t rows, const void* in, void* out)>;

// Where the time of a run went, each stage summed over its bands (mapping
// runs beside reading and writing, so the sum exceeds the run's time).
struct BandTimings {
    double readMilliseconds = 0;
    double mapMilliseconds = 0;
    double writeMilliseconds = 0;
    std::size_t bands = 0;
};

// The rows of a band of about `bandBytes` bytes (at least one row).
std::size_t bandRowsOf(const BandedImage& image, std::size_t bandBytes);

// Reads every row of `reader`, maps it and writes it to `writer`, then
// finishes the writer; returns false, leaving the writer unfinished, when
// `map` ended the run. A failure of any stage (a HostFailure from damage
// found halfway down the file) ends the run and passes through.
// `bandBytes` is the size of a band (smaller in tests, for images of many).
// `overlapped` false takes the bands through the three stages one at a
// time, for callers that run several images at once already.
bool runBandPipeline(BandReader& reader, BandWriter& writer, const BandMapping& map,
                     std::size_t bandBytes = pipelineBandBytes, BandTimings* timings = nullptr, bool overlapped = true);

}  // namespace kahost
