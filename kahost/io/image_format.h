// Image files as host arrays, read and written through libvips, libtiff or
// OpenImageIO (see image_format.cpp for which serves which format): an
// image of height H, width W and C channels is an H x W x C array (H x W
// for one channel) whose rows are the image's rows.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "kahost/array.h"

namespace kahost {

// Largest decoded image accepted, in bytes, so that a small compressed file
// cannot ask for unbounded memory.
constexpr std::size_t imageMaxDecodedBytes = std::size_t(1) << 32;

// The quality of a JPEG written from anything but a JPEG, unless asked.
constexpr int defaultJpegQuality = 95;

// The attributes an image file carries beside its pixels (ICC profile,
// EXIF, resolution, ...), kept opaque so that callers need no image library.
struct ImageAttributes;
// The same, kept by the libvips codecs.
struct VipsAttributes;
// The same, kept by the libtiff codecs.
struct TiffAttributes;
// A row of the table of formats (image_formats.h).
struct ImageFormat;

// A resolution as a file states it, in the file's own unit: what each
// format reads first (a JPEG's JFIF density before its EXIF, a PNG's pHYs
// chunk, a TIFF's tags).
struct ImageResolution {
    enum class Unit { none, inch, centimetre, metre };  // none: the pixels' aspect ratio only
    bool stated = false;
    Unit unit = Unit::inch;
    double x = 0, y = 0;  // pixels per unit
};

// The attributes that every codec library takes, in a form of their own:
// what a file read by one library carries to a file written by the other.
struct CarriedAttributes {
    std::string exif;  // an EXIF block, from its TIFF header on, as the file held it; or empty
    std::string icc;   // an ICC profile, or empty
    std::string xmp;   // an XMP packet, or empty
    ImageResolution resolution;
};

// What a read image holds besides its pixels.
struct ImageDetails {
    // 1 when the last channel is alpha (gray+alpha, RGBA), else 0.
    std::size_t alphaChannels = 0;
    // Null for a file that is not an image; each codec library fills in its
    // own and writes back only its own.
    std::shared_ptr<const ImageAttributes> attributes;
    std::shared_ptr<const VipsAttributes> vipsAttributes;
    std::shared_ptr<const TiffAttributes> tiffAttributes;
    // The same for the other library, when the reading one has it.
    std::shared_ptr<const CarriedAttributes> carried;
    // A JPEG's header segments as its file holds them, from the
    // start-of-image marker to the end of the first scan's header, kept by
    // the libjpeg reader: the libvips codecs, writing from it, read their
    // own attributes of these (their JPEG header reader, no pixel decoded).
    // Null for other files.
    std::shared_ptr<const std::string> jpegHeader;
    // A JPEG's quality as its tables show it (see jpeg_header.h), which a
    // JPEG written from it keeps unless told otherwise; 0 for other files.
    int jpegQuality = 0;
    // For a file of half-float samples, read as single: its format, in
    // which a single array is written back as half. Null for other files.
    const ImageFormat* halfSamplesIn = nullptr;
    // A PGM or PPM's maximum value, which a PNM written from it keeps where
    // its samples fit; 0 for other files.
    unsigned pnmMaxValue = 0;
};

struct WriteOptions {
    // The lossy encoders' quality (JPEG's, WebP's), from 1 to 100, when
    // `qualityGiven`; otherwise each format's own default (for JPEG: the
    // source JPEG's), which writeImage puts here before a codec sees it.
    int quality = defaultJpegQuality;
    bool qualityGiven = false;
    // Attributes carried over from the image the array came from, if any.
    const ImageDetails* source = nullptr;
    // The threads an encoder that runs threads of its own may take (0: as
    // many as the process may use). A caller writing several files at once
    // keeps the cores busy with the files: 1 spares each file a pool of
    // threads and their buffers.
    int encoderThreads = 0;
};

// Whether the extension (lower case, without the dot) names an image format
// that can be read.
bool isImageExtension(const std::string& extension);

// The extensions of the formats that can be written, as ".png, .tif, ...".
std::string writableImageExtensions();

// How long this process took to load the image libraries and the shared
// libraries under them, each on the first image of a format it serves;
// 0 until then. Debian's build of OpenImageIO needs some 250 of them.
double imageLibraryLoadMilliseconds();

// The file names of the codec libraries the host may load, each looked for
// beside the runtime library.
std::vector<std::string> codecLibraryFiles();

// Decodes one page of a file (a subimage: a page of a multi-page TIFF, a
// part of a multi-part OpenEXR), counted from 0; most files have page 0
// only. Half-float samples come as a single array (see ImageDetails). Raises
// HostFailure naming `path` for anything it cannot read, a page
// the file does not have among them, before any pixel is read when the
// page's header alone shows the file cannot hold what it declares.
ArrayPtr readImage(const std::string& path, const std::string& extension, ImageDetails& details,
                   std::size_t maxDecodedBytes = imageMaxDecodedBytes, int page = 0);

// Refuses, naming `name`, an array that the format cannot hold, saying which
// formats can.
void checkImageWritable(const kaArray_tag* array, const std::string& name, const std::string& extension);

// Refuses, naming `name`, an output in the format of `extension` that could
// not hold the pixels the header of page `page` of the image file `input`
// declares (uint16 for a JPEG, RGB for a .pgm), before they are read; a
// header that does not say for certain is left to checkImageWritable.
void checkImageWritableFromHeader(const std::string& input, int page, const std::string& name,
                                  const std::string& extension);

// Writes the array in the format of `extension` to the file at `filePath`,
// already created, empty and open as `descriptor` for reading and writing;
// a single array from a file of half samples, written in that file's
// format, is stored as half again. Failures, a failed write among them,
// name `name`. The descriptor stays
// open, for the caller to flush and close.
void writeImage(const kaArray_tag* array, int descriptor, const std::string& filePath, const std::string& name,
                const std::string& extension, const WriteOptions& options);

}  // namespace kahost
