/*
 * Decodes PNM images into arrays and encodes arrays as binary PNM, a band of rows at a time. On
 * reading, a buffered byte stream feeds a parser that takes the header first; the declared size is
 * then checked against the memory limit and the bytes left, and after that the array is made and
 * its samples decoded. Each band is built in the file's row order and handed to scatterBand, while
 * writing takes the opposite path through gatherBand. The parser and the pixel loop share one
 * stream position, so header, samples and raw rows must be consumed in file order. Malformed input
 * and failed writes end in HostFailure.
 */
#include "io/pnm_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/host_failure.h"
#include "io/checked_product.h"
#include "io/image_layout.h"
#include "io/read_only_file.h"

namespace kahost {

namespace {

// The file read front to back through a buffer.
class SequentialFile {
public:
    // The file is held by reference and must outlive this object. `size` bounds all reading: bytes
    // past it are never asked for.
    SequentialFile(const ReadOnlyFile& file, std::uint64_t size)
        : file_(file), size_(size), buffer_(std::size_t(1) << 16)
    {}

    bool opened() const { return file_.opened(); }
    std::uint64_t offset() const { return offset_; }

    // The next byte, or -1 at the end.
    int next()
    {
        if (position_ == filled_ && !refill())
            return -1;
        ++offset_;
        return buffer_[position_++];
    }
    int peek()
    {
        // Peeking may refill the buffer but leaves offset_ alone, so a byte that ends a number
        // stays there for whoever reads next.
        if (position_ == filled_ && !refill())
            return -1;
        return buffer_[position_];
    }
    // Exactly `size` bytes, or false.
    bool read(unsigned char* to, std::size_t size)
    {
        // A request may span several buffers, so each round copies what the current one still
        // holds. When this returns false, the bytes already copied are consumed; the callers here
        // give up on the file at that point.
        while (size > 0) {
            if (position_ == filled_ && !refill())
                return false;
            const std::size_t n = std::min(size, filled_ - position_);
            std::memcpy(to, buffer_.data() + position_, n);
            position_ += n;
            offset_ += n;
            to += n;
            size -= n;
        }
        return true;
    }

private:
    bool refill()
    {
        // offset_ counts the bytes handed out, not those fetched, so it is the right place to read
        // from only when the buffer is used up. Each caller checks position_ == filled_ first;
        // refilling earlier would fetch the unread bytes again.
        const std::uint64_t left = size_ - offset_;
        filled_ = std::size_t(std::min<std::uint64_t>(buffer_.size(), left));
        position_ = 0;
        // The end of the file and a failed read look the same to callers. Setting filled_ to 0
        // keeps the buffer empty, so stale bytes are never handed out and a later call tries
        // again.
        if (filled_ == 0 || !file_.read(offset_, buffer_.data(), filled_)) {
            filled_ = 0;
            return false;
        }
        return true;
    }

    const ReadOnlyFile& file_;
    std::uint64_t size_;
    std::vector<unsigned char> buffer_;
    std::uint64_t offset_ = 0;
    std::size_t position_ = 0, filled_ = 0;
};

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The defaults suit a PBM, which states no maximum value: with 1, its samples take one byte each
// and a digit above 1 is refused.
struct PnmHeader {
    char kind = 0;  // '1' to '6'
    std::uint64_t width = 0, height = 0, channels = 1, maxValue = 1;
    bool text() const { return kind <= '3'; }
    bool bits() const { return kind == '1' || kind == '4'; }
    // The answer for kinds other than PBM rests on channels, which must therefore be set together
    // with kind.
    const char* label() const { return bits() ? "PBM" : channels == 1 ? "PGM" : "PPM"; }
};

class PnmReader {
public:
    PnmReader(const ReadOnlyFile& file, const std::string& path, std::uint64_t size)
        : path_(path), size_(size), file_(file, size)
    {}

    [[noreturn]] void corrupt(const std::string& what) const
    {
        throw HostFailure(path_, std::string("corrupt ") + (header_.kind ? header_.label() : "PNM") + ": " + what);
    }

    // Whitespace and comments, which run from '#' to the end of the line.
    void skipSpace()
    {
        // A comment ends at either line-end byte. With "\r\n" the '\r' ends it and the '\n' is
        // then skipped as ordinary whitespace by the outer loop.
        for (int c = file_.peek(); c >= 0 && (isSpace(c) || c == '#'); c = file_.peek()) {
            file_.next();
            if (c == '#')
                for (c = file_.next(); c >= 0 && c != '\n' && c != '\r'; c = file_.next()) {
                }
        }
    }

