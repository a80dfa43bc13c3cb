#include "io/exr_header.h"

#include <cstring>

#include "common/host_failure.h"
#include "common/printable_text.h"
#include "io/read_only_file.h"

namespace kahost {

namespace {

constexpr unsigned char exrMagic[4] = {0x76, 0x2f, 0x31, 0x01};
constexpr std::uint32_t multipartFlag = 0x1000;

// Reads the header through small reads at an offset, never holding an
// attribute's value unless it is one of the few fixed-size ones needed.
class HeaderReader {
public:
    HeaderReader(const ReadOnlyFile& file, const std::string& path, std::uint64_t fileSize)
        : path_(path), size_(fileSize), file_(file)
    {}

    bool opened() const { return file_.opened(); }
    std::uint64_t offset() const { return offset_; }

    // False at the end of the file.
    bool read(void* data, std::size_t count)
    {
        if (offset_ + count > size_ || !file_.read(offset_, data, count))
            return false;
        offset_ += count;
        return true;
    }
    bool readInt32(std::int32_t& value)
    {
        unsigned char b[4];
        if (!read(b, 4))
            return false;
        value = std::int32_t(std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                             std::uint32_t(b[3]) << 24);
        return true;
    }
    // A null-terminated name of at most 255 characters; false otherwise.
    bool readName(std::string& name)
    {
        name.clear();
        for (char c; read(&c, 1);) {
            if (c == '\0')
                return true;
            if (name.size() == 255)
                return false;
            name += c;
        }
        return false;
    }
    void skip(std::uint64_t count) { offset_ += count; }
    [[noreturn]] void refuse(const std::string& reason) const
    {
        throw HostFailure(
            path_, "corrupt OpenEXR: " + reason + ", more than its " + std::to_string(size_) + " bytes can hold");
    }

private:
    std::string path_;
    std::uint64_t size_;
    const ReadOnlyFile& file_;
    std::uint64_t offset_ = 0;
};

// Scanlines per chunk, by the compression code of the header.
std::int64_t linesPerChunk(int compression)
{
    switch (compression) {
    case 3:
    case 5: return 16;  // zip, pxr24
    case 4:
    case 6:
    case 7:
    case 8: return 32;   // piz, b44, b44a, dwaa
    case 9: return 256;  // dwab
    default: return 1;   // none, rle, zips
    }
}

}  // namespace

void checkExrHeader(const ReadOnlyFile& file, const std::string& path, std::uint64_t fileSize)
{
    HeaderReader header(file, path, fileSize);
    unsigned char start[8];
    if (!header.opened() || !header.read(start, 8) || std::memcmp(start, exrMagic, 4) != 0)
        return;
    const std::uint32_t flags = std::uint32_t(start[5]) | std::uint32_t(start[6]) << 8 | std::uint32_t(start[7]) << 16;
    std::int64_t chunks = 0;
    bool firstPart = true;
    for (;;) {  // one header, or a header per part ended by an empty one
        std::int32_t window[4] = {0, 0, -1, -1};
        std::uint32_t tile[2] = {0, 0};
        int compression = 0;
        std::int32_t declaredChunks = -1;
        std::string name, type;
        bool empty = true;
        for (;;) {
            if (!header.readName(name))
                return;
            if (name.empty())
                break;
            empty = false;
            std::int32_t size = 0;
            if (!header.readName(type) || !header.readInt32(size))
                return;
            if (size < 0 || header.offset() + std::uint64_t(size) > fileSize)
                header.refuse("the attribute '" + printableText(name) + "' declares " + std::to_string(size) +
                              " bytes");
            const std::uint64_t next = header.offset() + std::uint64_t(size);
            if (name == "dataWindow" && type == "box2i" && size == 16)
                for (std::int32_t& v : window)
                    header.readInt32(v);
            else if (name == "compression" && size == 1) {
                unsigned char c = 0;
                header.read(&c, 1);
                compression = c;
            } else if (name == "tiles" && size == 9) {
                header.readInt32(reinterpret_cast<std::int32_t&>(tile[0]));
                header.readInt32(reinterpret_cast<std::int32_t&>(tile[1]));
            } else if (name == "chunkCount" && size == 4)
                header.readInt32(declaredChunks);
            header.skip(next - header.offset());
        }
        if (empty && !firstPart)
            break;
        const std::int64_t height = std::int64_t(window[3]) - window[1] + 1;
        const std::int64_t width = std::int64_t(window[2]) - window[0] + 1;
        // The library allocates its line buffers from the data window as it
        // opens the file. Every pixel takes at least one half (2 bytes), and
        // no compression here gets near 4096 times.
        if (height > 0 && width > 0) {
            const std::uint64_t mostPixels = (fileSize * 4096 + (std::uint64_t(64) << 10)) / 2;
            if (std::uint64_t(width) > mostPixels / std::uint64_t(height))
                header.refuse("its data window declares " + std::to_string(width) + " x " + std::to_string(height) +
                              " pixels");
            if (tile[0] > 0 && tile[1] > 0)
                chunks += ((width + tile[0] - 1) / tile[0]) * ((height + tile[1] - 1) / tile[1]);
            else
                chunks += (height + linesPerChunk(compression) - 1) / linesPerChunk(compression);
        }
        if (declaredChunks > chunks)
            chunks = declaredChunks;
        firstPart = false;
        if ((flags & multipartFlag) == 0)
            break;
    }
    // Every chunk has an 8-byte entry in the offset table and at least
    // 8 bytes of its own (its position and its size).
    if (chunks > 0 && std::uint64_t(chunks) > fileSize / 16)
        header.refuse("its data window declares " + std::to_string(chunks) + " chunks");
}

}  // namespace kahost
