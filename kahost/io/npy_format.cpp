#include "io/npy_format.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/host_failure.h"
#include "io/axis_order.h"

namespace kahost {

namespace {

constexpr unsigned char npyMagic[] = {0x93, 'N', 'U', 'M', 'P', 'Y'};

struct DtypeEntry {
    char kind;
    std::size_t fileBytes;  // both parts, for complex
    kaClassID id;
    bool complex;
};

const DtypeEntry dtypeTable[] = {
    {'u', 1, kaUINT8_CLASS, false},  {'u', 2, kaUINT16_CLASS, false},  {'u', 4, kaUINT32_CLASS, false},
    {'u', 8, kaUINT64_CLASS, false}, {'i', 1, kaINT8_CLASS, false},    {'i', 2, kaINT16_CLASS, false},
    {'i', 4, kaINT32_CLASS, false},  {'i', 8, kaINT64_CLASS, false},   {'f', 4, kaSINGLE_CLASS, false},
    {'f', 8, kaDOUBLE_CLASS, false}, {'b', 1, kaLOGICAL_CLASS, false}, {'c', 8, kaSINGLE_CLASS, true},
    {'c', 16, kaDOUBLE_CLASS, true}, {'f', 2, kaHALF_CLASS, false},
};

struct NpyHeader {
    std::string descr;
    bool fortranOrder = false;
    std::vector<std::uint64_t> shape;
};

// Reads the header dictionary as data: string keys, and for values a string,
// True/False or a tuple of non-negative integers. Nothing is evaluated.
class HeaderParser {
public:
    HeaderParser(const std::string& text, const std::string& name) : text_(text), name_(name) {}

    NpyHeader parse()
    {
        NpyHeader header;
        bool haveDescr = false, haveOrder = false, haveShape = false;
        skipSpace();
        expect('{', "the header is not a dictionary");
        for (;;) {
            skipSpace();
            if (peek() == '}') {
                ++pos_;
                break;
            }
            const std::string key = parseString("a dictionary key");
            skipSpace();
            expect(':', "expected ':' after a key");
            skipSpace();
            if (key == "descr") {
                if (peek() != '\'' && peek() != '"')
                    fail("structured or object dtypes are not supported");
                header.descr = parseString("the dtype");
                haveDescr = true;
            } else if (key == "fortran_order") {
                header.fortranOrder = parseBool();
                haveOrder = true;
            } else if (key == "shape") {
                header.shape = parseShape();
                haveShape = true;
            } else {
                fail("unexpected header key '" + key + "'");
            }
            skipSpace();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            skipSpace();
            expect('}', "expected ',' or '}' in the header");
            break;
        }
        closed_ = true;
        skipSpace();
        if (pos_ != text_.size())
            fail("unexpected text after the header dictionary");
        if (!haveDescr || !haveOrder || !haveShape)
            fail("the header must give descr, fortran_order and shape");
        return header;
    }

private:
    // Running out of text inside the dictionary means the declared header
    // length cuts it short; saying so beats whatever the cut-off text looks
    // like.
    [[noreturn]] void fail(const std::string& why) const
    {
        if (!closed_ && pos_ >= text_.size())
            throw HostFailure(name_, "malformed .npy header: its declared length (" + std::to_string(text_.size()) +
                                         " bytes) ends it inside the dictionary");
        throw HostFailure(name_, "malformed .npy header: " + why);
    }

    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

    void skipSpace()
    {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }

    void expect(char c, const char* why)
    {
        if (peek() != c)
            fail(why);
        ++pos_;
    }

    std::string parseString(const char* what)
    {
        const char quote = peek();
        if (quote != '\'' && quote != '"')
            fail(std::string("expected a quoted string for ") + what);
        ++pos_;
        const std::size_t end = text_.find(quote, pos_);
        if (end == std::string::npos)
            fail("unterminated string");
        std::string value = text_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return value;
    }

    bool parseBool()
    {
        if (text_.compare(pos_, 4, "True") == 0) {
            pos_ += 4;
            return true;
        }
        if (text_.compare(pos_, 5, "False") == 0) {
            pos_ += 5;
            return false;
        }
        fail("fortran_order must be True or False");
    }

