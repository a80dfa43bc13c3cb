#include "io/declared_pixels.h"

#include <algorithm>

#include "io/read_only_file.h"

namespace kahost {

namespace {

std::uint64_t number(const unsigned char* b, unsigned bytes, bool bigEndian)
{
    std::uint64_t v = 0;
    for (unsigned k = 0; k < bytes; ++k)
        v |= std::uint64_t(b[k]) << (8 * (bigEndian ? bytes - 1 - k : k));
    return v;
}

DeclaredPixels png(const ReadOnlyFile& file)
{
    unsigned char h[33];
    if (!file.read(0, h, sizeof h) || h[0] != 0x89 || h[1] != 'P' ||
        std::string(reinterpret_cast<char*>(h + 12), 4) != "IHDR")
        return {};
    const unsigned bits = h[24], colour = h[25];
    const kaClassID id = bits == 16 ? kaUINT16_CLASS : bits <= 8 ? kaUINT8_CLASS : kaUNKNOWN_CLASS;
    DeclaredPixels declared;
    switch (colour) {
    case 0: declared = {id, {1, 2}}; break;  // alpha from a transparency chunk, if any
    case 2: declared = {id, {3, 4}}; break;
    case 3: declared = {kaUINT8_CLASS, {3, 4}}; break;  // a palette, expanded
    case 4: declared = {id, {2}}; break;
    case 6: declared = {id, {4}}; break;
    default: break;
    }
    declared.width = number(h + 16, 4, true);
    declared.height = number(h + 20, 4, true);
    return declared;
}

DeclaredPixels jpeg(const ReadOnlyFile& file)
{
    unsigned char b[10];
    if (!file.read(0, b, 2) || b[0] != 0xff || b[1] != 0xd8)
        return {};
    for (std::uint64_t offset = 2; file.read(offset, b, 4) && b[0] == 0xff;) {
        const unsigned marker = b[1];
        if (marker == 0xda || marker == 0xd9)
            return {};
        const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame) {
            if (!file.read(offset, b, 10) || b[4] != 8)
                return {};  // 12-bit samples: as the reader chooses
            return {kaUINT8_CLASS, {b[9] == 1 ? std::size_t(1) : std::size_t(3)}};  // CMYK and YCbCr come as RGB
        }
        offset += 2 + number(b + 2, 2, true);
    }
    return {};
}

DeclaredPixels tiff(const ReadOnlyFile& file, int page)
{
    unsigned char h[16];
    if (!file.read(0, h, 8) || h[0] != h[1] || (h[0] != 'I' && h[0] != 'M'))
        return {};
    const bool big = h[0] == 'M';
    const std::uint64_t version = number(h + 2, 2, big);
    if (version != 42 && version != 43)
        return {};
    const bool bigTiff = version == 43;
    const unsigned offsetSize = bigTiff ? 8 : 4, countSize = bigTiff ? 8 : 2, entrySize = bigTiff ? 20 : 12;
    if (bigTiff && !file.read(8, h + 8, 8))
        return {};
    std::uint64_t directory = number(h + (bigTiff ? 8 : 4), offsetSize, big);
    // A chain of directories that loops is followed no further than this.
    constexpr int mostPages = 1 << 16;
    for (int k = 0; k < mostPages; ++k) {
        unsigned char count[8];
        if (directory == 0 || !file.read(directory, count, countSize))
            return {};
        const std::uint64_t entries = number(count, countSize, big);
        if (k == page) {
            std::uint64_t bits = 1, format = 1, samples = 1, photometric = 1;
            for (std::uint64_t e = 0; e < entries && e < 4096; ++e) {
                unsigned char entry[20];
                if (!file.read(directory + countSize + e * entrySize, entry, entrySize))
                    return {};
                const std::uint64_t tag = number(entry, 2, big), type = number(entry + 2, 2, big);
                if (tag != 258 && tag != 339 && tag != 277 && tag != 262)
                    continue;
                if (type != 3 && type != 4)
                    return {};
                // The first value: in the entry itself, or where it points.
                const unsigned size = type == 3 ? 2 : 4;
                const std::uint64_t values = number(entry + 4, offsetSize, big);
                unsigned char first[4];
                if (values * size <= offsetSize)
                    std::copy(entry + 4 + offsetSize, entry + 4 + offsetSize + size, first);
                else if (!file.read(number(entry + 4 + offsetSize, offsetSize, big), first, size))
                    return {};
                const std::uint64_t value = number(first, size, big);
                if (tag == 258)
                    bits = value;
                if (tag == 339)
                    format = value;
                if (tag == 277)
                    samples = value;
                if (tag == 262)
                    photometric = value;
            }
            if (photometric > 2 || samples == 0)
                return {};  // palette, CMYK, YCbCr, ...: converted as the reader chooses
            kaClassID id = kaUNKNOWN_CLASS;
            if (format == 1 || format == 2) {
                const bool signedSamples = format == 2;
                if (bits <= 8 && !signedSamples)
                    id = kaUINT8_CLASS;
                else if (bits == 8)
                    id = kaINT8_CLASS;
                else if (bits == 16)
                    id = signedSamples ? kaINT16_CLASS : kaUINT16_CLASS;
                else if (bits == 32)
                    id = signedSamples ? kaINT32_CLASS : kaUINT32_CLASS;
            } else if (format == 3) {
                // Half samples are read as single (see readImage).
                id = bits == 16 || bits == 32 ? kaSINGLE_CLASS : bits == 64 ? kaDOUBLE_CLASS : kaUNKNOWN_CLASS;
            }
            return {id, {std::size_t(samples)}};
        }
        unsigned char next[8];
        if (!file.read(directory + countSize + entries * entrySize, next, offsetSize))
            return {};
        directory = number(next, offsetSize, big);
    }
    return {};
}

// Only the magic and, for PBM, the flavour: the sample size needs the
// header's numbers, which the PNM reader reads at once anyway.
DeclaredPixels pnm(const ReadOnlyFile& file)
{
    unsigned char m[2];
    if (!file.read(0, m, 2) || m[0] != 'P' || m[1] < '1' || m[1] > '6')
        return {};
    const bool rgb = m[1] == '3' || m[1] == '6';
    const bool bits = m[1] == '1' || m[1] == '4';
    return {bits ? kaUINT8_CLASS : kaUNKNOWN_CLASS, {rgb ? std::size_t(3) : std::size_t(1)}};
}

}  // namespace

DeclaredPixels pngDeclaredPixels(const ReadOnlyFile& file, int page)
{
    return page == 0 ? png(file) : DeclaredPixels{};
}
DeclaredPixels jpegDeclaredPixels(const ReadOnlyFile& file, int page)
{
    return page == 0 ? jpeg(file) : DeclaredPixels{};
}
DeclaredPixels tiffDeclaredPixels(const ReadOnlyFile& file, int page) { return tiff(file, page); }
DeclaredPixels pnmDeclaredPixels(const ReadOnlyFile& file, int page)
{
    return page == 0 ? pnm(file) : DeclaredPixels{};
}

}  // namespace kahost
