// The tags of a TIFF directory read and written byte for byte, for the
// metadata that the image libraries would otherwise convert: an EXIF block
// is a TIFF directory too, and OpenImageIO turns its rationals into floats
// and leaves out the tags it does not know and the GPS directory. A value is
// kept as the file held it (a rational as its numerator and denominator),
// only its byte order changed where the file written needs another.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/image_format.h"

namespace kahost {

struct TiffDirectory;

// One field of a directory: its tag, type, count and value, whose elements
// are kept in little-endian order whatever the file's. A field that points
// to a directory of its own (Exif, GPS, Interoperability) holds it in `sub`
// and no value.
struct TiffField {
    std::uint16_t tag = 0, type = 0;
    std::uint64_t count = 0;
    std::string value;
    std::shared_ptr<TiffDirectory> sub;
};

struct TiffDirectory {
    std::vector<TiffField> fields;

    const TiffField* find(std::uint16_t tag) const;
    // Puts `field` in place of the one of its tag, or adds it.
    void put(TiffField field);
    void remove(std::uint16_t tag);
};

// The tags of the Exif, GPS and Interoperability directories' pointers.
constexpr std::uint16_t exifDirectoryTag = 0x8769, gpsDirectoryTag = 0x8825, interoperabilityTag = 0xA005;
// Tags of the main directory that carry what the image libraries hand on
// as blobs of their own.
constexpr std::uint16_t xmpTag = 700, iccTag = 34675;
constexpr std::uint16_t xResolutionTag = 282, yResolutionTag = 283, resolutionUnitTag = 296;

// Reads `size` bytes at `offset` into `to`; false when they are not all there.
using TiffReader = std::function<bool(std::uint64_t offset, std::size_t size, char* to)>;

// The bytes of the file open as `descriptor`.
TiffReader descriptorTiffReader(int descriptor);

// The directory of page `page` (counted along the chain of main directories)
// of a TIFF or BigTIFF whose bytes `read` gives, with the Exif, GPS and
// Interoperability directories it points to; fields whose values lie outside
// the file or whose type is unknown are left out, and so is a directory that
// cannot be read. False for a file whose header or page cannot be read.
bool readTiffDirectory(const TiffReader& read, std::uint64_t size, int page, TiffDirectory& directory);

// The same with the page's layout fields too (isTiffLayoutTag).
bool readTiffDirectoryWithLayout(const TiffReader& read, std::uint64_t size, int page, TiffDirectory& directory);

// The main directory of an EXIF block (from its TIFF header on).
bool readExifBlock(const std::string& block, TiffDirectory& directory);

// Whether a main-directory tag says how the pixels are laid out or coded
// (size, samples, compression, strips and tiles, palette, YCbCr coding,
// sub-images), which a file written afresh decides for itself.
bool isTiffLayoutTag(std::uint16_t tag);

// One field of a type, its value already little-endian.
TiffField tiffField(std::uint16_t tag, std::uint16_t type, std::uint64_t count, std::string value);

// The resolution a directory's tags state, in their unit (inches where they
// name none); not stated where they give none.
ImageResolution resolutionOf(const TiffDirectory& directory);

// Puts the resolution in the directory's tags, in inches, centimetres or as
// an aspect ratio. Pixels per metre (a PNG's) go as a whole number per inch
// when they are that number rounded to whole pixels per metre, so that a
// 300 dpi TIFF written to PNG and back says 300 again; else per centimetre,
// exactly.
void putResolution(const ImageResolution& resolution, TiffDirectory& directory);

// An EXIF block of the directory, from its TIFF header on, little-endian.
std::string exifBlockOf(const TiffDirectory& directory);

// Replaces the fields of the first directory of the one-page TIFF open as
// `descriptor` (for reading and writing) that are not layout
// (isTiffLayoutTag) with the fields of `metadata` that are not. The
// directory is written anew in place of what follows the pixel data (the
// writer's directories), in the file's byte order. False when the file is
// not a TIFF as a writer leaves it (untouched then), or when a write fails.
bool replaceTiffMetadata(int descriptor, const TiffDirectory& metadata);

}  // namespace kahost
