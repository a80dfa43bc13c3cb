// Images read and written a band of rows at a time, top to bottom, so that
// decoding, mapping and encoding can overlap and no whole image is held.
// Bands are interleaved: row-major over rows x W x C, channels fastest, as
// the image libraries hand them over (not the host's column-major layout).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "io/image_format.h"
#include "io/image_layout.h"
#include "kahost/array.h"

namespace kahost {

// What a banded read delivers, known from the header before any pixel.
struct BandedImage {
    ImageShape shape;
    kaClassID id;  // the class of the samples delivered (single for a file of half samples)
};

// A file's pixels, a band at a time. Every failure, damage found halfway
// down the file among them, raises HostFailure naming the file.
class BandReader {
public:
    virtual ~BandReader() = default;
    virtual BandedImage image() const = 0;
    // What a whole read of the file would have filled in (alpha,
    // attributes, a JPEG's quality, half samples), complete once the
    // reader is open: a writer is made from it before the first band.
    virtual const ImageDetails& details() const = 0;
    // The next `rows` rows (at least one, no more than are left), into
    // `into`, which holds rows x W x C samples.
    virtual void read(std::size_t rows, void* into) = 0;
};

// An output file's pixels, a band at a time; the file is complete once
// finish() returns (its caller still flushes, closes and renames it).
// Failures raise HostFailure naming the output.
class BandWriter {
public:
    virtual ~BandWriter() = default;
    // The next `rows` rows, rows x W x C samples of the image's class.
    virtual void write(std::size_t rows, const void* from) = 0;
    // After the last row.
    virtual void finish() = 0;
};

// A banded read of page `page` of `path`, after the same checks as
// readImage; null where the format's codec reads only whole images, or
// not this file in bands, for the caller to read it whole.
std::unique_ptr<BandReader> openImageBands(const std::string& path, const std::string& extension,
                                           std::size_t maxDecodedBytes = imageMaxDecodedBytes, int page = 0);

// Whether the format that `extension` names is written in bands, from the
// table of formats alone (no codec library loaded): as createImageBands
// does but for an output written by the library that read its source.
bool writtenInBands(const std::string& extension);

// A banded write of an image of `image`'s shape and class into the file at
// `filePath`, made empty and open as `descriptor` (as writeImage takes
// it), with the quality resolved as writeImage resolves it; null where the
// format's codec writes only whole images. The shape and class were
// checked against the format with the output's target.
std::unique_ptr<BandWriter> createImageBands(const BandedImage& image, int descriptor, const std::string& filePath,
                                             const std::string& name, const std::string& extension,
                                             const WriteOptions& options);

}  // namespace kahost
