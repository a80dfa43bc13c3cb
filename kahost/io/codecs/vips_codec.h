// The codecs for JPEG, PNG and WebP, built on libvips in a library of their
// own: it loads in a fraction of the time and memory that OpenImageIO does,
// so reading or writing one of these files never loads OpenImageIO. (TIFF
// and the rest are OpenImageIO's; PNM is read and written by kahost itself.)
#pragma once

namespace kahost {

struct ImageCodec;

// The library's file name, found beside the host's runtime library, and the
// name of its one entry, returning the codecs.
constexpr const char* vipsCodecLibrary = "libkahost_vips.so";
constexpr const char* vipsCodecEntry = "kahostVipsCodec";

}  // namespace kahost

extern "C" const kahost::ImageCodec* kahostVipsCodec();
