/*
 * Parses TIFF directories into fields held in memory and writes such fields back out, for whole
 * files and for Exif blocks alike. Values are kept little-endian in memory whatever the file's
 * order: DirectoryReader swaps them on the way in and DirectoryWriter on the way out, so the code
 * between them handles one order only. The Exif, GPS and Interoperability directories become
 * nested directories in place of offsets, which the writer works out afresh. replaceTiffMetadata
 * joins both halves: it reads a file's directory, merges new metadata into it and writes the
 * result behind the pixels.
 */
#include "io/codecs/tiff_tags.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

namespace kahost {

// The pointer leads into `fields`, so a later put or remove may leave it dangling.
const TiffField* TiffDirectory::find(std::uint16_t tag) const
{
    for (const TiffField& field : fields)
        if (field.tag == tag)
            return &field;
    return nullptr;
}

// A field of the same tag is replaced where it stands; a new one goes to the end. Order does not
// matter here, as DirectoryWriter sorts by tag.
void TiffDirectory::put(TiffField field)
{
    for (TiffField& old : fields)
        if (old.tag == field.tag) {
            old = std::move(field);
            return;
        }
    fields.push_back(std::move(field));
}

void TiffDirectory::remove(std::uint16_t tag)
{
    fields.erase(std::remove_if(fields.begin(), fields.end(), [&](const TiffField& f) { return f.tag == tag; }),
                 fields.end());
}

// Tells the tags that describe how a page is stored from those that describe the picture. The list
// cuts both ways: a tag on it is dropped from metadata read without layout, and
// replaceTiffMetadata takes it from the written file and ignores it in the new metadata.
bool isTiffLayoutTag(std::uint16_t tag)
{
    static const std::uint16_t tags[] = {254, 255, 256, 257, 258, 259, 262, 263,   266,   273,   277,
                                         278, 279, 280, 281, 284, 292, 293,
                                         297,  // the page's number among the source's pages
                                         317, 320, 322, 323, 324, 325,
                                         330,  // sub-images
                                         338, 339, 340, 341, 347, 512, 513, 514,   515,   517,   518,
                                         519, 520, 521, 529, 530, 531, 532, 32995, 32996, 32997, 32998};
    return std::find(std::begin(tags), std::end(tags), tag) != std::end(tags);
}

namespace {

// Bytes in one value of the type (a rational is two numbers), and in the
// numbers whose byte order is swapped; 0 for a type not known.
struct TypeSize {
    std::size_t value, unit;
};

// The reader skips a field whose type gives 0, since the length of its value cannot be known.
TypeSize typeSize(std::uint16_t type)
{
    switch (type) {
    case 1:
    case 2:
    case 6:
    case 7: return {1, 1};  // BYTE, ASCII, SBYTE, UNDEFINED
    case 3:
    case 8: return {2, 2};  // SHORT, SSHORT
    case 4:
    case 9:
    case 11:
    case 13: return {4, 4};  // LONG, SLONG, FLOAT, IFD
    case 5:
    case 10: return {8, 4};  // RATIONAL, SRATIONAL
    case 12:
    case 16:
    case 17:
    case 18: return {8, 8};  // DOUBLE, LONG8, SLONG8, IFD8
    default: return {0, 0};
    }
}

// Turns each unit round by itself, so a rational's two 4-byte numbers are swapped but keep their
// places. The same call serves both directions.
void swapUnits(std::string& bytes, std::size_t unit)
{
    if (unit <= 1)
        return;
    for (std::size_t at = 0; at + unit <= bytes.size(); at += unit)
        std::reverse(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + unit));
}

// A file's byte order and offset size.
struct Layout {
    bool big = false;
    bool bigTiff = false;
    std::size_t offsetSize() const { return bigTiff ? 8 : 4; }
    std::size_t countSize() const { return bigTiff ? 8 : 2; }
    // An entry is tag, type, count and value or offset: 2 + 2 + 4 + 4 = 12 bytes, or 2 + 2 + 8 + 8
    // = 20 in a BigTIFF.
    std::size_t entrySize() const { return bigTiff ? 20 : 12; }
};

// Takes at most 8 bytes. The bytes 01 02 give 513 read little-endian and 258 read big-endian.
std::uint64_t number(const char* bytes, std::size_t size, bool big)
{
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < size; ++k)
        v |= std::uint64_t(std::uint8_t(bytes[big ? size - 1 - k : k])) << (8 * k);
    return v;
}