    // A decimal number of at most `most`; a text PBM's samples are single
    // digits that need no space between them.
    std::uint64_t number(const char* what, std::uint64_t most, bool singleDigit = false)
    {
        skipSpace();
        std::uint64_t value = 0;
        int digits = 0;
        // The byte that stops the loop is only peeked at, so the single space that ends a binary
        // header is left for readHeader to check.
        for (int c = file_.peek(); c >= '0' && c <= '9'; c = file_.peek()) {
            file_.next();
            // This cannot overflow: value is at most `most` before the step, and the largest limit
            // passed is 0x7fffffff, so ten times that plus 9 fits easily in 64 bits.
            value = value * 10 + std::uint64_t(c - '0');
            if (value > most)
                corrupt(std::string(what) + " past " + std::to_string(most));
            // With singleDigit, "101" is read by three calls as 1, 0 and 1 rather than as one
            // hundred and one.
            if (++digits == 1 && singleDigit)
                break;
        }
        if (digits == 0)
            corrupt(file_.peek() < 0 ? std::string("the file ends before its ") + what
                                     : std::string("expected ") + what);
        return value;
    }

    const PnmHeader& readHeader()
    {
        if (!file_.opened())
            throw HostFailure(path_, std::strerror(errno));
        const int p = file_.next(), kind = file_.next();
        if (p != 'P' || kind < '1' || kind > '6')
            throw HostFailure(path_, "not a PNM file (P1 to P6), or a corrupt PNM");
        // Kind and channels are stored before any number is read, so that an error in the width
        // already names the format, as in "corrupt PPM".
        header_.kind = char(kind);
        header_.channels = kind == '3' || kind == '6' ? 3 : 1;
        header_.width = number("a width", 0x7fffffff);
        header_.height = number("a height", 0x7fffffff);
        if (header_.width == 0 || header_.height == 0)
            corrupt("declares no pixels");
        header_.maxValue = header_.bits() ? 1 : number("a maximum value", 65535);
        if (header_.maxValue == 0)
            corrupt("declares a maximum value of 0");
        // One whitespace byte ends the header of a binary file.
        if (!header_.text() && !isSpace(file_.next()))
            corrupt("expected a space after the header");
        return header_;
    }

