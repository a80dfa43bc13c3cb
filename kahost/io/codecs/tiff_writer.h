// TIFFs written here through libtiff, a band of rows at a time, as the
// host has always written them: one page of chunky strips of 16 rows, a
// TIFF source's compression kept (deflate and LZW with their predictor,
// PackBits) and the rest uncompressed, alpha marked, and the source's
// fields beside the layout put back as it held them (tiff_tags.h).
// Compressed strips are coded in parallel on TBB's threads.
#pragma once

#include <memory>
#include <string>

#include "io/codec_interface.h"

namespace kahost {

// A banded write of `image` into the empty file open as `descriptor`.
std::unique_ptr<BandWriter> createTiffBands(const BandedImage& image, int descriptor, const std::string& name,
                                            const WriteOptions& options);

// The same, of a whole host array.
void writeTiff(const kaArray_tag* array, int descriptor, const std::string& name, const WriteOptions& options);

}  // namespace kahost
