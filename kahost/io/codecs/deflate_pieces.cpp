#include "io/codecs/deflate_pieces.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <zlib.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace kahost {

namespace {

// zlib's defaults for a stream (a 32 KiB window, memLevel 8), with no
// header or trailer of its own: those are the joined stream's. The
// strategy of the search is the one libpng takes for filtered rows.
constexpr int rawWindowBits = -15;
constexpr int memoryLevel = 8;
constexpr int searchStrategy = Z_FILTERED;
constexpr std::size_t headerSize = 2, checksumSize = 4;
// The first bytes of a piece, which choose how the whole of it is deflated: a
// sixteenth, but no less than a few KiB (or the whole of a small piece).
constexpr std::size_t trialShare = 16, leastTrial = 4096;

// One thread's compressor and piece buffers, started once and reset for
// each deflate it makes (zlib's state is 256 KiB, its buffers fresh pages).
struct Deflater {
    z_stream stream{};
    bool started = false;
    std::vector<unsigned char> data;
    std::vector<unsigned char> trial;  // what a trial compresses to, thrown away

    Deflater() = default;
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater()
    {
        if (started)
            deflateEnd(&stream);
    }

    // The stream reset for a new deflate at `level` with `strategy`.
    void start(int level, int strategy)
    {
        if (!started) {
            if (deflateInit2(&stream, level, Z_DEFLATED, rawWindowBits, memoryLevel, strategy) != Z_OK)
                throw std::runtime_error("zlib could not start");
            started = true;
            return;
        }
        // Nothing is deflated since the reset, so the new parameters only
        // take the place of the old.
        if (deflateReset(&stream) != Z_OK || deflateParams(&stream, level, strategy) != Z_OK)
            throw std::runtime_error("zlib could not start");
    }

    // The size of the first `size` bytes of the data deflated whole with
    // `strategy`.
    std::size_t trialSize(std::size_t size, int level, int strategy)
    {
        start(level, strategy);
        trial.resize(deflateBound(&stream, uLong(size)));
        stream.next_in = data.data();
        stream.avail_in = uInt(size);
        stream.next_out = trial.data();
        stream.avail_out = uInt(trial.size());
        if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
            throw std::runtime_error("zlib could not compress");
        return trial.size() - stream.avail_out;
    }

    // The strategy the piece is deflated with (see deflate_pieces.h).
    int strategyFor(int level)
    {
        if (level == 0)  // stored: nothing to choose
            return Z_DEFAULT_STRATEGY;
        const std::size_t size = std::min(data.size(), std::max(data.size() / trialShare, leastTrial));
        return trialSize(size, level, Z_RLE) <= trialSize(size, level, searchStrategy) ? Z_RLE : searchStrategy;
    }
};

struct Piece {
    CompressedPiece compressed;
    uLong adler = 0;
    std::size_t length = 0;
};

// The blocks given back, for pieces to come.
class BlockPool {
public:
    // A block of at least `capacity` bytes, uninitialised where it is new.
    void take(std::size_t capacity, CompressedPiece& piece)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                piece = std::move(free_.back());
                free_.pop_back();
            }
        }
        if (piece.capacity < capacity) {
            piece.block.reset(new unsigned char[capacity]);
            piece.capacity = capacity;
        }
    }
    void give(CompressedPiece piece)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(std::move(piece));
    }

private:
    std::mutex mutex_;
    std::vector<CompressedPiece> free_;
};

void compressPiece(Deflater& deflater, bool first, bool last, int level, std::size_t roomBefore, std::size_t roomAfter,
                   BlockPool& blocks, Piece& piece)
{
    const std::vector<unsigned char>& data = deflater.data;
    z_stream& stream = deflater.stream;
    deflater.start(level, deflater.strategyFor(level));
    // The bound is for a whole stream; a sync flush adds at most the empty
    // stored block (5 bytes) and the bits before it. The block is left
    // uninitialised: only the pages the compressed bytes reach are touched.
    const std::size_t header = first ? headerSize : 0;
    const std::size_t bound = deflateBound(&stream, uLong(data.size())) + 16;
    blocks.take(roomBefore + header + bound + checksumSize + roomAfter, piece.compressed);
    unsigned char* out = piece.compressed.bytes(roomBefore);
    if (first)
        putZlibHeader(level, out);
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = uInt(data.size());
    stream.next_out = out + header;
    stream.avail_out = uInt(bound);
    const int status = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
    const bool done = (last ? status == Z_STREAM_END : status == Z_OK && stream.avail_out > 0) && stream.avail_in == 0;
    if (!done)
        throw std::runtime_error("zlib could not compress");
    piece.compressed.size = header + bound - stream.avail_out;
    piece.adler = adler32(adler32(0, nullptr, 0), data.data(), uInt(data.size()));
    piece.length = data.size();
}

}  // namespace

void putZlibHeader(int level, unsigned char* to)
{
    // CMF: deflate with a 32 KiB window; FLG: the level's class as zlib
    // states it, and the check bits that make the pair a multiple of 31.
    const unsigned levelClass = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned header = (0x78u << 8) | (levelClass << 6);
    header += 31 - header % 31;
    to[0] = static_cast<unsigned char>(header >> 8);
    to[1] = static_cast<unsigned char>(header & 0xff);
}

struct PieceStream::State {
    State(std::size_t p, int l, std::size_t before, std::size_t after)
        : pieces(p), level(l), roomBefore(before), roomAfter(after)
    {}
    std::size_t pieces;
    int level;
    std::size_t roomBefore, roomAfter;
    std::size_t made = 0;
    uLong adler = adler32(0, nullptr, 0);
    tbb::enumerable_thread_specific<Deflater> deflaters;
    BlockPool blocks;
};

PieceStream::PieceStream(std::size_t pieces, int level, std::size_t roomBefore, std::size_t roomAfter)
    : state_(new State(pieces == 0 ? 1 : pieces, level, roomBefore, roomAfter))
{}

PieceStream::~PieceStream() = default;

void PieceStream::recycle(CompressedPiece piece) { state_->blocks.give(std::move(piece)); }

bool PieceStream::done() const { return state_->made == state_->pieces; }

std::vector<CompressedPiece> PieceStream::next(std::size_t count, const PieceSource& source)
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
        const std::size_t index = s.made + i;
        compressPiece(deflater, index == 0, index + 1 == s.pieces, s.level, s.roomBefore, s.roomAfter, s.blocks,
                      done[i]);
    });
    std::vector<CompressedPiece> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        s.adler = adler32_combine(s.adler, done[i].adler, z_off_t(done[i].length));
        out[i] = std::move(done[i].compressed);
    }
    s.made += count;
    if (count > 0 && s.made == s.pieces) {
        unsigned char* end = out.back().bytes(s.roomBefore) + out.back().size;
        for (int i = 0; i < 4; ++i)
            end[i] = static_cast<unsigned char>(s.adler >> (24 - 8 * i));
        out.back().size += checksumSize;
    }
    return out;
}

}  // namespace kahost