    SequentialFile& file() { return file_; }
    const std::string& path() const { return path_; }
    std::uint64_t size() const { return size_; }
    std::uint64_t offset() const { return file_.offset(); }

private:
    std::string path_;
    std::uint64_t size_;
    SequentialFile file_;
    PnmHeader header_;
};

// Bytes of one row as a binary file stores it.
std::uint64_t rowBytes(const PnmHeader& h)
{
    // A binary PBM row is padded to a whole byte: 10 pixels take (10 + 7) / 8 = 2 bytes.
    if (h.bits())
        return (h.width + 7) / 8;
    return checkedProduct({h.width, h.channels, std::uint64_t(h.maxValue > 255 ? 2 : 1)});
}

void checkSize(const PnmHeader& h, const PnmReader& reader, std::size_t sampleSize, std::size_t maxDecodedBytes)
{
    const std::string declared =
        std::to_string(h.width) + " x " + std::to_string(h.height) + " x " + std::to_string(h.channels);
    // Done before the array is allocated, so a tiny file cannot claim a huge one. A P6 of 1000 x
    // 1000 with a maximum of 1023 decodes to 1000 * 1000 * 3 * 2 = 6000000 bytes.
    const std::uint64_t decoded = checkedProduct({h.width, h.height, h.channels, sampleSize});
    if (decoded == 0 || decoded > maxDecodedBytes)
        throw HostFailure(reader.path(), std::string(h.label()) + " image too large: declares " + declared +
                                             " samples, more than the " + std::to_string(maxDecodedBytes >> 20) +
                                             " MiB a decoded image may take");
    // A text sample takes a digit and, but for PBM's, a space (none after
    // the last). A product of 0 is one past 64 bits.
    const std::uint64_t left = reader.size() - std::min(reader.size(), reader.offset());
    // The least the samples can take. A P2 of 2 x 2 needs 4 * 2 - 1 = 7 bytes, as in "0 1 2 3"; a
    // P4 of 10 x 3 needs 2 * 3 = 6. Text with longer numbers can pass and still end early, which
    // number() then reports.
    const std::uint64_t needed = h.text()
                                     ? checkedProduct({h.width, h.height, h.channels, std::uint64_t(h.bits() ? 1 : 2)})
                                     : checkedProduct({rowBytes(h), h.height});
    if (needed == 0 || needed - (h.text() ? 1 : 0) > left)
        throw HostFailure(reader.path(), std::string("truncated ") + h.label() + ": declares " + declared +
                                             " samples, more than its " + std::to_string(reader.size()) +
                                             " bytes hold");
}

}  // namespace

ArrayPtr readPnmFile(const ReadOnlyFile& opened, const std::string& path, std::uint64_t fileSize,
                     std::size_t maxDecodedBytes, int page, unsigned& maxValue)
{
    PnmReader reader(opened, path, fileSize);
    const PnmHeader h = reader.readHeader();
    // 0 tells writtenMaxValue that there is no source maximum to keep, so a PBM's 0 and 255
    // samples are written under 255, not 1.
    maxValue = h.bits() ? 0 : unsigned(h.maxValue);
    if (page > 0)
        throw HostFailure(path, "no page " + std::to_string(page) + ": the " + h.label() + " has 1 page");
    const std::size_t sampleSize = h.maxValue > 255 ? 2 : 1;
    checkSize(h, reader, sampleSize, maxDecodedBytes);

    const ImageShape shape{std::size_t(h.height), std::size_t(h.width), std::size_t(h.channels)};
    ArrayPtr array = createArrayFor(path, sampleSize == 2 ? kaUINT16_CLASS : kaUINT8_CLASS, hostDimensions(shape));
    auto* host = static_cast<unsigned char*>(kaGetData(array.get()));
    const std::size_t samplesPerRow = shape.width * shape.channels;
    const std::size_t rows = bandRows(shape, sampleSize);
    std::vector<unsigned char> band(rows * samplesPerRow * sampleSize);
    // Filled only for P4, whose rows must be unpacked from bits; the other binary kinds are read
    // straight into the band.
    std::vector<unsigned char> packed(h.bits() && !h.text() ? std::size_t(rowBytes(h)) : 0);
    SequentialFile& file = reader.file();
    const auto tooLarge = [&](std::uint64_t value) {
        reader.corrupt("a sample of " + std::to_string(value) + ", past its maximum value of " +
                       std::to_string(h.maxValue));
    };
    // The last band may be shorter: 10 rows in bands of 4 go as 4, 4 and 2. Bytes after the last
    // row are not looked at.
    for (std::size_t y = 0; y < shape.height; y += rows) {
        const std::size_t count = std::min(rows, shape.height - y);
        for (std::size_t r = 0; r < count; ++r) {
            unsigned char* row = band.data() + r * samplesPerRow * sampleSize;
            if (h.text()) {
                for (std::size_t k = 0; k < samplesPerRow; ++k) {
                    // The limit is the widest the format allows rather than the file's own
                    // maximum, so that a sample between the two is reported by tooLarge with its
                    // value. For a PBM, one digit cannot pass 9.
                    const std::uint64_t v = reader.number("a sample", h.bits() ? 9 : 65535, h.bits());
                    if (v > h.maxValue)
                        tooLarge(v);
                    if (h.bits())
                        row[k] = v != 0 ? 0 : 255;
                    else if (sampleSize == 1)
                        row[k] = static_cast<unsigned char>(v);
                    else {
                        const std::uint16_t wide = std::uint16_t(v);
                        std::memcpy(row + 2 * k, &wide, 2);
                    }
                }
            } else if (h.bits()) {
                if (!file.read(packed.data(), packed.size()))
                    reader.corrupt("the file ends inside its pixels");
                // The leftmost pixel is the highest bit: x = 9 is bit 6 of packed[1]. Padding bits
                // at the row's end are never visited, and the next row starts on a fresh byte.
                for (std::size_t x = 0; x < shape.width; ++x)
                    row[x] = (packed[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
            } else {
                if (!file.read(row, samplesPerRow * sampleSize))
                    reader.corrupt("the file ends inside its pixels");
                if (sampleSize == 2)
                    for (std::size_t k = 0; k < samplesPerRow; ++k) {
                        const std::uint16_t v = std::uint16_t(row[2 * k] << 8 | row[2 * k + 1]);  // big-endian
                        // The conversion can be done in place because both bytes are already in v.
                        // The bytes 03 FF become 1023 in the host's own order.
                        std::memcpy(row + 2 * k, &v, 2);
                    }
                // At 255 or 65535 the sample type itself rules out a larger value, so the scan is
                // skipped. It runs after the byte swap, since it compares host-order values.
                for (std::size_t k = 0; k < samplesPerRow && h.maxValue != 255 && h.maxValue != 65535; ++k) {
                    std::uint16_t v = row[k];
                    if (sampleSize == 2)
                        std::memcpy(&v, row + 2 * k, 2);
                    if (v > h.maxValue)
                        tooLarge(v);
                }
            }
        }
        scatterBand(band.data(), shape, y, count, sampleSize, host);
    }
    return array;
}

namespace {

// The maximum value a file of the array's samples says: its source's where
// it is of the same sample size and no sample lies past it, so that a
// 10-bit scan (1023) still reads as 10 bits; else the class's largest.
template <typename T>
unsigned writtenMaxValue(const kaArray_tag* array, unsigned sourceMax)
{
    const unsigned largest = sizeof(T) == 2 ? 65535 : 255;
    // Readers choose the sample width from the maximum value, so it must match the array's: a
    // maximum of 200 over uint16 samples would make each two-byte sample read as two.
    if (sourceMax == 0 || sourceMax > largest || (sourceMax > 255) != (sizeof(T) == 2))
        return largest;
    const T* samples = static_cast<const T*>(kaGetData(array));
    const std::size_t count = kaGetNumberOfElements(array);
    // An empty array is handled apart because max_element would return the end pointer, which must
    // not be read.
    const T most = count == 0 ? 0 : *std::max_element(samples, samples + count);
    // One sample of 1024 under a source maximum of 1023 is enough to write 65535 instead; the
    // samples themselves are not rescaled.
    return most <= sourceMax ? sourceMax : largest;
}

}  // namespace

void writePnmFile(const kaArray_tag* array, int descriptor, const std::string& name, unsigned maxValue)
{
    const std::vector<std::size_t> dims = dimensionsOf(array);
    // The array needs at least two dimensions, height then width. A two-dimensional one counts as
    // a single channel.
    const ImageShape shape{dims[0], dims[1], dims.size() == 3 ? dims[2] : 1};
    const std::size_t sampleSize = kaGetClassID(array) == kaUINT16_CLASS ? 2 : 1;
    const unsigned written = sampleSize == 2 ? writtenMaxValue<std::uint16_t>(array, maxValue)
                                             : writtenMaxValue<std::uint8_t>(array, maxValue);
    const std::string header = std::string(shape.channels == 3 ? "P6" : "P5") + "\n" + std::to_string(shape.width) +
                               " " + std::to_string(shape.height) + "\n" + std::to_string(written) + "\n";
    std::uint64_t offset = 0;
    // Writes at explicit offsets from 0, so the descriptor's own position neither matters nor
    // moves. A short write continues from where it stopped, and one of 0 bytes, which sets no
    // errno, is reported as a full disk.
    const auto put = [&](const unsigned char* data, std::size_t size) {
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = ::pwrite(descriptor, data + done, size - done, off_t(offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw HostFailure(name, std::string("cannot write ") + (shape.channels == 3 ? "PPM" : "PGM") + ": " +
                                            std::strerror(n < 0 ? errno : ENOSPC));
            done += std::size_t(n);
            offset += std::uint64_t(n);
        }
    };
    put(reinterpret_cast<const unsigned char*>(header.data()), header.size());
    const auto* host = static_cast<const unsigned char*>(kaGetData(array));
    const std::size_t samplesPerRow = shape.width * shape.channels;
    const std::size_t rows = bandRows(shape, sampleSize);
    std::vector<unsigned char> band(rows * samplesPerRow * sampleSize);
    for (std::size_t y = 0; y < shape.height; y += rows) {
        const std::size_t count = std::min(rows, shape.height - y);
        gatherBand(host, shape, y, count, sampleSize, band.data());
        // Only the gathered copy is swapped, so the caller's array stays as it was. On a
        // little-endian host 1023 lies as FF 03 and goes out as 03 FF.
        if (sampleSize == 2)
            for (std::size_t k = 0; k < count * samplesPerRow; ++k)
                std::swap(band[2 * k], band[2 * k + 1]);  // big-endian
        put(band.data(), count * samplesPerRow * sampleSize);
    }
}

}  // namespace kahost
