#include "io/npy_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <tbb/blocked_range.h>
#include <tbb/blocked_range2d.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/elapsed.h"
#include "common/host_failure.h"
#include "io/axis_order.h"
#include "io/element_size.h"
#include "io/npy_format.h"

namespace kahost {

namespace {

// Bytes written before the disk is asked to start on them.
constexpr std::size_t writebackStretch = std::size_t(8) << 20;

// Bytes one thread reads at a time.
constexpr std::size_t readPiece = std::size_t(2) << 20;
// Source tiles of a reordering read: rows at a time, and bytes at most
// (unless a row of tileRows elements is longer).
constexpr std::size_t tileRows = 64;
constexpr std::size_t tileBytes = std::size_t(256) << 10;

std::string systemReason() { return std::strerror(errno); }

// Reads exactly `size` bytes at `offset`, or raises naming `path`.
void readExactly(int fd, unsigned char* into, std::size_t size, std::uint64_t offset, const std::string& path)
{
    while (size > 0) {
        const ssize_t n = ::pread(fd, into, size, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw HostFailure(path, systemReason());
        if (n == 0)
            throw HostFailure(path, "the file became shorter while it was read");
        into += n;
        size -= std::size_t(n);
        offset += std::uint64_t(n);
    }
}

// Whether reading may use TBB's threads. Under an address-space limit it
// stays on the calling thread: workers' stacks would take address space
// that loading the module and the call itself need more.
bool readOnThreads()
{
    struct rlimit limit;
    return ::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY;
}

// Reads in pieces on TBB's threads: copying out of the page cache and the
// first touch of the array's fresh pages both scale with the threads.
void readInParallel(int fd, unsigned char* into, std::size_t size, std::uint64_t offset, const std::string& path)
{
    if (size <= readPiece || !readOnThreads()) {
        readExactly(fd, into, size, offset, path);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, size, readPiece),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          readExactly(fd, into + r.begin(), r.size(), offset + r.begin(), path);
                      });
}

void writeExactly(int fd, const char* data, std::size_t size, const std::string& path)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw HostFailure(path, "cannot write: " + systemReason());
        data += n;
        size -= std::size_t(n);
    }
}

// Reads row-major data at `offset` of the file into `to` in column-major
// order: each thread reads one tile of the source matrix at a time into a
// buffer of its own, small enough to stay in its cache, and places it.
template <std::size_t Size>
void readReversed(int fd, std::uint64_t offset, const AxisReversal& reversal, void* to, const std::string& path)
{
    const std::size_t rows = reversal.rows(), columns = reversal.columns();
    // Whole rows when tileRows of them fit in a tile (then as many as fit),
    // otherwise tileRows rows and as many columns as fit.
    const bool wholeRows = columns * Size * tileRows <= tileBytes;
    const std::size_t height = std::min(rows, wholeRows ? tileBytes / (columns * Size) : tileRows);
    const std::size_t width = wholeRows ? columns : std::min(columns, std::max(tileRows, tileBytes / (height * Size)));
    tbb::enumerable_thread_specific<std::vector<unsigned char>> buffers;
    const auto readTile = [&](const tbb::blocked_range2d<std::size_t>& r) {
        const std::size_t h = r.rows().size(), w = r.cols().size();
        std::vector<unsigned char>& buffer = buffers.local();
        buffer.resize(std::max(buffer.size(), h * w * Size));
        if (w == columns) {  // whole rows: one stretch of the file
            readExactly(fd, buffer.data(), h * w * Size, offset + r.rows().begin() * columns * Size, path);
        } else {
            for (std::size_t i = 0; i < h; ++i)
                readExactly(fd, buffer.data() + i * w * Size, w * Size,
                            offset + ((r.rows().begin() + i) * columns + r.cols().begin()) * Size, path);
        }
        reversal.copyTile<Size>(buffer.data(), w, r.rows().begin(), r.rows().end(), r.cols().begin(), r.cols().end(),
                                to);
    };
    if (readOnThreads()) {
        tbb::parallel_for(tbb::blocked_range2d<std::size_t>(0, rows, height, 0, columns, width), readTile,
                          tbb::simple_partitioner());
        return;
    }
    for (std::size_t i = 0; i < rows; i += height)
        for (std::size_t j = 0; j < columns; j += width)
            readTile(tbb::blocked_range2d<std::size_t>(i, std::min(rows, i + height), j, std::min(columns, j + width)));
}

