// Between the host and its image codecs, which live in a library of their
// own, loaded when the first image is read or written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "io/image_format.h"
#include "io/image_formats.h"

namespace kahost {

// The codecs' operations. Both raise HostFailure naming the file; `read`
// is handed a regular, non-empty file of `fileSize` bytes and a page of 0 or
// more, and `write` an array that the format can hold.
struct ImageCodec {
    ArrayPtr (*read)(const std::string& path, std::uint64_t fileSize, const ImageFormat& format, ImageDetails& details,
                     std::size_t maxDecodedBytes, int page);
    void (*write)(const kaArray_tag* array, int descriptor, const std::string& filePath, const std::string& name,
                  const ImageFormat& format,
                  const WriteOptions& options);
};

// The codec library's file name, found beside the host's runtime library,
// and the name of its one entry, returning the codecs.
constexpr const char* imageCodecLibrary = "libkahost_images.so";
constexpr const char* imageCodecEntry = "kahostImageCodec";

}  // namespace kahost

extern "C" const kahost::ImageCodec* kahostImageCodec();
