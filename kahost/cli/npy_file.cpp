#include "npy_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "host_failure.h"
#include "npy_format.h"

namespace kahost {

namespace {

// Bytes written before the disk is asked to start on them.
constexpr std::size_t writebackStretch = std::size_t(8) << 20;

// Bytes one thread reads at a time.
constexpr std::size_t readPiece = std::size_t(2) << 20;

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

// Reads in pieces on TBB's threads: copying out of the page cache and the
// first touch of the array's fresh pages both scale with the threads.
void readInParallel(int fd, unsigned char* into, std::size_t size, std::uint64_t offset, const std::string& path)
{
    if (size <= readPiece) {
        readExactly(fd, into, size, offset, path);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, size, readPiece), [&](const tbb::blocked_range<std::size_t>& r) {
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

// A read-only view of a whole file, unmapped when it goes.
class MappedFile {
public:
    MappedFile(int fd, std::size_t size) : size_(size)
    {
        void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (at != MAP_FAILED)
            data_ = static_cast<const unsigned char*>(at);
    }
    ~MappedFile()
    {
        if (data_ != nullptr)
            ::munmap(const_cast<unsigned char*>(data_), size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Null when the file could not be mapped.
    const unsigned char* data() const { return data_; }

private:
    const unsigned char* data_ = nullptr;
    std::size_t size_;
};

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
    if (npyDataIsHostLayout(layout)) {
        readInParallel(fd, static_cast<unsigned char*>(kaGetData(array.get())), std::size_t(layout.dataBytes), dataOffset,
                       path);
        return array;
    }
    // Any other layout is reordered from the file's pages in place, through
    // a mapping; only a file that cannot be mapped goes through a buffer.
    const MappedFile mapped(fd, std::size_t(fileSize));
    if (mapped.data() != nullptr) {
        decodeNpyData(layout, mapped.data() + dataOffset, array.get());
        return array;
    }
    std::vector<unsigned char> data(std::size_t(layout.dataBytes));
    readExactly(fd, data.data(), data.size(), dataOffset, path);
    decodeNpyData(layout, data.data(), array.get());
    return array;
}

void writeNpyFile(const kaArray_tag* array, int fd, const std::string& path)
{
    const std::string header = npyHeaderOf(array, path);
    writeExactly(fd, header.data(), header.size(), path);
    std::uint64_t written = header.size();
    forEachNpyDataPiece(array, [fd, &path, &written](const char* data, std::size_t size) {
        // The disk starts on each stretch as soon as it is in the page cache,
        // so that the flush that follows has only the last ones to wait for.
        while (size > 0) {
            const std::size_t n = std::min(size, writebackStretch);
            writeExactly(fd, data, n, path);
            ::sync_file_range(fd, off64_t(written), off64_t(n), SYNC_FILE_RANGE_WRITE);  // advice; the flush checks
            written += n;
            data += n;
            size -= n;
        }
    });
}

}  // namespace kahost
