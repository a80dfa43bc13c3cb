#include "io/codecs/webp_writer.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kahost {

namespace {

constexpr std::size_t riffHeaderSize = 12;  // "RIFF", the size of the rest, "WEBP"
constexpr std::size_t chunkHeaderSize = 8;  // its type, the size of its data

std::uint32_t little32(const unsigned char* bytes)
{
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
}

void putLittle(unsigned char* to, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        to[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The layout's chunks around its picture's bitstream (its "VP8 " chunk).
struct Frame {
    std::string before;     // the RIFF header and the chunks before: VP8X and ICCP where there are
    std::string after;      // the chunks after: EXIF and XMP where there are
    bool extended = false;  // `before` holds a VP8X chunk, whose canvas is the image's
};

Frame frameOf(const std::string& layout)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(layout.data());
    if (layout.size() < riffHeaderSize || layout.compare(0, 4, "RIFF") != 0 || layout.compare(8, 4, "WEBP") != 0)
        throw std::runtime_error("the layout is no WebP");
    for (std::size_t at = riffHeaderSize; at < layout.size();) {
        if (layout.size() - at < chunkHeaderSize)
            throw std::runtime_error("the layout's chunks are cut short");
        const std::uint64_t data = little32(bytes + at + 4);
        const std::uint64_t size = chunkHeaderSize + data + (data & 1);
        if (size > layout.size() - at)
            throw std::runtime_error("the layout's chunks are cut short");
        const std::string type = layout.substr(at, 4);
        // A picture of its own alpha or frames is no frame for another.
        if (type == "ALPH" || type == "ANIM" || type == "ANMF" || type == "VP8L")
            throw std::runtime_error("the layout is not of a lossy RGB picture");
        if (type == "VP8 ") {
            Frame frame;
            frame.before = layout.substr(0, at);
            frame.after = layout.substr(at + size);
            frame.extended = at > riffHeaderSize && layout.compare(riffHeaderSize, 4, "VP8X") == 0 &&
                             little32(bytes + riffHeaderSize + 4) >= 10;
            return frame;
        }
        at += size;
    }
    throw std::runtime_error("the layout holds no picture");
}

const char* encoderFailure(WebPEncodingError code)
{
    switch (code) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "out of memory";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "the encoded picture overflows a partition of the format";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "the image's size is out of the format's range";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "the file would be larger than 4 GiB";
    default: return "the encoder failed";
    }
}

}  // namespace

struct WebpRowWriter::State {
    Frame frame;
    ImageShape shape;
    WebpSink sink;
    WebPConfig config;
    WebPPicture picture;  // the whole image's YUV planes, filled a pair of rows at a time
    bool pictureMade = false;
    std::size_t rowsIn = 0;
    std::vector<unsigned char> held;  // a band's odd last row, until the next band gives its pair
    // The encoder's output: its RIFF header (which the layout's replaces)
    // and "VP8 " chunk's type, and how much of it has come.
    unsigned char head[riffHeaderSize + 4] = {};
    std::uint64_t streamed = 0;
    std::exception_ptr sinkFailure;

    ~State()
    {
        if (pictureMade)
            WebPPictureFree(&picture);
    }

    // `rows` rows of RGB at `rgb`, the image's rows from rowsIn on (an even
    // row), into the picture, in pieces on TBB's threads. libwebp converts
    // each pair of rows on its own (the luma of each row, the chroma of the
    // pair's 2 x 2 blocks), and a last single row as a pair of it twice, so
    // pairs converted apart make the planes that one conversion of the
    // whole image makes.
    void convert(const unsigned char* rgb, std::size_t rows)
    {
        const std::size_t pieces = (rows + pieceRows - 1) / pieceRows;
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pieces), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t k = r.begin(); k != r.end(); ++k)
                convertPiece(rgb + k * pieceRows * shape.width * 3, std::min(pieceRows, rows - k * pieceRows),
                             rowsIn + k * pieceRows);
        });
        rowsIn += rows;
    }

    // Rows of a piece: an even number, so that every piece starts a pair.
    static constexpr std::size_t pieceRows = 32;

    // The same for `rows` rows that are the image's from `first` on.
    void convertPiece(const unsigned char* rgb, std::size_t rows, std::size_t first)
    {
        WebPPicture part;
        if (!WebPPictureInit(&part))
            throw std::runtime_error("libwebp's version does not match its header");
        part.use_argb = 0;
        part.width = int(shape.width);
        part.height = int(rows);
        if (!WebPPictureImportRGB(&part, rgb, int(shape.width * 3))) {
            WebPPictureFree(&part);
            throw std::runtime_error("out of memory");
        }
        const std::size_t chromaWidth = (shape.width + 1) / 2;
        for (std::size_t r = 0; r < rows; ++r)
            std::memcpy(picture.y + (first + r) * std::size_t(picture.y_stride),
                        part.y + r * std::size_t(part.y_stride), shape.width);
        for (std::size_t r = 0; r < (rows + 1) / 2; ++r) {
            const std::size_t to = (first / 2 + r) * std::size_t(picture.uv_stride),
                              from = r * std::size_t(part.uv_stride);
            std::memcpy(picture.u + to, part.u + from, chromaWidth);
            std::memcpy(picture.v + to, part.v + from, chromaWidth);
        }
        WebPPictureFree(&part);
    }

    static int onBytes(const std::uint8_t* data, std::size_t size, const WebPPicture* picture)
    {
        auto* self = static_cast<State*>(picture->custom_ptr);
        try {
            self->take(data, size);
            return 1;
        } catch (...) {
            self->sinkFailure = std::current_exception();
            return 0;
        }
    }

    // The encoder's bytes from its header on: the header kept, the chunk
    // written after the layout's `before`.
    void take(const unsigned char* data, std::size_t size)
    {
        bool headComplete = false;
        while (size > 0 && streamed < sizeof head) {
            head[streamed++] = *data++;
            --size;
            headComplete = streamed == sizeof head;
        }
        if (headComplete) {  // the chunk's type, kept back until the header was seen whole
            if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WEBPVP8 ", 8) != 0)
                throw std::runtime_error("the encoder's output is not a lossy picture");
            sink(frame.before.size(), head + riffHeaderSize, 4);
        }
        if (size > 0) {
            sink(frame.before.size() + (streamed - riffHeaderSize), data, size);
            streamed += size;
        }
    }
};