    std::vector<std::uint64_t> parseShape()
    {
        std::vector<std::uint64_t> shape;
        expect('(', "the shape must be a tuple");
        for (;;) {
            skipSpace();
            if (peek() == ')') {
                ++pos_;
                return shape;
            }
            if (peek() == '-')
                fail("negative dimension in the shape");
            if (peek() < '0' || peek() > '9')
                fail("the shape must hold whole numbers");
            std::uint64_t value = 0;
            while (peek() >= '0' && peek() <= '9') {
                const unsigned digit = unsigned(peek() - '0');
                if (value > (UINT64_MAX - digit) / 10)
                    fail("a dimension is too large");
                value = value * 10 + digit;
                ++pos_;
            }
            shape.push_back(value);
            if (shape.size() > 64)
                fail("too many dimensions");
            skipSpace();
            if (peek() == ',')
                ++pos_;
            else if (peek() != ')')
                fail("expected ',' or ')' in the shape");
        }
    }

    const std::string& text_;
    const std::string& name_;
    std::size_t pos_ = 0;
    bool closed_ = false;  // past the dictionary's closing brace
};

struct Dtype {
    DtypeEntry entry;
    bool bigEndian;
};

Dtype parseDtype(const std::string& descr, const std::string& name)
{
    const auto refuse = [&] { return HostFailure(name, "unsupported .npy dtype '" + descr + "'"); };
    if (descr.size() < 3 || descr.size() > 4)
        throw refuse();
    const char order = descr[0];
    if (order != '<' && order != '>' && order != '|' && order != '=')
        throw refuse();
    std::size_t bytes = 0;
    for (std::size_t k = 2; k < descr.size(); ++k) {
        if (descr[k] < '0' || descr[k] > '9')
            throw refuse();
        bytes = bytes * 10 + std::size_t(descr[k] - '0');
    }
    for (const DtypeEntry& e : dtypeTable)
        if (e.kind == descr[1] && e.fileBytes == bytes) {
            // '|' (no order) only makes sense for single bytes.
            if (order == '|' && bytes != 1)
                throw refuse();
            return {e, order == '>'};
        }
    throw refuse();
}

void copySwapped(unsigned char* to, const unsigned char* from, std::size_t bytes, bool swap)
{
    if (!swap) {
        std::memcpy(to, from, bytes);
        return;
    }
    for (std::size_t k = 0; k < bytes; ++k)
        to[k] = from[bytes - 1 - k];
}

std::uint32_t readLittle(const unsigned char* p, std::size_t bytes)
{
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < bytes; ++k)
        value |= std::uint32_t(p[k]) << (8 * k);
    return value;
}

}  // namespace

std::size_t npyDataOffset(const unsigned char* prefix, std::size_t size, std::uint64_t fileSize,
                          const std::string& name)
{
    if (size < 10 || std::memcmp(prefix, npyMagic, sizeof npyMagic) != 0)
        throw HostFailure(name, "not a .npy file (bad magic)");
    const unsigned major = prefix[6];
    if (major < 1 || major > 3)
        throw HostFailure(name, "unsupported .npy version " + std::to_string(major));
    const std::size_t lengthBytes = major == 1 ? 2 : 4;
    if (size < 8 + lengthBytes)
        throw HostFailure(name, "truncated .npy header");
    const std::size_t headerLength = readLittle(prefix + 8, lengthBytes);
    if (headerLength > npyMaxHeaderLength)
        throw HostFailure(name, "the .npy header is longer than " + std::to_string(npyMaxHeaderLength) + " bytes");
    const std::size_t dataOffset = 8 + lengthBytes + headerLength;
    if (dataOffset > fileSize)
        throw HostFailure(name, "truncated .npy header");
    return dataOffset;
}

