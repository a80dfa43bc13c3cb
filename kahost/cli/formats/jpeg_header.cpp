#include "formats/jpeg_header.h"

#include "formats/read_only_file.h"
#include "host_failure.h"

namespace kahost {

namespace {

// Start-of-frame markers: every coding process but the differential
// hierarchical ones' DHT and DAC, which share the range.
bool isFrameHeader(unsigned char marker)
{
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

}  // namespace

void checkJpegHeader(const std::string& path, std::uint64_t fileSize)
{
    const ReadOnlyFile file(path);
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
                throw HostFailure(path, "corrupt JPEG: declares " + std::to_string(width) + " x " + std::to_string(height) +
                                            " x " + std::to_string(components) + " samples, more than its " +
                                            std::to_string(fileSize) + " bytes can hold");
            return;
        }
        offset += 2 + length;
    }
}

}  // namespace kahost
