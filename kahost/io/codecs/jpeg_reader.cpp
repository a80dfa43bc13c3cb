#include "io/codecs/jpeg_reader.h"

#include <jpeglib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/host_failure.h"
#include "common/printable_text.h"
#include "io/checked_product.h"
#include "io/codecs/jpeg_decoder.h"
#include "io/codecs/jpeg_segments.h"
#include "io/codecs/vips_exif_block.h"
#include "io/image_layout.h"
#include "io/read_only_file.h"

namespace kahost {

namespace {

// Whether the header is of a JPEG read here (see jpeg_reader.h).
bool served(const JpegDecoder& jpeg)
{
    if (jpeg.precision() != 8 || jpeg.arithmetic() || jpeg.outputComponents() != jpeg.components())
        return false;
    if (jpeg.components() == 1)
        return jpeg.colourSpace() == JCS_GRAYSCALE && jpeg.outputSpace() == JCS_GRAYSCALE;
    return jpeg.components() == 3 && (jpeg.colourSpace() == JCS_YCbCr || jpeg.colourSpace() == JCS_RGB) &&
           jpeg.outputSpace() == JCS_RGB;
}

// A file open for its pixels, its header read and checked, decoded down
// the image a few rows at a time: what a whole read and a banded one
// share, so that they deliver the same.
class JpegRows {
public:
    // Null for a file left to libvips.
    static std::unique_ptr<JpegRows> open(const std::string& path, int descriptor, std::uint64_t fileSize,
                                          const ImageFormat& format, std::size_t maxDecodedBytes, int page)
    {
        if (page > 0)
            return nullptr;  // libvips says how many pages a JPEG has
        std::unique_ptr<JpegRows> rows(new JpegRows(path, descriptor));
        JpegDecoder& jpeg = rows->jpeg_;
        if (!jpeg.readHeader() || !served(jpeg))
            return nullptr;
        rows->header_ = jpegHeaderSegments(ReadOnlyFile::borrowing(descriptor), fileSize);
        if (rows->header_.empty())
            return nullptr;
        rows->shape_ = {jpeg.height(), jpeg.width(), std::size_t(jpeg.components())};
        // Every check is of the header, before any pixel is decoded, with
        // the figures and words of the libvips codecs' own checks.
        const ImageShape& s = rows->shape_;
        const std::string declared =
            std::to_string(s.width) + " x " + std::to_string(s.height) + " x " + std::to_string(s.channels);
        const std::uint64_t decoded = checkedProduct({s.width, s.height, s.channels});
        checkDecodable(format, path, declared, decoded, decoded, fileSize, maxDecodedBytes, "");
        return rows;
    }

    const ImageShape& shape() const { return shape_; }

    // The next `count` rows, interleaved, into `into`.
    void next(std::size_t count, unsigned char* into)
    {
        const std::size_t rowBytes = shape_.width * shape_.channels;
        if (!jpeg_.readRows(count, into, rowBytes))
            // In the words libvips gave, whose domain names its JPEG codec.
            throw HostFailure(path_, "corrupt JPEG (damaged or truncated): VipsJpeg: " + printableText(jpeg_.failure()));
    }

    // What the file holds besides its pixels, into `details`: what the
    // other codec libraries take (carried), and the header segments, of
    // which the libvips codecs read their own attributes for an output
    // they write.
    void describe(ImageDetails& details, int descriptor)
    {
        details.alphaChannels = 0;
        std::size_t count = 0;
        const JpegSegment* segments = jpeg_.segments(count);
        auto carried = std::make_shared<CarriedAttributes>(jpegCarriedOf(segments, count));
        carried->resolution = jpegStatedResolution(ReadOnlyFile::borrowing(descriptor), carried->exif);
        details.carried = std::move(carried);
        details.jpegHeader = std::make_shared<const std::string>(std::move(header_));
    }

private:
    JpegRows(const std::string& path, int descriptor) : path_(path), jpeg_(descriptor) {}

    std::string path_;
    JpegDecoder jpeg_;
    std::string header_;
    ImageShape shape_{};
};

// Each band is decoded on the thread that asks for it, straight into the
// band: libjpeg keeps no state of a thread's own.
class JpegBandReader final : public BandReader {
public:
    JpegBandReader(std::unique_ptr<JpegRows> rows, int descriptor) : rows_(std::move(rows))
    {
        rows_->describe(details_, descriptor);
    }
    BandedImage image() const override { return {rows_->shape(), kaUINT8_CLASS}; }
    const ImageDetails& details() const override { return details_; }
    void read(std::size_t rows, void* into) override { rows_->next(rows, static_cast<unsigned char*>(into)); }

private:
    std::unique_ptr<JpegRows> rows_;
    ImageDetails details_;
};

}  // namespace

ArrayPtr readJpeg(const std::string& path, int descriptor, std::uint64_t fileSize, const ImageFormat& format,
                  ImageDetails& details, std::size_t maxDecodedBytes, int page)
{
    std::unique_ptr<JpegRows> file = JpegRows::open(path, descriptor, fileSize, format, maxDecodedBytes, page);
    if (file == nullptr)
        return nullptr;
    const ImageShape shape = file->shape();
    ArrayPtr array = createArrayFor(path, kaUINT8_CLASS, hostDimensions(shape));
    auto* host = static_cast<unsigned char*>(kaGetData(array.get()));
    const std::size_t rows = bandRows(shape, 1);
    std::vector<unsigned char> band(rows * shape.width * shape.channels);
    for (std::size_t y = 0; y < shape.height; y += rows) {
        const std::size_t count = std::min(rows, shape.height - y);
        file->next(count, band.data());
        scatterBand(band.data(), shape, y, count, 1, host);
    }
    file->describe(details, descriptor);
    return array;
}

std::unique_ptr<BandReader> openJpegBands(const std::string& path, int descriptor, std::uint64_t fileSize,
                                          const ImageFormat& format, std::size_t maxDecodedBytes, int page)
{
    std::unique_ptr<JpegRows> file = JpegRows::open(path, descriptor, fileSize, format, maxDecodedBytes, page);
    if (file == nullptr)
        return nullptr;
    return std::make_unique<JpegBandReader>(std::move(file), descriptor);
}

}  // namespace kahost
