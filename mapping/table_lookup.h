// out[k] = table[in[k]] in plain x86-64 code, for uint8 and uint16 pixels.
//
// Eight pixels are read as one 64-bit word (two for uint16), their results
// looked up one by one and assembled into words again, so that a piece
// makes one load and one store per eight bytes besides the table reads.
// The table and the pixels are held in locals: a byte store could
// otherwise alias the table pointer and force it to be read again.
// With `Stream`, the words are stored past the caches (movnti, part of
// every x86-64's SSE2); `out` must then be 8-byte aligned.
#pragma once

// First, so that another platform meets its check before the intrinsics.
#include "mapping/instruction_set.h"

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tonelut_detail {

template <typename T, bool Stream = false>
inline std::size_t lookupTableWords(const T* in, T* out, std::size_t count, const T* table)
{
    constexpr unsigned bits = 8 * sizeof(T);
    constexpr std::size_t perWord = 8 / sizeof(T);
    constexpr std::uint64_t mask = (std::uint64_t(1) << bits) - 1;
    std::size_t k = 0;
    for (; k + 2 * perWord <= count; k += 2 * perWord) {
        std::uint64_t word[2];
        std::memcpy(word, in + k, sizeof word);
        std::uint64_t result[2] = {0, 0};
        for (int w = 0; w < 2; ++w)
            for (unsigned j = 0; j < perWord; ++j)
                result[w] |= std::uint64_t(table[(word[w] >> (bits * j)) & mask]) << (bits * j);
        if constexpr (Stream) {
            _mm_stream_si64(reinterpret_cast<long long*>(out + k), static_cast<long long>(result[0]));
            _mm_stream_si64(reinterpret_cast<long long*>(out + k + perWord), static_cast<long long>(result[1]));
            continue;
        }
        std::memcpy(out + k, result, sizeof result);
    }
    if constexpr (Stream)
        _mm_sfence();  // the streamed words are seen before the piece counts as done
    for (; k < count; ++k)
        out[k] = table[in[k]];
    return k;
}

}  // namespace tonelut_detail
