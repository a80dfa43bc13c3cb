// JPEGs read with libjpeg straight into the caller's memory, whole or a
// band of rows at a time: 8-bit gray, and 8-bit YCbCr or RGB decoded to
// RGB, Huffman-coded, baseline or progressive, any subsampling, with
// restart markers or without. Pixels are those libvips's JPEG loader gives
// (the same library with the same settings: libjpeg's default DCT and
// upsampling, its default output colours), and a libjpeg warning fails the
// read as libvips's strict reading fails it. Everything else (CMYK and
// YCCK, 12-bit, arithmetic coding, a header libjpeg complains of, a page
// past the first) is left to libvips: `read` and `openBands` return null
// for it, before any pixel is decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "io/codec_interface.h"

namespace kahost {

ArrayPtr readJpeg(const std::string& path, int descriptor, std::uint64_t fileSize, const ImageFormat& format,
                  ImageDetails& details, std::size_t maxDecodedBytes, int page);

std::unique_ptr<BandReader> openJpegBands(const std::string& path, int descriptor, std::uint64_t fileSize,
                                          const ImageFormat& format, std::size_t maxDecodedBytes, int page);

}  // namespace kahost