void readReversed(std::size_t elementSize, int fd, std::uint64_t offset, const AxisReversal& reversal, void* to,
                  const std::string& path)
{
    withElementSize(elementSize,
                    [&](auto size) { readReversed<decltype(size)::value>(fd, offset, reversal, to, path); });
}

}  // namespace

ArrayPtr readNpyFile(int fd, std::uint64_t fileSize, const std::string& path)
{
    // The fixed part first: it says how long the header is.
    unsigned char start[12];
    const std::size_t startSize = std::size_t(std::min<std::uint64_t>(fileSize, sizeof start));
    readExactly(fd, start, startSize, 0, path);
    const std::size_t dataOffset = npyDataOffset(start, startSize, fileSize, path);
    std::vector<unsigned char> header(dataOffset);
    readExactly(fd, header.data(), header.size(), 0, path);
    const NpyLayout layout = parseNpyHeader(header.data(), header.size(), path);
    checkNpyDataSize(layout, fileSize, path);

    ArrayPtr array = createNpyArray(layout, path);
    if (layout.dataBytes == 0)
        return array;
    unsigned char* real = static_cast<unsigned char*>(kaGetData(array.get()));
    if (!layout.complex && !layout.byteSwapped) {
        const AxisReversal reversal(std::vector<std::size_t>(layout.shape.begin(), layout.shape.end()));
        if (layout.fortranOrder || reversal.isPlainCopy())
            readInParallel(fd, real, std::size_t(layout.dataBytes), dataOffset, path);
        else
            readReversed(layout.fileElementBytes, fd, dataOffset, reversal, real, path);
        return array;
    }
    // Complex parts and swapped bytes go element by element, through a
    // bounded buffer.
    NpyElementPlacer placer(layout, array.get());
    const std::uint64_t perPiece = std::max<std::uint64_t>(1, readPiece / layout.fileElementBytes);
    std::vector<unsigned char> piece(std::size_t(std::min(perPiece, layout.elementCount) * layout.fileElementBytes));
    for (std::uint64_t first = 0; first < layout.elementCount; first += perPiece) {
        const std::uint64_t n = std::min(perPiece, layout.elementCount - first);
        readExactly(fd, piece.data(), std::size_t(n * layout.fileElementBytes),
                    dataOffset + first * layout.fileElementBytes, path);
        placer.place(piece.data(), n);
    }
    return array;
}

double writeNpyFile(const kaArray_tag* array, int fd, const std::string& path)
{
    const std::string header = npyHeaderOf(array, path);
    writeExactly(fd, header.data(), header.size(), path);
    std::uint64_t written = header.size();
    double startingDisk = 0;
    forEachNpyDataPiece(array, [&](const char* data, std::size_t size) {
        // The disk starts on each stretch as soon as it is in the page cache,
        // so that the flush that follows has only the last ones to wait for.
        while (size > 0) {
            const std::size_t n = std::min(size, writebackStretch);
            writeExactly(fd, data, n, path);
            const auto start = Clock::now();
            ::sync_file_range(fd, off64_t(written), off64_t(n), SYNC_FILE_RANGE_WRITE);  // advice; the flush checks
            startingDisk += millisecondsBetween(start, Clock::now());
            written += n;
            data += n;
            size -= n;
        }
    });
    return startingDisk;
}

}  // namespace kahost
