/*
 * Gives libtiff its input and output through callbacks, over a descriptor or a string in memory.
 * The pointer libtiff hands back to each callback is the TiffHandle itself, which holds the
 * position, the first error text and the errno of the first failed write. So the handle must
 * outlive its TIFF. Neither the descriptor nor the string is owned here, and close() is what
 * reports whether everything was written.
 */
#include "io/codecs/tiff_handle.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "io/writeback.h"

namespace kahost {

// Where a handle's bytes are: a descriptor read or written at offsets, or
// a string in memory; each handle keeps its own position.
struct TiffHandle::Stream {
    int descriptor = -1;
    std::string* memory = nullptr;
    std::uint64_t size = 0;  // of the file, or the furthest byte written
    // Kept here because pread and pwrite leave the descriptor's own offset alone.
    std::uint64_t position = 0;
    // Reads never ask the disk to write: only a handle writing to a file
    // makes one of its own.
    Writeback writeback{-1};
};

struct TiffHandleAccess {
    static TiffHandle& of(thandle_t h) { return *static_cast<TiffHandle*>(h); }

    static tmsize_t read(thandle_t h, void* data, tmsize_t size)
    {
        TiffHandle& handle = of(h);
        TiffHandle::Stream& s = *handle.stream_;
        std::size_t done = 0;
        auto* to = static_cast<char*>(data);
        if (s.memory != nullptr) {
            // A position past the end leaves 0 rather than an unsigned difference that wraps. At
            // 90 of 100 bytes, a read of 20 gets 10.
            const std::uint64_t left = s.position < s.memory->size() ? s.memory->size() - s.position : 0;
            done = std::size_t(std::min<std::uint64_t>(left, std::uint64_t(size)));
            std::memcpy(to, s.memory->data() + s.position, done);
        } else {
            // pread may return less than asked, so it is repeated until the end of the file or an
            // error. The short count then tells libtiff of the failure.
            while (done < std::size_t(size)) {
                const ssize_t n = ::pread(s.descriptor, to + done, std::size_t(size) - done, off_t(s.position + done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                done += std::size_t(n);
            }
        }
        s.position += done;
        return tmsize_t(done);
    }

    static tmsize_t write(thandle_t h, void* data, tmsize_t size)
    {
        TiffHandle& handle = of(h);
        TiffHandle::Stream& s = *handle.stream_;
        const auto* from = static_cast<const char*>(data);
        std::size_t done = 0;
        if (s.memory != nullptr) {
            // A write past the end grows the string, with zeros in the gap: 4 bytes at position 20
            // of an 8-byte string make it 24 long, bytes 8 to 19 zero.
            if (s.memory->size() < s.position + std::size_t(size))
                s.memory->resize(std::size_t(s.position) + std::size_t(size));
            std::memcpy(&(*s.memory)[std::size_t(s.position)], from, std::size_t(size));
            done = std::size_t(size);
        } else {
            while (done < std::size_t(size)) {
                const ssize_t n =
                    ::pwrite(s.descriptor, from + done, std::size_t(size) - done, off_t(s.position + done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    // Only the first failure is kept. A pwrite that returns 0 sets no errno, so it
                    // is recorded as a full disk.
                    if (handle.writeFailure_ == 0)
                        handle.writeFailure_ = n < 0 ? errno : ENOSPC;
                    break;
                }
                done += std::size_t(n);
            }
            s.writeback.written(s.position, done);
        }
        s.position += done;
        // Going back to overwrite earlier bytes must not shrink the size, which SEEK_END counts
        // from.
        s.size = std::max(s.size, s.position);
        return tmsize_t(done);
    }

    static toff_t seek(thandle_t h, toff_t offset, int whence)
    {
        TiffHandle::Stream& s = *of(h).stream_;
        const std::uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s.position : s.size;
        // The offset is unsigned, so a negative one works by wrapping: position 100 plus the
        // wrapped -20 is 80.
        s.position = base + offset;
        return s.position;
    }

    static int close(thandle_t) { return 0; }
    static toff_t size(thandle_t h) { return of(h).stream_->size; }
    // 0 means not mapped, which sends libtiff to the read callback.
    static int map(thandle_t, void**, toff_t*) { return 0; }
    static void unmap(thandle_t, void*, toff_t) {}

    static int error(TIFF*, void* user, const char* module, const char* format, va_list arguments)
    {
        TiffHandle& handle = *static_cast<TiffHandle*>(user);
        // Later errors often only follow from the first, so they are dropped.
        if (handle.error_.empty()) {
            char text[512];
            std::vsnprintf(text, sizeof text, format, arguments);
            handle.error_ = (module != nullptr && *module != '\0' ? std::string(module) + ": " : std::string()) + text;
        }
        return 1;  // handled: the library's global handler, which prints, is not called
    }
    static int warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }
};

TiffHandle::TiffHandle() : stream_(std::make_unique<Stream>()) {}

TiffHandle::~TiffHandle()
{
    // Null after close() or a failed open, so nothing is freed twice. The stream still exists here
    // for any callback libtiff makes while cleaning up.
    if (tiff_ != nullptr)
        TIFFCleanup(tiff_);
}

// Moving the unique_ptr leaves the object where it is, so the raw pointer given to libtiff stays
// valid. On failure the handle is destroyed with its error text, and the caller gets only null.
std::unique_ptr<TiffHandle> TiffHandle::open(std::unique_ptr<TiffHandle> handle, const char* mode,
                                             std::size_t mostAllocation)
{
    using A = TiffHandleAccess;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr)
        return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, A::error, handle.get());
    TIFFOpenOptionsSetWarningHandlerExtR(options, A::warning, handle.get());
    // 0 sets no limit. The clamp keeps a huge value from turning negative in the signed tmsize_t.
    if (mostAllocation > 0)
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(std::min<std::size_t>(mostAllocation, PTRDIFF_MAX)));
    handle->tiff_ = TIFFClientOpenExt("kahost", mode, handle.get(), A::read, A::write, A::seek, A::close, A::size,
                                      A::map, A::unmap, options);
    TIFFOpenOptionsFree(options);
    return handle->tiff_ != nullptr ? std::move(handle) : nullptr;
}

