// The image formats the host reads and writes, one row each: everything that
// differs between formats is a field of its row, so that the code around
// the codecs never asks which format it holds by its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/host_failure.h"
#include "io/declared_pixels.h"
#include "io/image_format.h"
#include "io/read_only_file.h"
#include "kahost/array.h"

namespace kahost {

// The libraries that read and write image files: the host itself (PNM),
// and the codec libraries it loads when a file needs one.
enum class ImageLibrary { none, host, openImageIo, vips, tiff, jpeg };

// What a check made before a codec library sees a file is handed: the file,
// regular, not empty and open, and the read asked for.
struct FileUnderCheck {
    const ReadOnlyFile& file;
    const std::string& path;
    std::uint64_t size;
    std::size_t maxDecodedBytes;
    int page;
};
using PreDecodeCheck = void (*)(const FileUnderCheck& file);

// The most pixel data a format's files can decode to, in proportion to
// their size: `ratio` times, with 64 KiB to spare. A format whose files name
// their compression (TIFF, OpenEXR) decodes to no more than its size
// uncompressed, and to 1032 times at most when deflated.
struct DecodeBound {
    std::uint64_t ratio;
    bool compressionNamed;
};

struct ImageFormat {
    const char* key;  // the format's name, which OpenImageIO also knows it by
    const char* label;
    const char* extensions[4];
    ImageLibrary reader;
    ImageLibrary writer;             // none: read only
    // What reads the files that `reader` leaves (its read gives a null
    // array for a file it does not serve), and writes what came from them;
    // none where the reader serves every file of the format.
    ImageLibrary fallback;
    std::vector<kaClassID> classes;  // what it can hold when written; none: read only
    std::vector<std::size_t> channels;
    // What a file's header says its pixels will be read as; null where the
    // header is not read here.
    DeclaredPixels (*declaredPixels)(const ReadOnlyFile& file, int page);
    // Run in order before the file is decoded; each refuses what would
    // fool or exhaust the library (see truncation_checks.h).
    std::vector<PreDecodeCheck> checks;
    DecodeBound bound;
    // A lossy encoder's quality when none is asked for; 0 for a lossless format.
    int defaultQuality;
    // Whether a file's quality shows in it (a JPEG's tables), read as it is
    // decoded and kept by a file of the same format written from it.
    bool qualityInFile;
};

// The most bytes of pixel data `fileSize` bytes of the format can decode
// to; `compression` is the file's own name of its compression, where the
// format names one ("none", "zip", ...).
inline std::uint64_t mostDecodedBytes(const ImageFormat& format, std::uint64_t fileSize, const std::string& compression)
{
    constexpr std::uint64_t spare = std::uint64_t(64) << 10;
    if (format.bound.compressionNamed && compression == "none")
        return fileSize;
    if (format.bound.compressionNamed && (compression == "zip" || compression == "zips"))
        return fileSize * 1032 + spare;
    return fileSize * format.bound.ratio + spare;
}

// Refuses, naming `path`, an image whose header declares `declared` samples
// ("W x H x C") taking `decodedBytes` as read, more than `maxDecodedBytes`,
// or `storedBytes` as the file codes them, more than its `fileSize` bytes
// could decode to.
inline void checkDecodable(const ImageFormat& format, const std::string& path, const std::string& declared,
                           std::uint64_t decodedBytes, std::uint64_t storedBytes, std::uint64_t fileSize,
                           std::size_t maxDecodedBytes, const std::string& compression)
{
    if (decodedBytes == 0 || decodedBytes > maxDecodedBytes)
        throw HostFailure(path, std::string(format.label) + " image too large: declares " + declared +
                                    " samples, more than the " + std::to_string(maxDecodedBytes >> 20) +
                                    " MiB a decoded image may take");
    if (storedBytes > mostDecodedBytes(format, fileSize, compression))
        throw HostFailure(path, std::string("corrupt ") + format.label + ": declares " + declared +
                                    " samples, more than its " + std::to_string(fileSize) + " bytes can hold");
}

}  // namespace kahost
