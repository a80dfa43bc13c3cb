// Between io and its codec libraries, each a module of its own loaded from
// beside the host's runtime library on the first file of a format it
// serves: the operations a codec library offers, and what crosses between
// them (a row of the table of formats, the read's details, the write's
// options). A codec library includes this and io's headers but is not
// linked with io.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <memory>

#include "io/image_bands.h"
#include "io/image_format.h"
#include "io/image_formats.h"

namespace kahost {

// The codecs' operations. Each raises HostFailure naming the file; `read`
// is handed a regular, non-empty file of `fileSize` bytes, open as
// `descriptor` (read at offsets: its position is the codec's, and it stays
// open), and a page of 0 or more; `write` an array that the format can hold.
// Where a row names a fallback, `read` and `openBands` return null for a
// file the codec leaves to it, decided from the file's header before any
// pixel is decoded.
struct ImageCodec {
    ArrayPtr (*read)(const std::string& path, int descriptor, std::uint64_t fileSize, const ImageFormat& format,
                     ImageDetails& details, std::size_t maxDecodedBytes, int page);
    void (*write)(const kaArray_tag* array, int descriptor, const std::string& filePath, const std::string& name,
                  const ImageFormat& format, const WriteOptions& options);
    std::unique_ptr<BandReader> (*openBands)(const std::string& path, int descriptor, std::uint64_t fileSize,
                                             const ImageFormat& format, std::size_t maxDecodedBytes, int page);
    std::unique_ptr<BandWriter> (*createBands)(const BandedImage& image, int descriptor, const std::string& filePath,
                                               const std::string& name, const ImageFormat& format,
                                               const WriteOptions& options);
};

// Each codec library's file name, found beside the host's runtime library,
// and the name of its one entry, an extern "C" function returning its
// codecs (declared in its own header under codecs/).
constexpr const char* oiioCodecLibrary = "libkahost_oiio.so";
constexpr const char* oiioCodecEntry = "kahostOiioCodec";
constexpr const char* vipsCodecLibrary = "libkahost_vips.so";
constexpr const char* vipsCodecEntry = "kahostVipsCodec";
constexpr const char* tiffCodecLibrary = "libkahost_tiff.so";
constexpr const char* tiffCodecEntry = "kahostTiffCodec";
constexpr const char* jpegCodecLibrary = "libkahost_jpeg.so";
constexpr const char* jpegCodecEntry = "kahostJpegCodec";

}  // namespace kahost
