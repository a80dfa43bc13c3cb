/*
 * Judges a BMP from its first bytes alone, reading no pixel data. The declared sizes, bit depth
 * and compression are gathered from either of two header layouts, then tested against the
 * decoded-size limit, the run-length rules and the length of the file. A contradiction raises
 * HostFailure naming the path; a file that is no BMP, or whose header can't be read or used,
 * returns quietly without a verdict.
 */
#include "io/bmp_header.h"

#include "common/host_failure.h"
#include "io/read_only_file.h"

namespace kahost {

namespace {

// Goes from the highest byte down, so the result doesn't depend on the host's byte order: 36 04
// (hex) gives 0x0436, 1078. `bytes` is at most 4.
std::uint32_t little(const unsigned char* b, int bytes)
{
    std::uint32_t v = 0;
    for (int k = bytes - 1; k >= 0; --k)
        v = v << 8 | b[k];
    return v;
}

// Compression codes of the info header.
constexpr std::uint32_t uncompressed = 0, rle8 = 1, rle4 = 2, bitFields = 3, alphaBitFields = 6;

}  // namespace

void checkBmpHeader(const ReadOnlyFile& file, const std::string& path, std::uint64_t fileSize,
                    std::size_t maxDecodedBytes)
{
    unsigned char header[14 + 40];
    // 18 bytes reach just past the info header's own size field, which decides how much more to
    // read.
    if (!file.read(0, header, 18) || header[0] != 'B' || header[1] != 'M')
        return;
    const std::uint64_t dataOffset = little(header + 10, 4);
    const std::uint32_t infoSize = little(header + 14, 4);
    std::uint64_t width = 0, height = 0, bits = 0;
    std::uint32_t compression = uncompressed;
    if (infoSize == 12) {  // the OS/2 core header: 16-bit sizes, no compression
        if (!file.read(18, header + 18, 8))
            return;
        width = little(header + 18, 2);
        height = little(header + 20, 2);
        bits = little(header + 24, 2);
    } else if (infoSize >= 40) {
        if (!file.read(18, header + 18, 36))
            return;
        const auto signedWidth = std::int32_t(little(header + 18, 4));
        const auto signedHeight = std::int32_t(little(header + 22, 4));  // negative: rows top down
        // A negative width becomes 0 and so leaves at the zero test below.
        width = signedWidth < 0 ? 0 : std::uint64_t(signedWidth);
        // Widened before negating, since -2^31 has no positive 32-bit counterpart.
        height = signedHeight < 0 ? std::uint64_t(-std::int64_t(signedHeight)) : std::uint64_t(signedHeight);
        bits = little(header + 28, 2);
        compression = little(header + 30, 4);
    } else {
        return;
    }
    // Also keeps `height - 1` below from wrapping.
    if (width == 0 || height == 0 || bits == 0)
        return;
    const std::string declared = std::to_string(width) + " x " + std::to_string(height) + " pixels";
    const std::uint64_t pixels = width * height;  // both below 2^32
    if (pixels > maxDecodedBytes)
        throw HostFailure(path, "BMP image too large: declares " + declared + ", more than the " +
                                    std::to_string(maxDecodedBytes >> 20) + " MiB a decoded image may take");
    if ((compression == rle8 && bits != 8) || (compression == rle4 && bits != 4))
        // Run-length codes are defined for 8 and 4 bits a pixel only; the
        // library reads any other count past its buffers.
        throw HostFailure(path, "corrupt BMP: run-length coded for " + std::string(compression == rle8 ? "8" : "4") +
                                    " bits a pixel, but declares " + std::to_string(bits));
    if (compression == rle8 || compression == rle4) {
        // Run-length data can be far smaller than its image, so only a generous ratio is held: at
        // 8 bits, a 1000-byte file may declare up to 4161536 pixels.
        if (pixels * bits / 8 > fileSize * 4096 + (std::uint64_t(64) << 10))
            throw HostFailure(path, "corrupt BMP: declares " + declared + ", more than its " +
                                        std::to_string(fileSize) + " bytes can hold");
    } else if (compression == uncompressed || compression == bitFields || compression == alphaBitFields) {
        // Rows are padded to 4 bytes: 5 pixels of 24 bits are 15 bytes, stored as 16.
        const std::uint64_t stride = (width * bits + 31) / 32 * 4;
        // The last row's padding is left out by some writers.
        const std::uint64_t end = dataOffset + stride * (height - 1) + (width * bits + 7) / 8;
        if (end > fileSize)
            throw HostFailure(path, "truncated BMP: declares " + declared + ", more than its " +
                                        std::to_string(fileSize) + " bytes hold");
    }
}

}  // namespace kahost
