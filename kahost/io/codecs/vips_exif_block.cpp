#include "io/codecs/vips_exif_block.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kahost {

namespace {

const std::string exifPrefix("Exif\0\0", 6);

std::uint32_t big32(const std::string& bytes, std::size_t at)
{
    return std::uint32_t(std::uint8_t(bytes[at])) << 24 | std::uint32_t(std::uint8_t(bytes[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(bytes[at + 2])) << 8 | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

std::string asBig32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A JFIF segment of the resolution, in pixels per inch.
std::string jfifSegment(double xPerInch, double yPerInch)
{
    const auto density = [](double perInch) {
        const long d = std::lround(std::min(std::max(perInch, 1.0), 65535.0));
        return std::string{char(d >> 8), char(d & 0xff)};
    };
    return std::string("\xff\xe0\x00\x10JFIF\0\x01\x01\x01", 12) + density(xPerInch) + density(yPerInch) +
           std::string("\0\0", 2);
}

// The segments before a JPEG's first scan: an APP1 segment holding EXIF is
// dropped, and the new one goes after the JFIF segment. The encoder leaves
// JFIF out beside EXIF and keeps the resolution in the EXIF it made; a
// JFIF segment then says it.
std::string jpegWithExif(const std::string& encoded, const std::string& exif, double xPerInch, double yPerInch)
{
    if (encoded.size() < 4 || encoded.compare(0, 2, "\xff\xd8") != 0 || exif.size() + exifPrefix.size() + 2 > 0xffff)
        return encoded;
    std::string head = encoded.substr(0, 2), segments;
    std::size_t at = 2;
    bool placed = false;
    const std::size_t length = exif.size() + exifPrefix.size() + 2;
    const std::string block = exif.empty() ? "" : std::string("\xff\xe1") + char(length >> 8) + char(length & 0xff) + exifPrefix + exif;
    while (at + 4 <= encoded.size() && std::uint8_t(encoded[at]) == 0xff) {
        const std::uint8_t marker = std::uint8_t(encoded[at + 1]);
        if (marker == 0xda)  // the scan: the header is over
            break;
        const std::size_t size = 2 + (std::size_t(std::uint8_t(encoded[at + 2])) << 8 | std::uint8_t(encoded[at + 3]));
        if (at + size > encoded.size())
            return encoded;
        const std::string segment = encoded.substr(at, size);
        at += size;
        const bool isExif = marker == 0xe1 && segment.compare(4, exifPrefix.size(), exifPrefix) == 0;
        if (marker == 0xe0 && !placed) {
            segments += segment + block;
            placed = true;
        } else if (!isExif) {
            segments += segment;
        }
    }
    if (at + 2 > encoded.size() || std::uint8_t(encoded[at + 1]) != 0xda)
        return encoded;
    return head + (placed ? "" : jfifSegment(xPerInch, yPerInch) + block) + segments + encoded.substr(at);
}

std::string pngChunk(const std::string& type, const std::string& data)
{
    const std::string body = type + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
    return asBig32(std::uint32_t(data.size())) + body + asBig32(std::uint32_t(crc));
}

// The chunks of a PNG: an eXIf chunk is dropped, and the new one goes
// right after the header chunk, ahead of the pixel data as it must.
std::string pngWithExif(const std::string& encoded, const std::string& exif)
{
    if (encoded.size() < 8 || encoded.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
        return encoded;
    std::string result = encoded.substr(0, 8);
    std::size_t at = 8;
    while (at + 12 <= encoded.size()) {
        const std::size_t size = std::size_t(big32(encoded, at)) + 12;
        if (at + size > encoded.size())
            return encoded;
        const std::string type = encoded.substr(at + 4, 4);
        if (type != "eXIf")
            result.append(encoded, at, size);
        if (type == "IHDR" && !exif.empty())
            result += pngChunk("eXIf", exif);
        at += size;
    }
    return at == encoded.size() ? result : encoded;
}

std::uint32_t little32(const std::string& bytes, std::size_t at)
{
    return std::uint32_t(std::uint8_t(bytes[at])) | std::uint32_t(std::uint8_t(bytes[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(bytes[at + 2])) << 16 | std::uint32_t(std::uint8_t(bytes[at + 3])) << 24;
}

std::string asLittle32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// The chunks of an extended WebP (one with a VP8X chunk, which libvips
// writes whenever it writes metadata): an EXIF chunk is dropped, the new one
// goes before the XMP chunk or last, as the container orders them, and the
// VP8X flag that says there is one follows.
std::string webpWithExif(const std::string& encoded, const std::string& exif)
{
    if (encoded.size() < 30 || encoded.compare(0, 4, "RIFF") != 0 || encoded.compare(8, 4, "WEBP") != 0 ||
        encoded.compare(12, 4, "VP8X") != 0)
        return encoded;
    std::string chunks;
    bool placed = exif.empty();
    const std::string block = "EXIF" + asLittle32(std::uint32_t(exif.size())) + exif + (exif.size() % 2 ? std::string(1, '\0') : "");
    std::size_t at = 12;
    while (at + 8 <= encoded.size()) {
        const std::size_t size = 8 + ((std::size_t(little32(encoded, at + 4)) + 1) & ~std::size_t(1));
        if (at + size > encoded.size())
            return encoded;
        const std::string type = encoded.substr(at, 4);
        if (type == "XMP " && !placed) {
            chunks += block;
            placed = true;
        }
        if (type != "EXIF")
            chunks.append(encoded, at, size);
        at += size;
    }
    if (at != encoded.size())
        return encoded;
    if (!placed)
        chunks += block;
    const char exifFlag = 0x08;
    chunks[8] = exif.empty() ? char(chunks[8] & ~exifFlag) : char(chunks[8] | exifFlag);
    return "RIFF" + asLittle32(std::uint32_t(chunks.size() + 4)) + "WEBP" + chunks;
}

}  // namespace

std::string withExifBlock(const std::string& encoded, const std::string& format, const std::string& exif,
                          double xPerInch, double yPerInch)
{
    if (format == "jpeg")
        return jpegWithExif(encoded, exif, xPerInch, yPerInch);
    if (format == "png")
        return pngWithExif(encoded, exif);
    if (format == "webp")
        return webpWithExif(encoded, exif);
    return encoded;
}

}  // namespace kahost
