// Starting the disk on an output file while it is still being written.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace kahost {

// Asks the kernel to start writing each stretch of a file to disk as soon as
// it is in the page cache, so that the flush once the file is complete
// waits only for the last of it. Only advice: the flush checks the writes.
class Writeback {
public:
    // Half a MiB: a 4 MB JPEG's flush took 6 ms with it and 10.5 ms
    // without; a stretch of 8 MiB left a file that size all to the flush.
    static constexpr std::uint64_t defaultStretch = std::uint64_t(1) << 19;
    // For the writers of files of tens or hundreds of MB (TIFF, OpenEXR),
    // whose flush the disk's own speed sets: fewer requests, each of which
    // may wait for the disk's queue; half a MiB gained nothing on a 128 MB
    // TIFF.
    static constexpr std::uint64_t largeFileStretch = std::uint64_t(8) << 20;

    // No descriptor (-1): nothing is asked of the disk.
    explicit Writeback(int descriptor, std::uint64_t stretch = defaultStretch)
        : descriptor_(descriptor), stretch_(stretch)
    {
    }

    // `bytes` were just written at `offset`.
    void written(std::uint64_t offset, std::size_t bytes)
    {
        if (bytes == 0 || descriptor_ < 0)
            return;
        from_ = std::min(from_, offset);
        to_ = std::max(to_, offset + bytes);
        if (to_ - from_ < stretch_)
            return;
        ::sync_file_range(descriptor_, off_t(from_), off_t(to_ - from_), SYNC_FILE_RANGE_WRITE);
        from_ = UINT64_MAX;
        to_ = 0;
    }

private:
    int descriptor_;
    std::uint64_t stretch_;
    // What was written since the disk was last asked to start.
    std::uint64_t from_ = UINT64_MAX, to_ = 0;
};

}  // namespace kahost