// The reverse of number; bits of `v` beyond `size` bytes are dropped, so the caller checks the
// range first where that matters.
std::string bytesOf(std::uint64_t v, std::size_t size, bool big)
{
    std::string bytes(size, '\0');
    for (std::size_t k = 0; k < size; ++k)
        bytes[big ? size - 1 - k : k] = char(v >> (8 * k));
    return bytes;
}

// Reading is bounded whatever the file declares: directories of a few
// thousand fields, and values of at most this many bytes in all (profiles and
// XMP packets take a few MiB at most).
constexpr std::uint64_t mostEntries = 4096;
constexpr std::uint64_t mostValueBytes = std::uint64_t(64) << 20;

// Reads a directory and those nested in it, checking each offset and length against the file's
// size before use. A field that cannot be read is left out and the rest go on; only a directory
// whose own table cannot be read fails.
class DirectoryReader {
public:
    DirectoryReader(const TiffReader& read, std::uint64_t size, Layout layout, bool layoutValues)
        : read_(read), size_(size), layout_(layout), layoutValues_(layoutValues)
    {}

    // `size` may be at most 8, the length of the buffer. The bound is tested by subtraction
    // because offset + size could wrap round for an offset taken from the file.
    bool readNumber(std::uint64_t offset, std::size_t size, std::uint64_t& v) const
    {
        char bytes[8];
        if (offset > size_ || size > size_ - offset || !read_(offset, size, bytes))
            return false;
        v = number(bytes, size, layout_.big);
        return true;
    }

