// The TIFF pages read here through libtiff, a band of rows at a time, their
// strips or tiles decoded in parallel on TBB's threads: 8-, 16-, 32-bit
// and 64-bit float samples, gray or RGB with any extra channels, chunky or
// planar, in strips or tiles, uncompressed, deflated, LZW- or
// PackBits-coded. The rest (palette, few-bit, JPEG-coded, CMYK, YCbCr, ...)
// is left to the format's fallback, decided from the page's tags alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "io/codec_interface.h"

namespace kahost {

// A banded read of page `page`; null for a file left to the fallback,
// which also refuses, in its own words, a file whose header is damaged or
// declares more than it may decode to. Damage found among the pixels
// raises HostFailure naming `path`.
std::unique_ptr<BandReader> openTiffBands(const std::string& path, int descriptor, std::uint64_t fileSize,
                                          const ImageFormat& format, std::size_t maxDecodedBytes, int page);

// The same page read whole into a host array; null where left to the fallback.
ArrayPtr readTiff(const std::string& path, int descriptor, std::uint64_t fileSize, const ImageFormat& format,
                  ImageDetails& details, std::size_t maxDecodedBytes, int page);

}  // namespace kahost