NpyLayout parseNpyHeader(const unsigned char* bytes, std::size_t size, const std::string& name)
{
    NpyLayout layout;
    layout.dataOffset = npyDataOffset(bytes, size, size, name);
    const std::size_t lengthBytes = bytes[6] == 1 ? 2 : 4;
    const std::string headerText(reinterpret_cast<const char*>(bytes) + 8 + lengthBytes,
                                 layout.dataOffset - 8 - lengthBytes);
    if (headerText.find('\0') != std::string::npos)
        throw HostFailure(name, "malformed .npy header: NUL byte");
    const NpyHeader header = HeaderParser(headerText, name).parse();
    const Dtype dtype = parseDtype(header.descr, name);

    std::uint64_t count = 1;
    bool anyZero = false;
    for (std::uint64_t d : header.shape) {
        if (d == 0) {
            anyZero = true;
            continue;
        }
        if (count > UINT64_MAX / d)
            throw HostFailure(name, "the shape's element count overflows");
        count *= d;
    }
    if (anyZero)
        count = 0;
    if (count > UINT64_MAX / dtype.entry.fileBytes)
        throw HostFailure(name, "the shape's byte count overflows");

    layout.id = dtype.entry.id;
    layout.complex = dtype.entry.complex;
    layout.fileElementBytes = dtype.entry.fileBytes;
    layout.byteSwapped =
        dtype.bigEndian && (dtype.entry.complex ? dtype.entry.fileBytes / 2 : dtype.entry.fileBytes) > 1;
    layout.fortranOrder = header.fortranOrder;
    layout.shape = header.shape;
    layout.elementCount = count;
    layout.dataBytes = count * dtype.entry.fileBytes;
    return layout;
}

void checkNpyDataSize(const NpyLayout& layout, std::uint64_t fileSize, const std::string& name)
{
    const std::uint64_t present = fileSize - layout.dataOffset;
    if (present < layout.dataBytes)
        throw HostFailure(name, "truncated .npy data: the shape needs " + std::to_string(layout.dataBytes) +
                                    " bytes, the file has " + std::to_string(present));
    if (present > layout.dataBytes)
        throw HostFailure(name, "unexpected bytes after the .npy data");
}

bool npyDataIsHostLayout(const NpyLayout& layout)
{
    return !layout.complex && !layout.byteSwapped && (layout.fortranOrder || layout.shape.size() < 2);
}

NpyElementPlacer::NpyElementPlacer(const NpyLayout& layout, kaArray_tag* array)
    : layout_(layout),
      part_(layout.complex ? layout.fileElementBytes / 2 : layout.fileElementBytes),
      real_(static_cast<unsigned char*>(kaGetData(array))),
      imag_(static_cast<unsigned char*>(kaGetImagData(array)))
{
    std::uint64_t stride = 1;
    for (std::uint64_t extent : layout.shape) {
        axes_.push_back({extent, 0, stride});
        stride *= extent;
    }
}

void NpyElementPlacer::place(const unsigned char* data, std::uint64_t count)
{
    for (std::uint64_t k = 0; k < count; ++k, ++placed_) {
        const std::uint64_t at = layout_.fortranOrder ? placed_ : target_;
        const unsigned char* element = data + k * layout_.fileElementBytes;
        copySwapped(real_ + at * part_, element, part_, layout_.byteSwapped);
        if (layout_.complex)
            copySwapped(imag_ + at * part_, element + part_, part_, layout_.byteSwapped);
        for (auto axis = axes_.rbegin(); axis != axes_.rend(); ++axis) {
            if (++axis->index < axis->extent) {
                target_ += axis->stride;
                break;
            }
            axis->index = 0;
            target_ -= (axis->extent - 1) * axis->stride;
        }
    }
}

ArrayPtr createNpyArray(const NpyLayout& layout, const std::string& name)
{
    std::vector<std::size_t> dims(layout.shape.begin(), layout.shape.end());
    if (dims.empty())
        dims = {1, 1};
    else if (dims.size() == 1)
        dims.push_back(1);
    return createArrayFor(name, layout.id, dims, layout.complex ? kaCOMPLEX : kaREAL);
}

void decodeNpyData(const NpyLayout& layout, const unsigned char* data, kaArray_tag* array)
{
    unsigned char* real = static_cast<unsigned char*>(kaGetData(array));
    if (npyDataIsHostLayout(layout)) {
        reverseAxes<1>(data, real, {layout.dataBytes});
        return;
    }
    if (!layout.complex && !layout.byteSwapped) {
        std::vector<std::size_t> dims(layout.shape.begin(), layout.shape.end());
        reverseAxes(data, real, dims, layout.fileElementBytes);
        return;
    }

    NpyElementPlacer(layout, array).place(data, layout.elementCount);
}