    // The directory at `offset`, `depth` directories below the main one;
    // `next` receives the offset of the next main directory.
    bool read(std::uint64_t offset, int depth, TiffDirectory& directory, std::uint64_t& next)
    {
        std::uint64_t count = 0;
        if (!readNumber(offset, layout_.countSize(), count) || count > mostEntries)
            return false;
        const std::uint64_t first = offset + layout_.countSize();
        // With the count bounded above, this is at most 4096 * 20 = 81920 bytes, so neither the
        // product nor the table can grow large.
        const std::size_t entries = std::size_t(count) * layout_.entrySize();
        if (first > size_ || entries + layout_.offsetSize() > size_ - first)
            return false;
        // The entries and the next directory's offset, which follows them directly, are fetched in
        // one read.
        std::string table(entries + layout_.offsetSize(), '\0');
        if (!read_(first, table.size(), &table[0]))
            return false;
        next = number(table.data() + entries, layout_.offsetSize(), layout_.big);
        for (std::size_t k = 0; k < count; ++k) {
            const char* entry = table.data() + k * layout_.entrySize();
            TiffField field;
            field.tag = std::uint16_t(number(entry, 2, layout_.big));
            field.type = std::uint16_t(number(entry + 2, 2, layout_.big));
            field.count = number(entry + 4, layout_.bigTiff ? 8 : 4, layout_.big);
            const char* inlineValue = entry + (layout_.bigTiff ? 12 : 8);
            // The filter holds for the main directory only; fields of the nested ones are kept
            // whatever their number.
            if (isTiffLayoutTag(field.tag) && depth == 0 && !layoutValues_)
                continue;
            const TypeSize type = typeSize(field.type);
            // Dividing the file's size, and not multiplying the count, keeps a huge declared count
            // from overflowing; past this line the product is no larger than the file.
            if (type.value == 0 || field.count > size_ / type.value)
                continue;
            const std::size_t bytes = std::size_t(field.count * type.value);
            // A value that fits in the entry's last part stands there itself: two SHORTs take 4
            // bytes and are inline in a classic TIFF, while three take 6 and are stored elsewhere.
            if (bytes <= layout_.offsetSize()) {
                field.value.assign(inlineValue, bytes);
            } else {
                const std::uint64_t at = number(inlineValue, layout_.offsetSize(), layout_.big);
                // The last test is against what is left of the shared allowance: after 60 MiB of
                // values, one of 5 MiB is skipped and one of 4 MiB still read.
                if (at > size_ || bytes > size_ - at || bytes > mostValueBytes - std::min(mostValueBytes, used_))
                    continue;
                // Charged before the read, so a value that then fails to arrive counts too.
                used_ += bytes;
                field.value.assign(bytes, '\0');
                if (!read_(at, bytes, &field.value[0]))
                    continue;
            }
            if (layout_.big)
                swapUnits(field.value, type.unit);
            if (pointsToDirectory(field, depth)) {
                // Read as little-endian in any file, because the value has been swapped just
                // above.
                const std::uint64_t at = number(field.value.data(), type.value, false);
                auto sub = std::make_shared<TiffDirectory>();
                std::uint64_t ignored = 0;
                // A nested directory that cannot be read costs only its own field, not the
                // directory around it.
                if (!read(at, depth + 1, *sub, ignored))
                    continue;
                field.sub = std::move(sub);
                // The old offset means nothing outside this file; the writer makes a new one from
                // `sub`.
                field.value.clear();
            } else if (field.tag == exifDirectoryTag || field.tag == gpsDirectoryTag ||
                       field.tag == interoperabilityTag) {
                continue;  // a pointer out of place: where it points is not copied along
            }
            directory.fields.push_back(std::move(field));
        }
        return true;
    }

private:
    // The Exif and GPS directories hang off the main one, and the
    // Interoperability directory off the Exif one.
    static bool pointsToDirectory(const TiffField& field, int depth)
    {
        // LONG, IFD, LONG8 and IFD8, the types an offset can have.
        const bool offsetType = field.type == 4 || field.type == 13 || field.type == 16 || field.type == 18;
        if (!offsetType || field.count != 1)
            return false;
        // No pointer is followed from depth 2 on, so the recursion ends there even in a file whose
        // directories point back at each other.
        return depth == 0 ? field.tag == exifDirectoryTag || field.tag == gpsDirectoryTag
                          : depth == 1 && field.tag == interoperabilityTag;
    }

    // Held by reference: the function must outlive this reader.
    const TiffReader& read_;
    std::uint64_t size_;
    Layout layout_;
    bool layoutValues_;
    // Bytes of values stored outside their entries, counted over the nested directories as well,
    // since the same object reads them.
    std::uint64_t used_ = 0;
};

// The header of a TIFF or BigTIFF: its layout and first directory's offset.
bool readHeader(const TiffReader& read, std::uint64_t size, Layout& layout, std::uint64_t& first)
{
    // Room for a BigTIFF's 16 bytes; a classic header fills the first 8.
    char header[16];
    if (size < 8 || !read(0, 8, header))
        return false;
    if (std::memcmp(header, "II", 2) == 0)
        layout.big = false;
    else if (std::memcmp(header, "MM", 2) == 0)
        layout.big = true;
    else
        return false;
    const std::uint64_t magic = number(header + 2, 2, layout.big);
    if (magic == 42) {
        layout.bigTiff = false;
        first = number(header + 4, 4, layout.big);
        return true;
    }
    // A BigTIFF, marked by 43, states its offset size after the mark, and only 8 is taken; its
    // first directory's offset stands in the second 8 bytes.
    if (magic != 43 || size < 16 || !read(8, 8, header + 8) || number(header + 4, 2, layout.big) != 8)
        return false;
    layout.bigTiff = true;
    first = number(header + 8, 8, layout.big);
    return true;
}

