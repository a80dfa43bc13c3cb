// One zlib stream (RFC 1950) compressed in independent pieces on TBB's
// threads. Each piece is raw deflate from a fresh state: every piece but
// the last ends on a byte boundary with an empty stored block (a sync
// flush), so the pieces join as they are; the stream's two-byte header
// goes before the first, and the Adler-32 of the whole, combined from the
// pieces' own, after the last. A decoder sees one ordinary stream; what a
// piece loses is only the window of the data before it.
//
// Each piece is deflated one of two ways, whichever makes the first
// sixteenth of it smaller: zlib's search for earlier strings at the
// stream's level, or runs and literals alone (Z_RLE). The filtered rows of
// grainy images (photographs, scans) come out smaller the second way, where
// the search finds only short matches that cost more than the literals
// they replace, and in under half the time; smooth or repeating images come
// out far smaller the first.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace kahost {

// Fills `data` with the uncompressed bytes of piece `index` (called once a
// piece, on any thread, several at once; a call may run parallel work of
// its own, and no other piece starts on its thread until it returns).
using PieceSource = std::function<void(std::size_t index, std::vector<unsigned char>& data)>;

// A compressed piece in a block of its own, with room left before and
// after it for the framing a container puts around it (a PNG chunk's
// length, type and CRC), so that the piece is never copied to be framed.
struct CompressedPiece {
    std::unique_ptr<unsigned char[]> block;
    std::size_t capacity = 0;  // of the block
    std::size_t size = 0;      // of the compressed bytes, which start at block + the stream's room before

    unsigned char* bytes(std::size_t roomBefore) const { return block.get() + roomBefore; }
};

// The same stream made a few pieces at a time, as their data arrives: the
// pieces of each call are compressed in parallel, and their concatenation
// over all calls is the zlib stream of the concatenated uncompressed
// pieces. Each thread's compressor is kept from one call to the next.
class PieceStream {
public:
    // A stream of `pieces` pieces (at least one) at zlib's `level` (0-9),
    // each piece's block with `roomBefore` bytes before its compressed
    // bytes and `roomAfter` after them.
    PieceStream(std::size_t pieces, int level, std::size_t roomBefore = 0, std::size_t roomAfter = 0);
    ~PieceStream();
    PieceStream(const PieceStream&) = delete;
    PieceStream& operator=(const PieceStream&) = delete;

    // The next `count` pieces, compressed, in order; `source` is handed
    // their indices from 0 for this call. The first piece of the stream
    // starts with the header, the last ends with the checksum; none is
    // empty. Throws std::runtime_error when zlib fails or more pieces are
    // asked for than the stream has.
    std::vector<CompressedPiece> next(std::size_t count, const PieceSource& source);
    // A piece's block, once its bytes are written, given back for a later
    // piece to take: fresh blocks cost the kernel's zeroing of their pages.
    void recycle(CompressedPiece piece);
    // Whether every piece has been made.
    bool done() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The zlib stream's two header bytes for `level`, as zlib writes them for a
// 32 KiB window.
void putZlibHeader(int level, unsigned char* to);

}  // namespace kahost