std::unique_ptr<TiffHandle> TiffHandle::reading(int descriptor, std::uint64_t size, std::size_t mostAllocation)
{
    std::unique_ptr<TiffHandle> handle(new TiffHandle);
    handle->stream_->descriptor = descriptor;
    handle->stream_->size = size;
    // "m": read at offsets, never mapped, so that every read is checked.
    return open(std::move(handle), "rm", mostAllocation);
}

std::unique_ptr<TiffHandle> TiffHandle::writing(int descriptor, bool big)
{
    std::unique_ptr<TiffHandle> handle(new TiffHandle);
    handle->stream_->descriptor = descriptor;
    handle->stream_->writeback = Writeback(descriptor, Writeback::largeFileStretch);
    // "l" makes the file little-endian and "8" makes it a BigTIFF, whose 64-bit offsets reach past
    // 4 GiB.
    return open(std::move(handle), big ? "wml8" : "wml", 0);
}

std::unique_ptr<TiffHandle> TiffHandle::inMemory(std::string& bytes)
{
    std::unique_ptr<TiffHandle> handle(new TiffHandle);
    handle->stream_->memory = &bytes;
    return open(std::move(handle), "wml", 0);
}

// To be called once, on an open handle. The error text is checked after the cleanup, so a failure
// reported during it counts too.
bool TiffHandle::close()
{
    TIFF* tiff = tiff_;
    tiff_ = nullptr;
    const bool flushed = TIFFFlush(tiff) == 1;
    TIFFCleanup(tiff);
    return flushed && error_.empty();
}

}  // namespace kahost