// Besides the directory it hands back the file's layout and the offset at which the directory was
// found.
bool readPage(const TiffReader& read, std::uint64_t size, int page, bool layoutValues, TiffDirectory& directory,
              Layout& layout, std::uint64_t& offset)
{
    if (!readHeader(read, size, layout, offset))
        return false;
    DirectoryReader reader(read, size, layout, layoutValues);
    // Steps along the chain without reading any fields: the next offset stands right after a
    // directory's entries, so in a classic TIFF one at 8 with 10 entries has it at 8 + 2 + 120 =
    // 130.
    for (int k = 0; k < page; ++k) {
        std::uint64_t count = 0;
        if (!reader.readNumber(offset, layout.countSize(), count) || count > mostEntries ||
            !reader.readNumber(offset + layout.countSize() + count * layout.entrySize(), layout.offsetSize(), offset))
            return false;
    }
    std::uint64_t next = 0;
    return reader.read(offset, 0, directory, next);
}

// Directories written into a file at `base` onwards, as the bytes `out`
// holds from there.
class DirectoryWriter {
public:
    // `base` is the file offset of the first byte of `out`. Bytes already in `out` count towards
    // the offsets, and the string must outlive the writer.
    DirectoryWriter(Layout layout, std::uint64_t base, std::string& out) : layout_(layout), base_(base), out_(out) {}

    // Places the directory at the end of `out`, on a word boundary, its
    // values and the directories it points to after it; false where an
    // offset does not fit the file's offsets.
    bool place(const TiffDirectory& directory, std::uint64_t& offset)
    {
        align();
        offset = here();
        std::vector<const TiffField*> fields;
        for (const TiffField& field : directory.fields)
            fields.push_back(&field);
        // TIFF wants entries in ascending order of tag. Pointers are sorted, so the caller's
        // directory stays as it is, and fields of equal tag keep their order.
        std::stable_sort(fields.begin(), fields.end(),
                         [](const TiffField* a, const TiffField* b) { return a->tag < b->tag; });
        const std::size_t table = out_.size();
        out_ += bytesOf(fields.size(), layout_.countSize(), layout_.big);
        // The table's room is taken before any value is placed; each entry is filled in once the
        // offset of its value is known.
        out_.append(fields.size() * layout_.entrySize() + layout_.offsetSize(), '\0');  // next: none
        for (std::size_t k = 0; k < fields.size(); ++k) {
            const TiffField& field = *fields[k];
            std::string entry = bytesOf(field.tag, 2, layout_.big);
            std::string value;
            std::uint16_t type = field.type;
            std::uint64_t count = field.count;
            if (field.sub) {
                std::uint64_t at = 0;
                // The nested directory is placed whole, values included, before its entry is made,
                // as the entry needs its offset.
                if (!place(*field.sub, at))
                    return false;
                type = layout_.bigTiff ? 18 : 4;
                count = 1;
                value = bytesOf(at, layout_.bigTiff ? 8 : 4, layout_.big);
            } else {
                value = field.value;
                // Works on a copy, since the field itself must stay little-endian for its next
                // use.
                if (layout_.big)
                    swapUnits(value, typeSize(type).unit);
            }
            entry += bytesOf(type, 2, layout_.big) + bytesOf(count, layout_.bigTiff ? 8 : 4, layout_.big);
            if (value.size() <= layout_.offsetSize()) {
                // A short value stands at the front of its slot, with zeros after it, in either
                // byte order.
                value.resize(layout_.offsetSize(), '\0');
                entry += value;
            } else {
                align();
                const std::uint64_t at = here();
                out_ += value;
                if (!fits(at))
                    return false;
                entry += bytesOf(at, layout_.offsetSize(), layout_.big);
            }
            // Addressed by position and not by pointer, because appending values may have moved
            // the string's memory.
            out_.replace(table + layout_.countSize() + k * layout_.entrySize(), entry.size(), entry);
        }
        // The end lies beyond each offset handed out, so testing it covers the directory's own
        // offset as well.
        return fits(here());
    }

private:
    std::uint64_t here() const { return base_ + out_.size(); }
    void align()
    {
        // Judged by the offset in the file, not by the length of `out`: with an odd base the two
        // differ.
        if (here() % 2 != 0)
            out_ += '\0';
    }
    bool fits(std::uint64_t offset) const
    {
        // Classic offsets have 32 bits, BigTIFF's 64.
        return layout_.bigTiff || offset <= std::numeric_limits<std::uint32_t>::max();
    }

