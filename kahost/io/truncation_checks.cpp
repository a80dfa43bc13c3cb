#include "io/truncation_checks.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/host_failure.h"
#include "io/read_only_file.h"

namespace kahost {

namespace {

// Bytes of a file by offset, through a window of a few pages, so that a
// walk over a whole file costs one read per window.
class WindowedFile {
public:
    WindowedFile(const ReadOnlyFile& file, std::uint64_t size) : file_(file), size_(size), window_(std::size_t(1) << 16)
    {}

    bool opened() const { return file_.opened(); }
    std::uint64_t size() const { return size_; }

    // The byte at `offset`, or -1 past the end.
    int at(std::uint64_t offset)
    {
        if (offset >= size_ || !load(offset))
            return -1;
        return window_[std::size_t(offset - start_)];
    }

    // The offset of the first 0xff at or after `offset`, or the size.
    std::uint64_t nextFF(std::uint64_t offset)
    {
        while (offset < size_ && load(offset)) {
            const unsigned char* from = window_.data() + (offset - start_);
            const std::size_t left = std::size_t(filled_ - (offset - start_));
            const void* found = std::memchr(from, 0xff, left);
            if (found != nullptr)
                return offset + std::uint64_t(static_cast<const unsigned char*>(found) - from);
            offset += left;
        }
        return size_;
    }

    // Big- or little-endian numbers of `bytes` bytes; false past the end.
    bool number(std::uint64_t offset, unsigned bytes, bool bigEndian, std::uint64_t& value)
    {
        value = 0;
        for (unsigned k = 0; k < bytes; ++k) {
            const int b = at(offset + k);
            if (b < 0)
                return false;
            value |= std::uint64_t(b) << (8 * (bigEndian ? bytes - 1 - k : k));
        }
        return true;
    }

private:
    bool load(std::uint64_t offset)
    {
        if (offset >= start_ && offset < start_ + filled_)
            return true;
        start_ = offset;
        filled_ = std::size_t(std::min<std::uint64_t>(window_.size(), size_ - offset));
        if (!file_.read(start_, window_.data(), filled_))
            filled_ = 0;
        return filled_ > 0;
    }

