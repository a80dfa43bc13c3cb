#include "io/jpeg_header.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/host_failure.h"
#include "io/read_only_file.h"

namespace kahost {

namespace {

// Start-of-frame markers: every coding process but the differential
// hierarchical ones' DHT and DAC, which share the range.
bool isFrameHeader(unsigned char marker)
{
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

// Position k of a table as a file stores it (zigzag order) is entry
// zigzag[k] of the table in rows.
constexpr int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                            41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                            30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The luminance table the IJG encoder scales by its quality, in rows.
constexpr int standardLuminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                       14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                       18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                       49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

// The quality whose scaled standard table is nearest `table` (in rows).
int nearestQuality(const int (&table)[64])
{
    int best = 0;
    long bestDistance = 0;
    for (int quality = 1; quality <= 100; ++quality) {
        const long scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
        long distance = 0;
        for (int k = 0; k < 64; ++k) {
            const long entry = std::clamp<long>((standardLuminance[k] * scale + 50) / 100, 1, 255);
            distance += std::labs(entry - table[k]);
        }
        if (best == 0 || distance < bestDistance) {
            best = quality;
            bestDistance = distance;
        }
    }
    return best;
}

}  // namespace

int estimateJpegQuality(const ReadOnlyFile& file)
{
    unsigned char segment[4];
    if (!file.read(0, segment, 2) || segment[0] != 0xff || segment[1] != 0xd8)
        return 0;
    for (std::uint64_t offset = 2; file.read(offset, segment, 4) && segment[0] == 0xff;) {
        const unsigned char marker = segment[1];
        if (marker == 0xda || marker == 0xd9)
            return 0;
        const std::size_t length = std::size_t(segment[2]) << 8 | segment[3];
        if (marker == 0xdb && length > 2) {
            std::vector<unsigned char> tables(length - 2);
            if (!file.read(offset + 4, tables.data(), tables.size()))
                return 0;
            for (std::size_t at = 0; at < tables.size();) {
                const bool wide = tables[at] >> 4 != 0;
                const int id = tables[at] & 15;
                const std::size_t size = 1 + 64 * (wide ? 2 : 1);
                if (at + size > tables.size())
                    return 0;
                if (id == 0) {
                    int table[64];
                    for (int k = 0; k < 64; ++k)
                        table[zigzag[k]] =
                            wide ? tables[at + 1 + 2 * k] << 8 | tables[at + 2 + 2 * k] : tables[at + 1 + k];
                    return nearestQuality(table);
                }
                at += size;
            }
        }
        offset += 2 + length;
    }
    return 0;
}

void checkJpegHeader(const ReadOnlyFile& file, const std::string& path, std::uint64_t fileSize)
{
    unsigned char start[2];
    if (!file.read(0, start, 2) || start[0] != 0xff || start[1] != 0xd8)
        return;
    std::uint64_t offset = 2;
    unsigned char segment[10];
    // Segments up to the first frame header or scan; each names its length.
    while (file.read(offset, segment, 4)) {
        // The decoder skips stray bytes up to the next marker; so does this.
        if (segment[0] != 0xff) {
            offset += 1;
            continue;
        }
        const unsigned char marker = segment[1];
        if (marker == 0xff) {  // fill byte before a marker
            offset += 1;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {  // markers without a length
            offset += 2;
            continue;
        }
        if (marker == 0xda || marker == 0xd9)
            return;
        const std::uint64_t length = std::uint64_t(segment[2]) << 8 | segment[3];
        if (isFrameHeader(marker)) {
            if (length < 8 || !file.read(offset, segment, 10))
                return;
            const std::uint64_t height = std::uint64_t(segment[5]) << 8 | segment[6];
            const std::uint64_t width = std::uint64_t(segment[7]) << 8 | segment[8];
            const std::uint64_t components = segment[9];
            const std::uint64_t samples = height * width * components;
            if (samples > fileSize * 4096 + (std::uint64_t(64) << 10))
                throw HostFailure(path, "corrupt JPEG: declares " + std::to_string(width) + " x " +
                                            std::to_string(height) + " x " + std::to_string(components) +
                                            " samples, more than its " + std::to_string(fileSize) + " bytes can hold");
            return;
        }
        offset += 2 + length;
    }
}

}  // namespace kahost
