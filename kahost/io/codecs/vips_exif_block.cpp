#include "io/codecs/vips_exif_block.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "io/codecs/tiff_tags.h"
#include "io/read_only_file.h"

namespace kahost {

namespace {

const std::string exifPrefix("Exif\0\0", 6);

std::uint32_t big32(const std::string& bytes, std::size_t at)
{
    return std::uint32_t(std::uint8_t(bytes[at])) << 24 | std::uint32_t(std::uint8_t(bytes[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(bytes[at + 2])) << 8 | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

std::string asBig32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

using Unit = ImageResolution::Unit;

// Whether pixels per metre are a whole number per inch, rounded to whole
// pixels per metre (as a 300 dpi image written to PNG is).
bool wholePerInch(double perMetre)
{
    return std::abs(perMetre * 0.0254 - std::round(perMetre * 0.0254)) <= 0.5 * 0.0254;
}

// A JFIF segment of the resolution: in inches, centimetres, or as an aspect
// ratio; pixels per metre in whole inches where they are that, else in
// centimetres.
std::string jfifSegment(const ImageResolution& resolution)
{
    const auto density = [](double value) {
        const long d = std::lround(std::min(std::max(value, 1.0), 65535.0));
        return std::string{char(d >> 8), char(d & 0xff)};
    };
    char unit = 0;
    double x = 1, y = 1;
    if (resolution.stated) {
        x = resolution.x;
        y = resolution.y;
        unit = resolution.unit == Unit::inch ? 1 : resolution.unit == Unit::centimetre ? 2 : 0;
        if (resolution.unit == Unit::metre) {
            const bool inches = wholePerInch(x) && wholePerInch(y);
            unit = inches ? 1 : 2;
            x = inches ? x * 0.0254 : x / 100;
            y = inches ? y * 0.0254 : y / 100;
        }
    }
    return std::string("\xff\xe0\x00\x10JFIF\0\x01\x01", 11) + unit + density(x) + density(y) + std::string("\0\0", 2);
}

bool isJfif(const std::string& segment)
{
    return segment.size() >= 9 && std::uint8_t(segment[1]) == 0xe0 &&
           segment.compare(4, 5, std::string("JFIF\0", 5)) == 0;
}

// The segments before a JPEG's first scan: a JFIF segment and an APP1
// segment holding EXIF are dropped, and the new ones go first, as the
// formats order them.
std::string jpegWithMetadata(const std::string& encoded, const std::string& exif, const ImageResolution& resolution)
{
    if (encoded.size() < 4 || encoded.compare(0, 2, "\xff\xd8") != 0 || exif.size() + exifPrefix.size() + 2 > 0xffff)
        return encoded;
    std::string segments;
    std::size_t at = 2;
    const std::size_t length = exif.size() + exifPrefix.size() + 2;
    const std::string block =
        exif.empty() ? "" : std::string("\xff\xe1") + char(length >> 8) + char(length & 0xff) + exifPrefix + exif;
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
        if (!isExif && !isJfif(segment))
            segments += segment;
    }
    if (at + 2 > encoded.size() || std::uint8_t(encoded[at + 1]) != 0xda)
        return encoded;
    // Without a resolution, a file with EXIF goes without JFIF, as cameras
    // write it, and one without says "no unit, square pixels".
    const std::string jfif = resolution.stated || exif.empty() ? jfifSegment(resolution) : "";
    return encoded.substr(0, 2) + jfif + block + segments + encoded.substr(at);
}

std::string pngChunk(const std::string& type, const std::string& data)
{
    const std::string body = type + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
    return asBig32(std::uint32_t(data.size())) + body + asBig32(std::uint32_t(crc));
}

// A pHYs chunk of the resolution: in whole pixels per metre, or as an
// aspect ratio.
std::string physChunk(const ImageResolution& resolution)
{
    const double perMetre = resolution.unit == Unit::inch ? 1 / 0.0254 : resolution.unit == Unit::centimetre ? 100 : 1;
    const auto whole = [](double v) { return std::uint32_t(std::lround(std::min(std::max(v, 1.0), 2147483647.0))); };
    return pngChunk("pHYs", asBig32(whole(resolution.x * perMetre)) + asBig32(whole(resolution.y * perMetre)) +
                                std::string(1, resolution.unit == Unit::none ? '\0' : '\1'));
}

// The chunks of a PNG: its eXIf and pHYs chunks are dropped, and the new
// ones go right after the header chunk, ahead of the pixel data as they must.
std::string pngWithMetadata(const std::string& encoded, const std::string& exif, const ImageResolution& resolution)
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
        if (type != "eXIf" && type != "pHYs")
            result.append(encoded, at, size);
        if (type == "IHDR") {
            if (resolution.stated)
                result += physChunk(resolution);
            if (!exif.empty())
                result += pngChunk("eXIf", exif);
        }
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
    const std::string block =
        "EXIF" + asLittle32(std::uint32_t(exif.size())) + exif + (exif.size() % 2 ? std::string(1, '\0') : "");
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

std::string jpegWithCarried(const std::string& encoded, const std::string& exif, const ImageResolution& resolution)
{
    return jpegWithMetadata(encoded, exif, resolution);
}

std::string pngWithCarried(const std::string& encoded, const std::string& exif, const ImageResolution& resolution)
{
    return pngWithMetadata(encoded, exif, resolution);
}

std::string webpWithCarried(const std::string& encoded, const std::string& exif, const ImageResolution& resolution)
{
    if (!exif.empty() || !resolution.stated || resolution.unit == Unit::none)
        return webpWithExif(encoded, exif);
    TiffDirectory tags;
    putResolution(resolution, tags);
    return webpWithExif(encoded, exifBlockOf(tags));
}

namespace {

ImageResolution resolutionIn(Unit unit, double x, double y)
{
    ImageResolution resolution;
    resolution.stated = x > 0 && y > 0 && !(unit == Unit::none && x == y);  // square pixels: nothing said
    resolution.unit = unit;
    resolution.x = x;
    resolution.y = y;
    return resolution;
}

ImageResolution jpegResolution(const ReadOnlyFile& file, const std::string& exif)
{
    ImageResolution jfif;
    unsigned char head[4];
    std::uint64_t at = 2;
    for (int k = 0; k < 4096 && file.read(at, head, 4) && head[0] == 0xff; ++k) {
        if (head[1] == 0xff) {  // fill byte
            ++at;
            continue;
        }
        if (head[1] == 0xda || head[1] == 0xd9)
            break;
        const std::size_t size = std::size_t(head[2]) << 8 | head[3];
        unsigned char payload[12];
        if (head[1] == 0xe0 && size >= 16 && file.read(at + 4, payload, 12) && std::memcmp(payload, "JFIF\0", 5) == 0) {
            const unsigned unit = payload[7];
            const double x = double(payload[8] << 8 | payload[9]), y = double(payload[10] << 8 | payload[11]);
            jfif = resolutionIn(unit == 1 ? Unit::inch : unit == 2 ? Unit::centimetre : Unit::none, x, y);
            if (unit > 2)
                jfif.stated = false;
            break;
        }
        at += 2 + size;
    }
    if (jfif.stated && jfif.unit != Unit::none)
        return jfif;
    TiffDirectory tags;
    if (!exif.empty() && readExifBlock(exif, tags)) {
        const ImageResolution fromExif = resolutionOf(tags);
        if (fromExif.stated && fromExif.unit != Unit::none)
            return fromExif;
    }
    return jfif;
}

ImageResolution pngResolution(const ReadOnlyFile& file)
{
    unsigned char head[8];
    std::uint64_t at = 8;
    for (int k = 0; k < 100000 && file.read(at, head, 8); ++k) {
        const std::uint64_t size = std::uint64_t(head[0]) << 24 | head[1] << 16 | head[2] << 8 | head[3];
        if (std::memcmp(head + 4, "IDAT", 4) == 0 || std::memcmp(head + 4, "IEND", 4) == 0)
            break;
        unsigned char phys[9];
        if (std::memcmp(head + 4, "pHYs", 4) == 0 && size == 9 && file.read(at + 8, phys, 9) && phys[8] <= 1) {
            const auto big = [&](int k) {
                return double(std::uint32_t(phys[k]) << 24 | phys[k + 1] << 16 | phys[k + 2] << 8 | phys[k + 3]);
            };
            return resolutionIn(phys[8] == 1 ? Unit::metre : Unit::none, big(0), big(4));
        }
        at += size + 12;
    }
    return {};
}

}  // namespace

ImageResolution jpegStatedResolution(const ReadOnlyFile& file, const std::string& exif)
{
    return jpegResolution(file, exif);
}

ImageResolution pngStatedResolution(const ReadOnlyFile& file, const std::string&) { return pngResolution(file); }

}  // namespace kahost
