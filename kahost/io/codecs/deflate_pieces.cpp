#include "io/codecs/deflate_pieces.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <zlib.h>

#include <stdexcept>

namespace kahost {

namespace {

// zlib's defaults for a stream (a 32 KiB window, memLevel 8), with no
// header or trailer of its own: those are the joined stream's. The strategy
// is the one libpng takes for filtered rows.
constexpr int rawWindowBits = -15;
constexpr int memoryLevel = 8;
constexpr int strategy = Z_FILTERED;

// One thread's compressor and piece buffer, started once and reset for
// each piece it takes (zlib's state is 256 KiB, its buffers fresh pages).
struct Deflater {
    z_stream stream{};
    bool started = false;
    std::vector<unsigned char> data;
    std::vector<unsigned char> compressed;  // at most the bound, copied out at its size

    Deflater() = default;
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater()
    {
        if (started)
            deflateEnd(&stream);
    }

    void start(int level)
    {
        if (started) {
            deflateReset(&stream);
            return;
        }
        if (deflateInit2(&stream, level, Z_DEFLATED, rawWindowBits, memoryLevel, strategy) != Z_OK)
            throw std::runtime_error("zlib could not start");
        started = true;
    }
};

struct Piece {
    std::string compressed;
    uLong adler = 0;
    std::size_t length = 0;
};

void compressPiece(Deflater& deflater, bool last, int level, Piece& piece)
{
    const std::vector<unsigned char>& data = deflater.data;
    z_stream& stream = deflater.stream;
    deflater.start(level);
    // The bound is for a whole stream; a sync flush adds at most the empty
    // stored block (5 bytes) and the bits before it.
    deflater.compressed.resize(deflateBound(&stream, uLong(data.size())) + 16);
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = uInt(data.size());
    stream.next_out = deflater.compressed.data();
    stream.avail_out = uInt(deflater.compressed.size());
    const int status = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
    const bool done = (last ? status == Z_STREAM_END : status == Z_OK && stream.avail_out > 0) && stream.avail_in == 0;
    if (!done)
        throw std::runtime_error("zlib could not compress");
    piece.compressed.assign(reinterpret_cast<const char*>(deflater.compressed.data()),
                            deflater.compressed.size() - stream.avail_out);
    piece.adler = adler32(adler32(0, nullptr, 0), data.data(), uInt(data.size()));
    piece.length = data.size();
}

}  // namespace

std::string zlibHeader(int level)
{
    // CMF: deflate with a 32 KiB window; FLG: the level's class as zlib
    // states it, and the check bits that make the pair a multiple of 31.
    const unsigned levelClass = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned header = (0x78u << 8) | (levelClass << 6);
    header += 31 - header % 31;
    return std::string{char(header >> 8), char(header & 0xff)};
}

struct PieceStream::State {
    State(std::size_t p, int l) : pieces(p), level(l) {}
    std::size_t pieces;
    int level;
    std::size_t made = 0;
    uLong adler = adler32(0, nullptr, 0);
    tbb::enumerable_thread_specific<Deflater> deflaters;
};

PieceStream::PieceStream(std::size_t pieces, int level) : state_(new State(pieces == 0 ? 1 : pieces, level)) {}

PieceStream::~PieceStream() = default;

bool PieceStream::done() const { return state_->made == state_->pieces; }

std::vector<std::string> PieceStream::next(std::size_t count, const PieceSource& source)
{
    State& s = *state_;
    if (count > s.pieces - s.made)
        throw std::runtime_error("more pieces than the stream has");
    std::vector<Piece> done(count);
    tbb::parallel_for(std::size_t(0), count, [&](std::size_t i) {
        Deflater& deflater = s.deflaters.local();
        // A source may run parallel work of its own; while this thread
        // waits for it, it takes no other piece, which would fill the same
        // buffer and use the same compressor.
        tbb::this_task_arena::isolate([&] { source(i, deflater.data); });
        // zlib counts in 32 bits; the callers' pieces are far smaller.
        if (deflater.data.size() > 0x7fffffffu)
            throw std::runtime_error("piece too large to compress");
        compressPiece(deflater, s.made + i + 1 == s.pieces, s.level, done[i]);
    });
    std::vector<std::string> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        s.adler = adler32_combine(s.adler, done[i].adler, z_off_t(done[i].length));
        out[i] = std::move(done[i].compressed);
    }
    if (count > 0 && s.made == 0)
        out.front().insert(0, zlibHeader(s.level));
    s.made += count;
    if (count > 0 && s.made == s.pieces)
        for (int shift = 24; shift >= 0; shift -= 8)
            out.back() += char((s.adler >> shift) & 0xff);
    return out;
}

std::vector<std::string> deflateInPieces(std::size_t pieces, int level, const PieceSource& source)
{
    PieceStream stream(pieces, level);
    return stream.next(pieces == 0 ? 1 : pieces, source);
}

}  // namespace kahost
