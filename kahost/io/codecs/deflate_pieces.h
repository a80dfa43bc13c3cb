// One zlib stream (RFC 1950) compressed in independent pieces on TBB's
// threads. Each piece is raw deflate from a fresh state: every piece but
// the last ends on a byte boundary with an empty stored block (a sync
// flush), so the pieces join as they are; the stream's two-byte header
// goes before the first, and the Adler-32 of the whole, combined from the
// pieces' own, after the last. A decoder sees one ordinary stream; what a
// piece loses is only the window of the data before it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kahost {

// Fills `data` with the uncompressed bytes of piece `index` (called once a
// piece, on any thread, several at once; a call may run parallel work of
// its own, and no other piece starts on its thread until it returns).
using PieceSource = std::function<void(std::size_t index, std::vector<unsigned char>& data)>;

// The compressed pieces, in order, at zlib's `level` (0-9): their
// concatenation is the zlib stream of the concatenated uncompressed pieces.
// The first starts with the header, the last ends with the checksum; none
// is empty. Throws std::runtime_error when zlib fails.
std::vector<std::string> deflateInPieces(std::size_t pieces, int level, const PieceSource& source);

// The same stream made a few pieces at a time, as their data arrives: the
// pieces of each call are compressed in parallel, and their concatenation
// over all calls is what deflateInPieces gives for the same pieces. Each
// thread's compressor is kept from one call to the next.
class PieceStream {
public:
    // A stream of `pieces` pieces (at least one) at zlib's `level`.
    PieceStream(std::size_t pieces, int level);
    ~PieceStream();
    PieceStream(const PieceStream&) = delete;
    PieceStream& operator=(const PieceStream&) = delete;

    // The next `count` pieces, compressed, in order; `source` is handed
    // their indices from 0 for this call. Throws std::runtime_error when
    // zlib fails or more pieces are asked for than the stream has.
    std::vector<std::string> next(std::size_t count, const PieceSource& source);
    // Whether every piece has been made.
    bool done() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The zlib stream's two header bytes for `level`, as zlib writes them for a
// 32 KiB window.
std::string zlibHeader(int level);

}  // namespace kahost
