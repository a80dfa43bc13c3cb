// The libtiff codecs proper, built as a library of their own that the host
// loads on the first TIFF (see tiff_codec.h).

#include "io/codecs/tiff_codec.h"

#include "io/codecs/tiff_reader.h"
#include "io/codecs/tiff_writer.h"

namespace kahost {

namespace {

void writeEncoded(const kaArray_tag* array, int descriptor, const std::string&, const std::string& name,
                  const ImageFormat&, const WriteOptions& options)
{
    writeTiff(array, descriptor, name, options);
}

std::unique_ptr<BandWriter> createBands(const BandedImage& image, int descriptor, const std::string&,
                                        const std::string& name, const ImageFormat&, const WriteOptions& options)
{
    return createTiffBands(image, descriptor, name, options);
}

const ImageCodec tiffCodec = {readTiff, writeEncoded, openTiffBands, createBands};

}  // namespace

}  // namespace kahost

extern "C" __attribute__((visibility("default"))) const kahost::ImageCodec* kahostTiffCodec()
{
    return &kahost::tiffCodec;
}