    Layout layout_;
    std::uint64_t base_;
    std::string& out_;
};

// pwrite may take fewer bytes than offered, so the loop goes on from where it stopped. An
// interrupted call is made again; any other error, or no progress at all, gives false, with the
// earlier part already written.
bool writeAll(int descriptor, const std::string& bytes, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(descriptor, bytes.data() + done, bytes.size() - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

}  // namespace

// pread leaves the descriptor's own position alone, so reads here do not disturb others on the
// same file. Reaching the end of the file before `size` bytes is a failure. The function keeps the
// descriptor's number only, so the file must stay open while it is in use.
TiffReader descriptorTiffReader(int descriptor)
{
    return [descriptor](std::uint64_t offset, std::size_t size, char* to) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(descriptor, to + done, size - done, off_t(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += std::size_t(n);
        }
        return true;
    };
}

namespace {

// Where the pixel data the directory points to (its strips or tiles) begins
// and ends.
struct PixelData {
    // Starting from the largest number and 0 lets the first piece set both; where no piece is
    // found they stay so, and replaceTiffMetadata refuses an end of 0.
    std::uint64_t begin = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t end = 0;
};

PixelData pixelDataOf(const TiffDirectory& directory)
{
    PixelData data;
    // Offsets paired with byte counts, for strips and then for tiles. A pair that is absent or
    // whose lengths disagree is passed over.
    for (const auto& [offsets, counts] : {std::pair<std::uint16_t, std::uint16_t>{273, 279}, {324, 325}}) {
        const TiffField* o = directory.find(offsets);
        const TiffField* c = directory.find(counts);
        if (o == nullptr || c == nullptr || o->count != c->count)
            continue;
        const std::size_t os = typeSize(o->type).value, cs = typeSize(c->type).value;
        // A field's count is not proof of its bytes, so the value's real length is tested before
        // the loop reads from it.
        if (os == 0 || cs == 0 || o->value.size() < o->count * os || c->value.size() < c->count * cs)
            continue;
        for (std::size_t k = 0; k < o->count; ++k) {
            const std::uint64_t at = number(o->value.data() + k * os, os, false);
            data.begin = std::min(data.begin, at);
            // Strips at 8 and 1008 of 1000 bytes each give begin 8 and end 2008, in whatever order
            // they are listed.
            data.end = std::max(data.end, at + number(c->value.data() + k * cs, cs, false));
        }
    }
    return data;
}

}  // namespace

// The value must be given in little-endian bytes and match the count and type; nothing here checks
// it.
TiffField tiffField(std::uint16_t tag, std::uint16_t type, std::uint64_t count, std::string value)
{
    TiffField field;
    field.tag = tag;
    field.type = type;
    field.count = count;
    field.value = std::move(value);
    return field;
}

namespace {

std::string bytesOf32(std::uint32_t v) { return bytesOf(v, 4, false); }

// A rational of the value: whole numbers over 1, others to 1/10000.
std::string rationalOf(double value)
{
    // 300 becomes 300/1 and 72.5 becomes 725000/10000. A product too large for 32 bits is held at
    // 4294967295.
    if (value == std::floor(value) && value < 4294967296.0)
        return bytesOf32(std::uint32_t(value)) + bytesOf32(1);
    return bytesOf32(std::uint32_t(std::min(4294967295.0, std::round(value * 10000)))) + bytesOf32(10000);
}

// 0 stands for no usable value, whether the field is absent, of another type, too short or over a
// zero denominator; resolutionOf takes only numbers above 0.
double rationalValue(const TiffField* field)
{
    if (field == nullptr || field->type != 5 || field->value.size() < 8)
        return 0;
    const std::uint64_t n = number(field->value.data(), 4, false), d = number(field->value.data() + 4, 4, false);
    return d == 0 ? 0 : double(n) / double(d);
}

}  // namespace

void putResolution(const ImageResolution& resolution, TiffDirectory& fields)
{
    using Unit = ImageResolution::Unit;
    std::string x, y;
    // The codes of the ResolutionUnit tag: 1 for none, 2 for inch, 3 for centimetre. A metre has
    // none, so it starts as inch and may become centimetre below.
    int unit = resolution.unit == Unit::none ? 1 : resolution.unit == Unit::centimetre ? 3 : 2;
    if (resolution.unit == Unit::metre) {
        const double xInch = resolution.x * 0.0254, yInch = resolution.y * 0.0254;
        // Whole pixels per metre are off by up to half a pixel, which is 0.5 * 0.0254 = 0.0127 per
        // inch. So 11811 per metre, 299.9994 per inch, is written as 300.
        if (std::abs(xInch - std::round(xInch)) <= 0.5 * 0.0254 &&
            std::abs(yInch - std::round(yInch)) <= 0.5 * 0.0254) {
            x = rationalOf(std::round(xInch));
            y = rationalOf(std::round(yInch));
        } else {
            // Not near a whole number per inch: pixels per metre over 100 are pixels per
            // centimetre, so 1000 goes out as 1000/100, exactly, where 25.4 per inch would have
            // been less plain.
            x = bytesOf32(std::uint32_t(std::lround(resolution.x))) + bytesOf32(100);
            y = bytesOf32(std::uint32_t(std::lround(resolution.y))) + bytesOf32(100);
            unit = 3;
        }
    } else {
        x = rationalOf(resolution.x);
        y = rationalOf(resolution.y);
    }
    fields.put(tiffField(xResolutionTag, 5, 1, x));
    fields.put(tiffField(yResolutionTag, 5, 1, y));
    // One SHORT in little-endian, the order fields are held in.
    fields.put(tiffField(resolutionUnitTag, 3, 1, std::string{char(unit), '\0'}));
}

ImageResolution resolutionOf(const TiffDirectory& fields)
{
    ImageResolution resolution;
    const double x = rationalValue(fields.find(xResolutionTag)), y = rationalValue(fields.find(yResolutionTag));
    const TiffField* unit = fields.find(resolutionUnitTag);
    // Inch is what the standard assumes where the unit is absent; a field of another type is
    // treated as absent too.
    const int code = unit != nullptr && unit->type == 3 && unit->value.size() >= 2
                         ? std::uint8_t(unit->value[0]) | std::uint8_t(unit->value[1]) << 8
                         : 2;
    // Square pixels without a unit say nothing (tifffile writes them when
    // given no resolution).
    if (x > 0 && y > 0 && code >= 1 && code <= 3 && !(code == 1 && x == y)) {
        resolution.stated = true;
        resolution.unit = code == 1   ? ImageResolution::Unit::none
                          : code == 3 ? ImageResolution::Unit::centimetre
                                      : ImageResolution::Unit::inch;
        resolution.x = x;
        resolution.y = y;
    }
    return resolution;
}

bool readTiffDirectory(const TiffReader& read, std::uint64_t size, int page, TiffDirectory& directory)
{
    Layout layout;
    std::uint64_t offset = 0;
    return readPage(read, size, page, false, directory, layout, offset);
}

bool readTiffDirectoryWithLayout(const TiffReader& read, std::uint64_t size, int page, TiffDirectory& directory)
{
    Layout layout;
    std::uint64_t offset = 0;
    return readPage(read, size, page, true, directory, layout, offset);
}

// An Exif block is a small TIFF of its own, so it goes through the same parser with the string
// standing in for the file. Layout tags in its main directory are dropped.
bool readExifBlock(const std::string& block, TiffDirectory& directory)
{
    const TiffReader read = [&block](std::uint64_t offset, std::size_t size, char* to) {
        if (offset > block.size() || size > block.size() - offset)
            return false;
        std::memcpy(to, block.data() + offset, size);
        return true;
    };
    return readTiffDirectory(read, block.size(), 0, directory);
}

std::string exifBlockOf(const TiffDirectory& directory)
{
    // A little-endian classic header: 42, which is the asterisk, then 8 as the first directory's
    // offset. That is right because place starts at the string's end, byte 8, already even.
    std::string block("II*\0\x08\0\0\0", 8);
    std::uint64_t offset = 0;
    DirectoryWriter writer({false, false}, 0, block);
    // An empty string tells that the directory could not be placed.
    return writer.place(directory, offset) ? block : std::string();
}

// Puts new metadata into a written TIFF without touching its pixels. What can be checked or built
// in memory is done first, so a refusal up to that point leaves the file unchanged; then the file
// is cut, cleared and written.
bool replaceTiffMetadata(int descriptor, const TiffDirectory& metadata)
{
    struct stat info;
    if (::fstat(descriptor, &info) != 0)
        return false;
    const std::uint64_t size = std::uint64_t(info.st_size);
    const TiffReader read = descriptorTiffReader(descriptor);
    TiffDirectory written;
    Layout layout;
    std::uint64_t offset = 0;
    if (!readPage(read, size, 0, true, written, layout, offset))
        return false;
    TiffDirectory merged;
    // Only what describes the pixels is kept from the file; metadata the writer put there itself
    // is dropped.
    for (const TiffField& field : written.fields)
        if (isTiffLayoutTag(field.tag))
            merged.fields.push_back(field);
    // The image must have a width and either strips or tiles: with both offset tags present, or
    // neither, the two negations are equal and the file is refused.
    if (!merged.find(256) || !merged.find(273) == !merged.find(324))
        return false;  // no image of its own: not a file this library wrote
    for (const TiffField& field : metadata.fields)
        if (!isTiffLayoutTag(field.tag))
            merged.put(field);
    // The writer puts its directories after the pixels: the new one takes
    // their place (every value of the fields kept is in memory), and nothing
    // of the old ones is left behind.
    const PixelData pixels = pixelDataOf(written);
    const std::uint64_t at = pixels.end;
    const std::uint64_t headerEnd = layout.bigTiff ? 16 : 8;
    // Pixels must start after the header and end within the file. This also catches a directory in
    // which no strips or tiles were found, whose end is 0.
    if (at < headerEnd || at > size || pixels.begin < headerEnd)
        return false;
    std::string out;
    if (at % 2 != 0)
        out += '\0';
    std::uint64_t directory = 0;
    // Begins at the end of the pixels, so offsets are those the bytes will have in the file. The
    // layout is the file's own, since byte order and offset size must agree with its header.
    DirectoryWriter writer(layout, at, out);
    if (!writer.place(merged, directory))
        return false;
    // Cuts off everything behind the pixels, so a new directory shorter than the old leaves no
    // remainder at the end.
    if (at < size && ::ftruncate(descriptor, off_t(at)) != 0)
        return false;
    // A writer may also have put a first draft of its directory, with its
    // own values (the time of writing among them), before the pixels: no
    // field points there any more, and its bytes are cleared, so that the
    // same image written twice is the same file.
    if (pixels.begin > headerEnd && !writeAll(descriptor, std::string(pixels.begin - headerEnd, '\0'), headerEnd))
        return false;
    // The header's offset is written last, once the directory it names is in place. It stands at
    // byte 4 of a classic header and at byte 8 of a BigTIFF's.
    return writeAll(descriptor, out, at) &&
           writeAll(descriptor, bytesOf(directory, layout.offsetSize(), layout.big), layout.bigTiff ? 8 : 4);
}

}  // namespace kahost
