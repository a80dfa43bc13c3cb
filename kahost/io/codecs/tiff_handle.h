// A libtiff handle on bytes the host holds: a file it opened, read or
// written at offsets of the handle's own, or a buffer in memory. The
// library's messages go to the handle, never to the terminal, for the host
// to give in its own words.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <string>

namespace kahost {

class TiffHandle {
public:
    // The TIFF in the file open as `descriptor`, of `size` bytes; null
    // where libtiff cannot read its header and first directory. Its
    // allocations are bounded by `mostAllocation` bytes apiece.
    static std::unique_ptr<TiffHandle> reading(int descriptor, std::uint64_t size, std::size_t mostAllocation);
    // A new TIFF written into the empty file open as `descriptor`; a
    // BigTIFF where `big`.
    static std::unique_ptr<TiffHandle> writing(int descriptor, bool big);
    // A new TIFF written into `bytes`, which it must not outlive.
    static std::unique_ptr<TiffHandle> inMemory(std::string& bytes);

    ~TiffHandle();
    TiffHandle(const TiffHandle&) = delete;
    TiffHandle& operator=(const TiffHandle&) = delete;

    TIFF* tiff() const { return tiff_; }
    // The library's first error since the last clear, or empty.
    const std::string& error() const { return error_; }
    void clearError() { error_.clear(); }
    // The errno of the first write to the file that failed, or 0.
    int writeFailure() const { return writeFailure_; }
    // Flushes a written TIFF's directory and closes it; false where the
    // library failed to. A handle destroyed unclosed writes nothing more.
    bool close();

    struct Stream;

private:
    TiffHandle();
    static std::unique_ptr<TiffHandle> open(std::unique_ptr<TiffHandle> handle, const char* mode,
                                            std::size_t mostAllocation);

    std::unique_ptr<Stream> stream_;
    TIFF* tiff_ = nullptr;
    std::string error_;
    int writeFailure_ = 0;
    friend struct TiffHandleAccess;
};

}  // namespace kahost
