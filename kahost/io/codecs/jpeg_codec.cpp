// The libjpeg codecs proper, built as a library of their own that the host
// loads on the first JPEG (see jpeg_codec.h).

#include "io/codecs/jpeg_codec.h"

#include "io/codecs/jpeg_reader.h"

namespace kahost {

namespace {

// Read only: the table's JPEG row names libvips as its writer.
const ImageCodec jpegCodec = {readJpeg, nullptr, openJpegBands, nullptr};

}  // namespace

}  // namespace kahost

extern "C" __attribute__((visibility("default"))) const kahost::ImageCodec* kahostJpegCodec()
{
    return &kahost::jpegCodec;
}