WebpRowWriter::WebpRowWriter(const std::string& layout, const ImageShape& shape, const WebpSettings& settings,
                             WebpSink write)
    : state_(std::make_unique<State>())
{
    State& s = *state_;
    if (shape.channels != 3 || shape.width == 0 || shape.height == 0)
        throw std::runtime_error("WebP is written here of RGB images only");
    if (shape.width > webpMostSide || shape.height > webpMostSide)
        throw std::runtime_error("image too large: " + std::to_string(shape.width) + " pixels wide and " +
                                 std::to_string(shape.height) + " high, where WebP holds at most " +
                                 std::to_string(webpMostSide) + " pixels a side");
    s.frame = frameOf(layout);
    s.shape = shape;
    s.sink = std::move(write);
    // The default preset at the quality, as libvips's saver sets it; the
    // thread changes where the analysis runs, not what it finds.
    if (!WebPConfigInit(&s.config) || !WebPConfigPreset(&s.config, WEBP_PRESET_DEFAULT, float(settings.quality)))
        throw std::runtime_error("libwebp's version does not match its header");
    s.config.lossless = 0;
    s.config.alpha_quality = 100;
    s.config.method = 4;
    s.config.thread_level = settings.ownThread ? 1 : 0;
    if (!WebPValidateConfig(&s.config))
        throw std::runtime_error("quality " + std::to_string(settings.quality) + " is out of the encoder's range");
    if (!WebPPictureInit(&s.picture))
        throw std::runtime_error("libwebp's version does not match its header");
    s.picture.use_argb = 0;
    s.picture.colorspace = WEBP_YUV420;
    s.picture.width = int(shape.width);
    s.picture.height = int(shape.height);
    if (!WebPPictureAlloc(&s.picture))
        throw std::runtime_error("out of memory");
    s.pictureMade = true;
}

WebpRowWriter::~WebpRowWriter() = default;

void WebpRowWriter::write(std::size_t rows, const unsigned char* band)
{
    State& s = *state_;
    const std::size_t rowBytes = s.shape.width * 3;
    if (rows > s.shape.height - s.rowsIn - s.held.size() / rowBytes)
        throw std::runtime_error("more rows than the image has");
    if (!s.held.empty() && rows > 0) {
        s.held.insert(s.held.end(), band, band + rowBytes);
        s.convert(s.held.data(), 2);
        s.held.clear();
        band += rowBytes;
        --rows;
    }
    const std::size_t pairs = rows & ~std::size_t(1);
    if (pairs > 0)
        s.convert(band, pairs);
    if (rows & 1)
        s.held.assign(band + pairs * rowBytes, band + rows * rowBytes);
}

void WebpRowWriter::finish()
{
    State& s = *state_;
    if (!s.held.empty() && s.rowsIn + 1 == s.shape.height) {  // the last row of an image of odd height
        s.convert(s.held.data(), 1);
        s.held.clear();
    }
    if (s.rowsIn != s.shape.height)
        throw std::runtime_error("the image's rows are not all written");
    s.picture.writer = State::onBytes;
    s.picture.custom_ptr = &s;
    const bool encoded = WebPEncode(&s.config, &s.picture) != 0;
    if (s.sinkFailure)
        std::rethrow_exception(s.sinkFailure);
    if (!encoded)
        throw std::runtime_error(encoderFailure(s.picture.error_code));
    if (s.streamed < sizeof s.head)
        throw std::runtime_error("the encoder's output is cut short");
    const std::uint64_t chunkSize = s.streamed - riffHeaderSize;
    const std::uint64_t fileSize = s.frame.before.size() + chunkSize + s.frame.after.size();
    if (fileSize - 8 > 0xffffffffu)
        throw std::runtime_error(encoderFailure(VP8_ENC_ERROR_FILE_TOO_BIG));
    if (!s.frame.after.empty())
        s.sink(s.frame.before.size() + chunkSize, reinterpret_cast<const unsigned char*>(s.frame.after.data()),
               s.frame.after.size());
    std::string& before = s.frame.before;
    auto* header = reinterpret_cast<unsigned char*>(&before[0]);
    putLittle(header + 4, std::uint32_t(fileSize - 8), 4);
    if (s.frame.extended) {  // VP8X's canvas: width - 1 and height - 1, 24 bits each
        putLittle(header + riffHeaderSize + chunkHeaderSize + 4, std::uint32_t(s.shape.width - 1), 3);
        putLittle(header + riffHeaderSize + chunkHeaderSize + 7, std::uint32_t(s.shape.height - 1), 3);
    }
    s.sink(0, header, before.size());
}

}  // namespace kahost
