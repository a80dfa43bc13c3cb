#include "io/codecs/jpeg_segments.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kahost {

namespace {

constexpr unsigned char markerStart = 0xff, startOfImage = 0xd8, startOfScan = 0xda;

bool startsWith(const JpegSegment& segment, const char* prefix)
{
    const std::size_t length = std::strlen(prefix);
    return segment.size >= length && std::memcmp(segment.data, prefix, length) == 0;
}

// The most ICC chunks a profile is assembled from.
constexpr std::size_t mostProfileChunks = 100;

}  // namespace

std::string jpegHeaderSegments(const ReadOnlyFile& file, std::uint64_t fileSize)
{
    unsigned char start[2];
    if (!file.read(0, start, 2) || start[0] != markerStart || start[1] != startOfImage)
        return "";
    std::uint64_t at = 2;
    for (;;) {
        unsigned char marker[4];
        if (at + 4 > fileSize || !file.read(at, marker, 4) || marker[0] != markerStart)
            return "";
        // Markers are read here without fill bytes, as encoders write them;
        // a file with any goes to libvips, whose header reads them.
        const unsigned code = marker[1];
        if (code == markerStart || code == startOfImage || code == 0xd9 || code == 0x01 ||
            (code >= 0xd0 && code <= 0xd7))
            return "";
        const std::uint64_t length = std::uint64_t(marker[2]) << 8 | marker[3];
        if (length < 2 || at + 2 + length > fileSize)
            return "";
        at += 2 + length;
        if (code == startOfScan)
            break;
    }
    std::string header(std::size_t(at), '\0');
    if (!file.read(0, &header[0], header.size()))
        return "";
    return header;
}

CarriedAttributes jpegCarriedOf(const JpegSegment* segments, std::size_t count)
{
    CarriedAttributes carried;
    bool exifFound = false, xmpFound = false;
    const JpegSegment* chunks[mostProfileChunks] = {};
    for (std::size_t k = 0; k < count; ++k) {
        const JpegSegment& s = segments[k];
        if (s.marker == 0xe1 && s.size > 4 && startsWith(s, "Exif") && !exifFound) {
            exifFound = true;
            carried.exif.assign(reinterpret_cast<const char*>(s.data), s.size);
        }
        if (s.marker == 0xe1 && s.size > 4 && startsWith(s, "http") && !xmpFound) {
            // The packet follows the namespace's name and its NUL, found
            // among the first 80 bytes.
            const std::size_t most = std::min<std::size_t>(80, s.size - 2);
            std::size_t end = 0;
            while (end < most && s.data[end] != 0)
                ++end;
            if (s.data[end] == 0) {
                xmpFound = true;
                carried.xmp.assign(reinterpret_cast<const char*>(s.data) + end + 1, s.size - end - 1);
            }
        }
        if (s.marker == 0xe2 && s.size > 14 && startsWith(s, "ICC_PROFILE")) {
            const int number = int(s.data[12]) - 1;  // chunks count from 1
            if (number >= 0 && std::size_t(number) < mostProfileChunks)
                chunks[number] = &s;
        }
    }
    for (std::size_t k = 0; k < mostProfileChunks && chunks[k] != nullptr; ++k)
        carried.icc.append(reinterpret_cast<const char*>(chunks[k]->data) + 14, chunks[k]->size - 14);
    // The block from its TIFF header on, as a JPEG's APP1 segment frames it.
    if (carried.exif.compare(0, 6, std::string("Exif\0\0", 6)) == 0)
        carried.exif.erase(0, 6);
    return carried;
}

}  // namespace kahost
