// A JPEG decoded by libjpeg from a file open as a descriptor, a few rows at
// a time, into memory the caller gives. libjpeg reports failure by calling
// its error handler, which here jumps back out of the library into the call
// that was made; its warnings (damaged entropy data, a file cut short) are
// counted and the first one kept, and each call here fails once there has
// been one: a JPEG that decodes with a warning is refused, as a damaged
// file. Nothing is printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kahost {

// The libjpeg state of one file, kept out of this header.
struct JpegState;

// An APP segment's contents, without its marker and length, in file order:
// libjpeg's saved copy, valid while the decoder lives.
struct JpegSegment {
    int marker;  // 0xe0 + n for APPn
    const unsigned char* data;
    std::size_t size;
};

class JpegDecoder {
public:
    // The file open as `descriptor`, read from its start at offsets (the
    // descriptor's position is left alone).
    explicit JpegDecoder(int descriptor);
    ~JpegDecoder();
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    // Reads the header up to the first scan, keeping the APP1 and APP2
    // segments; false, with failure() saying why, on an error or a warning.
    bool readHeader();
    // What the header says (after readHeader).
    std::size_t width() const;
    std::size_t height() const;
    int components() const;    // in the file
    int colourSpace() const;   // the file's, as libjpeg's J_COLOR_SPACE
    int outputSpace() const;   // what it decodes to, as libjpeg chose by default
    int outputComponents() const;
    int precision() const;     // bits a sample
    bool arithmetic() const;   // arithmetic rather than Huffman coding
    // The saved APP1 and APP2 segments, `count` of them.
    const JpegSegment* segments(std::size_t& count);

    // The next `rows` rows, each `rowBytes` apart from `into`; false, with
    // failure() saying why, on an error or a warning.
    bool readRows(std::size_t rows, unsigned char* into, std::size_t rowBytes);

    // libjpeg's message for the error or the first warning.
    const std::string& failure() const { return failure_; }

private:
    std::unique_ptr<JpegState> state_;
    std::string failure_;
    bool started_ = false;
    bool failed_ = false;
    std::unique_ptr<JpegSegment[]> segments_;
    std::size_t segmentCount_ = 0;
};

}  // namespace kahost
