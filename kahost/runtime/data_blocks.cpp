#include "data_blocks.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace kahost {

namespace {

constexpr std::size_t smallAlignment = 64;
// Blocks from here on are cached when freed; the allocator would otherwise
// map and unmap them, with fresh pages each time.
constexpr std::size_t cachedBlock = std::size_t(64) << 10;
// Blocks from here on are also aligned for huge pages.
constexpr std::size_t largeBlock = std::size_t(4) << 20;
constexpr std::size_t hugePage = std::size_t(2) << 20;
constexpr std::size_t cachedBlocksMax = 16;
constexpr std::size_t cachedBytesMax = std::size_t(2) << 30;

#if defined(TONELUT_SANITIZED)
// Reuse would hide use-after-free from the sanitizer.
constexpr bool reuseBlocks = false;
#else
constexpr bool reuseBlocks = true;
#endif

std::mutex cacheLock;
// Set once the cache is gone at exit: blocks freed later go straight back.
bool cacheClosed = false;
// The blocks still cached at exit are freed with it, so that leak checkers
// see every block either in use or freed.
struct BlockCache : std::vector<DataBlock> {
    ~BlockCache()
    {
        std::lock_guard<std::mutex> guard(cacheLock);
        for (const DataBlock& block : *this)
            std::free(block.data);
        clear();
        cacheClosed = true;
    }
};
BlockCache cache;
std::size_t cachedBytes = 0;

std::size_t roundUp(std::size_t value, std::size_t step) { return (value + step - 1) / step * step; }

// The smallest cached block that holds `bytes` without wasting more than
// half, taken out of the cache; none once the cache is gone at exit.
DataBlock takeCachedBlock(std::size_t bytes)
{
    std::lock_guard<std::mutex> guard(cacheLock);
    if (cacheClosed)
        return {nullptr, 0};
    auto best = cache.end();
    for (auto it = cache.begin(); it != cache.end(); ++it)
        if (it->capacity >= bytes && it->capacity / 2 <= bytes &&
            (best == cache.end() || it->capacity < best->capacity))
            best = it;
    if (best == cache.end())
        return {nullptr, 0};
    const DataBlock block = *best;
    cache.erase(best);
    cachedBytes -= block.capacity;
    return block;
}

}  // namespace

DataBlock acquireDataBlock(std::size_t bytes)
{
    if (bytes > SIZE_MAX - hugePage)
        return {nullptr, 0};
    if (reuseBlocks && bytes >= cachedBlock)
        if (const DataBlock cached = takeCachedBlock(bytes); cached.data != nullptr)
            return cached;
    if (bytes < largeBlock) {
        const std::size_t capacity = roundUp(std::max<std::size_t>(bytes, 1), smallAlignment);
        return {std::aligned_alloc(smallAlignment, capacity), capacity};
    }
    const std::size_t capacity = roundUp(bytes, hugePage);
    void* data = std::aligned_alloc(hugePage, capacity);
    if (data != nullptr)
        ::madvise(data, capacity, MADV_HUGEPAGE);  // advice only; failure changes nothing
    return {data, capacity};
}

void releaseDataBlock(DataBlock block)
{
    if (block.data == nullptr)
        return;
    if (reuseBlocks && block.capacity >= cachedBlock) {
        std::lock_guard<std::mutex> guard(cacheLock);
        if (!cacheClosed && cache.size() < cachedBlocksMax && cachedBytes + block.capacity <= cachedBytesMax) {
            cache.push_back(block);
            cachedBytes += block.capacity;
            return;
        }
    }
    std::free(block.data);
}

}  // namespace kahost