namespace {

// Host class to the dtype written, or null when there is none.
const char* npyDescrOf(const kaArray_tag* array)
{
    struct Written {
        kaClassID id;
        bool complex;
        const char* descr;
    };
    static const Written written[] = {
        {kaUINT8_CLASS, false, "|u1"},  {kaUINT16_CLASS, false, "<u2"},  {kaUINT32_CLASS, false, "<u4"},
        {kaUINT64_CLASS, false, "<u8"}, {kaINT8_CLASS, false, "|i1"},    {kaINT16_CLASS, false, "<i2"},
        {kaINT32_CLASS, false, "<i4"},  {kaINT64_CLASS, false, "<i8"},   {kaSINGLE_CLASS, false, "<f4"},
        {kaDOUBLE_CLASS, false, "<f8"}, {kaLOGICAL_CLASS, false, "|b1"}, {kaCHAR_CLASS, false, "<u2"},
        {kaHALF_CLASS, false, "<f2"},   {kaSINGLE_CLASS, true, "<c8"},   {kaDOUBLE_CLASS, true, "<c16"},
    };
    for (const Written& w : written)
        if (w.id == kaGetClassID(array) && w.complex == kaIsComplex(array))
            return w.descr;
    return nullptr;
}

}  // namespace

void checkNpyWritable(const kaArray_tag* array, const std::string& name)
{
    if (npyDescrOf(array) == nullptr)
        throw HostFailure(name, "cannot write .npy: this array's class has no .npy dtype");
}

std::string npyHeaderOf(const kaArray_tag* array, const std::string& name)
{
    checkNpyWritable(array, name);
    const char* descr = npyDescrOf(array);
    const std::vector<std::size_t> dims = dimensionsOf(array);
    std::string shape = "(";
    for (std::size_t k = 0; k < dims.size(); ++k)
        shape += std::to_string(dims[k]) + (dims.size() == 1 || k + 1 < dims.size() ? ", " : "");
    shape += ")";
    std::string header = std::string("{'descr': '") + descr + "', 'fortran_order': True, 'shape': " + shape + ", }";
    const bool wide = header.size() + 11 > 65535;
    const std::size_t prefix = wide ? 12 : 10;
    header.append((64 - (prefix + header.size() + 1) % 64) % 64, ' ');
    header += '\n';

    std::string out(reinterpret_cast<const char*>(npyMagic), sizeof npyMagic);
    out += char(wide ? 2 : 1);
    out += char(0);
    for (std::size_t k = 0; k < (wide ? 4u : 2u); ++k)
        out += char((header.size() >> (8 * k)) & 0xff);
    return out + header;
}

void forEachNpyDataPiece(const kaArray_tag* array, const std::function<void(const char*, std::size_t)>& sink)
{
    const std::size_t elementSize = elementSizeOf(array);
    const std::uint64_t count = kaGetNumberOfElements(array);
    const char* real = static_cast<const char*>(kaGetData(array));
    if (!kaIsComplex(array)) {
        if (count > 0)
            sink(real, count * elementSize);
        return;
    }
    // The file interleaves the parts; build that a bounded piece at a time.
    const char* imag = static_cast<const char*>(kaGetImagData(array));
    const std::uint64_t perPiece = std::max<std::uint64_t>(1, npyWritePieceBytes / (2 * elementSize));
    std::vector<char> piece(std::min(count, perPiece) * 2 * elementSize);
    for (std::uint64_t first = 0; first < count; first += perPiece) {
        const std::uint64_t n = std::min(perPiece, count - first);
        char* out = piece.data();
        for (std::uint64_t k = first; k < first + n; ++k) {
            std::memcpy(out, real + k * elementSize, elementSize);
            std::memcpy(out + elementSize, imag + k * elementSize, elementSize);
            out += 2 * elementSize;
        }
        sink(piece.data(), std::size_t(n * 2 * elementSize));
    }
}

}  // namespace kahost