    const ReadOnlyFile& file_;
    std::uint64_t size_;
    std::vector<unsigned char> window_;
    std::uint64_t start_ = 0;
    std::size_t filled_ = 0;
};

[[noreturn]] void truncated(const std::string& path, const char* label, const std::string& what, std::uint64_t size)
{
    throw HostFailure(path, std::string("truncated ") + label + ": its " + std::to_string(size) + " bytes end " + what);
}

bool isRestartOrStuffing(int marker) { return marker == 0x00 || (marker >= 0xd0 && marker <= 0xd7); }

}  // namespace

void checkJpegComplete(const ReadOnlyFile& opened, const std::string& path, std::uint64_t fileSize)
{
    WindowedFile file(opened, fileSize);
    if (!file.opened() || file.at(0) != 0xff || file.at(1) != 0xd8)
        return;
    std::uint64_t offset = 2;
    bool inScan = false;
    for (;;) {
        // Entropy-coded data runs to the first marker that is neither a
        // stuffed 0xff nor a restart; stray bytes between segments are
        // skipped the same way, as the decoder skips them.
        offset = file.nextFF(offset);
        int marker = file.at(offset + 1);
        while (marker == 0xff)  // fill bytes
            marker = file.at(++offset + 1);
        if (marker < 0)
            truncated(path, "JPEG",
                      inScan ? "inside its image data, before the end-of-image marker" : "before its image data",
                      fileSize);
        if (isRestartOrStuffing(marker) || marker == 0x01 || marker == 0xd8) {
            offset += 2;
            continue;
        }
        if (marker == 0xd9)
            return;
        std::uint64_t length = 0;
        if (!file.number(offset + 2, 2, true, length) || offset + 2 + length > fileSize)
            truncated(path, "JPEG", "inside a segment that declares more bytes than are left", fileSize);
        offset += 2 + length;
        inScan = marker == 0xda;
    }
}

void checkPngComplete(const ReadOnlyFile& opened, const std::string& path, std::uint64_t fileSize)
{
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    WindowedFile file(opened, fileSize);
    for (std::size_t k = 0; k < 8; ++k)
        if (file.at(k) != signature[k])
            return;
    for (std::uint64_t offset = 8;;) {
        std::uint64_t length = 0, type = 0;
        if (!file.number(offset, 4, true, length) || !file.number(offset + 4, 4, true, type))
            truncated(path, "PNG", "before the IEND chunk", fileSize);
        if (length > 0x7fffffff)
            return;  // malformed: the decoder says so
        if (offset + 12 + length > fileSize)
            truncated(path, "PNG", "inside a chunk that declares more bytes than are left", fileSize);
        if (type == 0x49454e44)  // IEND
            return;
        offset += 12 + length;
    }
}

namespace {

// One field of a TIFF directory entry.
struct TiffField {
    std::uint64_t type = 0, count = 0, valueAt = 0;  // valueAt: where its values are
};

unsigned tiffTypeSize(std::uint64_t type)
{
    switch (type) {
    case 3: return 2;  // SHORT
    case 4:
    case 13: return 4;  // LONG, IFD
    case 16:
    case 18: return 8;  // LONG8, IFD8
    default: return 0;
    }
}

}  // namespace

void checkTiffComplete(const ReadOnlyFile& opened, const std::string& path, std::uint64_t fileSize, int page)
{
    WindowedFile file(opened, fileSize);
    const int b0 = file.at(0), b1 = file.at(1);
    if (b0 != b1 || (b0 != 'I' && b0 != 'M'))
        return;
    const bool big = b0 == 'M';
    std::uint64_t version = 0;
    if (!file.number(2, 2, big, version) || (version != 42 && version != 43))
        return;
    const bool bigTiff = version == 43;
    const unsigned offsetSize = bigTiff ? 8 : 4, countSize = bigTiff ? 8 : 2, entrySize = bigTiff ? 20 : 12;
    std::uint64_t directory = 0;
    if (!file.number(bigTiff ? 8 : 4, offsetSize, big, directory))
        return;
    if (page >= (1 << 16))
        return;                       // a chain that long, or one that loops, is the decoder's to refuse
    for (int k = 0; k < page; ++k) {  // along the chain to the page's directory
        std::uint64_t entries = 0;
        if (directory == 0 || !file.number(directory, countSize, big, entries) ||
            !file.number(directory + countSize + entries * entrySize, offsetSize, big, directory))
            return;
    }
    std::uint64_t entries = 0;
    if (directory == 0 || !file.number(directory, countSize, big, entries) || entries > 0xffff)
        return;
    TiffField offsets, counts;
    for (std::uint64_t e = 0; e < entries; ++e) {
        const std::uint64_t at = directory + countSize + e * entrySize;
        std::uint64_t tag = 0;
        TiffField field;
        if (!file.number(at, 2, big, tag) || !file.number(at + 2, 2, big, field.type) ||
            !file.number(at + 4, offsetSize, big, field.count))
            return;
        const unsigned size = tiffTypeSize(field.type);
        field.valueAt = at + 4 + offsetSize;
        if (size != 0 && field.count <= offsetSize / size) {
            // the values are in the entry itself
        } else if (!file.number(field.valueAt, offsetSize, big, field.valueAt)) {
            return;
        }
        if (tag == 273 || tag == 324)  // StripOffsets, TileOffsets
            offsets = field;
        else if (tag == 279 || tag == 325)  // StripByteCounts, TileByteCounts
            counts = field;
    }
    const unsigned offsetBytes = tiffTypeSize(offsets.type), countBytes = tiffTypeSize(counts.type);
    if (offsetBytes == 0 || countBytes == 0)
        return;
    const std::uint64_t pieces = std::min(offsets.count, counts.count);
    for (std::uint64_t k = 0; k < pieces; ++k) {
        std::uint64_t start = 0, length = 0;
        if (!file.number(offsets.valueAt + k * offsetBytes, offsetBytes, big, start) ||
            !file.number(counts.valueAt + k * countBytes, countBytes, big, length))
            return;  // a table past the end: the decoder says so
        if (start > fileSize || length > fileSize - start)
            throw HostFailure(path, "truncated TIFF: its image data ends at byte " + std::to_string(start + length) +
                                        ", past the end of the file, at byte " + std::to_string(fileSize));
    }
}

}  // namespace kahost
