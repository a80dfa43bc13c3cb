// AVX2 inner loops of the mapping bodies. Each computes exactly what the
// body's scalar arithmetic computes, element for element, and has no
// feature check of its own: a body's kernel rows that run them need AVX2
// (see kernel_row.h), and serve only curves whose last index is within the
// loop's bound (avx2MaxLastIndex, or avx2SingleMaxLastIndex for single),
// so that every index stays in [0, lastIndex] as a 32-bit integer.
//
// Every loop handles whole vectors and returns how many elements it did;
// the caller finishes the rest with its scalar code. Loops with a Stream
// parameter write with streaming stores when it is true, which bypass the
// caches and need `out` aligned to 32 bytes; the caller maps the elements
// before that boundary itself.
#pragma once

// First, so that another platform meets its check before the intrinsics.
#include "mapping/instruction_set.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tonelut_detail {

// Largest curve index the loops' 32-bit indices can hold.
constexpr std::uint64_t avx2MaxLastIndex = 0x7ffffffe;
// Largest curve index the single-precision loop serves: from 0x7fffffc0 on
// the index converts to 2^31 as a float, and a product of 2^31 has no
// 32-bit integer form (the conversion gives INT_MIN).
constexpr std::uint64_t avx2SingleMaxLastIndex = 0x7fffffbf;

// Stores 32 bytes at `to`: a streaming store into 32-byte aligned memory,
// or an ordinary one anywhere.
template <bool Stream>
__attribute__((target("avx2"), always_inline)) inline void storeVector(void* to, __m256i value)
{
    if (Stream)
        _mm256_stream_si256(static_cast<__m256i*>(to), value);
    else
        _mm256_storeu_si256(static_cast<__m256i*>(to), value);
}

// With Stream, the input `ahead` bytes on is fetched past the caches too
// (prefetchnta): a loop that reads a large table then keeps it in L2 while
// the image streams through.
template <bool Stream>
__attribute__((target("avx2"), always_inline)) inline void fetchAhead(const void* at)
{
    constexpr std::size_t ahead = 512;
    if (Stream)
        _mm_prefetch(static_cast<const char*>(at) + ahead, _MM_HINT_NTA);
}

// Streaming stores are weakly ordered: a loop that made them fences them
// before its piece counts as written.
template <bool Stream>
__attribute__((target("avx2"), always_inline)) inline void finishStores()
{
    if (Stream)
        _mm_sfence();
}

// The sixteen rows of a 256-entry byte table, each in both 128-bit lanes.
struct ByteTableRows {
    __m256i row[16];
};

__attribute__((target("avx2"), always_inline)) inline ByteTableRows byteTableRows(const std::uint8_t* table)
{
    ByteTableRows rows;
    for (int h = 0; h < 16; ++h)
        rows.row[h] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16 * h)));
    return rows;
}

// table[v] for 32 bytes v through a 256-entry byte table. The table is
// sixteen 16-entry rows, one per high nibble. A shuffle looks up the low
// nibble and yields 0 where its index has bit 7 set; so rows of even and
// odd high nibble each get an index whose bit 7 says "not mine" (from bit 4
// of the value), and OR merges each pair. A blend tree on bits 5 to 7 then
// picks among the eight merged rows.
__attribute__((target("avx2"), always_inline)) inline __m256i lookupThirtyTwoBytes(const ByteTableRows& rows, __m256i v)
{
    const __m256i lowNibble = _mm256_set1_epi8(0x0f);
    const __m256i topBit = _mm256_set1_epi8(static_cast<char>(0x80));
    // Bit 4 moved to bit 7: set where the high nibble is odd.
    const __m256i odd = _mm256_and_si256(_mm256_slli_epi16(v, 3), topBit);
    const __m256i evenIndex = _mm256_or_si256(_mm256_and_si256(v, lowNibble), odd);
    const __m256i oddIndex = _mm256_xor_si256(evenIndex, topBit);
    // Bits 5 and 6 moved to bit 7, where blendv reads its choice.
    const __m256i bit5 = _mm256_slli_epi16(v, 2), bit6 = _mm256_slli_epi16(v, 1);
    __m256i quarter[4];
    for (int q = 0; q < 4; ++q) {
        __m256i pair[2];
        for (int p = 0; p < 2; ++p) {
            const int h = 4 * q + 2 * p;
            pair[p] = _mm256_or_si256(_mm256_shuffle_epi8(rows.row[h], evenIndex),
                                      _mm256_shuffle_epi8(rows.row[h + 1], oddIndex));
        }
        quarter[q] = _mm256_blendv_epi8(pair[0], pair[1], bit5);
    }
    const __m256i low = _mm256_blendv_epi8(quarter[0], quarter[1], bit6);
    const __m256i high = _mm256_blendv_epi8(quarter[2], quarter[3], bit6);
    return _mm256_blendv_epi8(low, high, v);
}

// out[k] = table[in[k]] through a 256-entry byte table, 32 bytes at a time.
__attribute__((target("avx2"))) inline std::size_t lookupBytesAvx2(const std::uint8_t* in, std::uint8_t* out,
                                                                   std::size_t count, const std::uint8_t* table)
{
    const ByteTableRows rows = byteTableRows(table);
    std::size_t k = 0;
    for (; k + 32 <= count; k += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + k));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), lookupThirtyTwoBytes(rows, v));
    }
    return k;
}

// Eight uint16 pixels widened to int32.
__attribute__((target("avx2"), always_inline)) inline __m256i widenEight(const std::uint16_t* in)
{
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
}

// Four scaled-path indices trunc(p * ratio + 0.5), clamped to the last
// index, for four pixels widened to int32.
__attribute__((target("avx2"), always_inline)) inline __m128i scaledIndexFour(__m128i p, __m256d step, __m128i last)
{
    const __m256d position = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(p), step), _mm256_set1_pd(0.5));
    return _mm_min_epi32(_mm256_cvttpd_epi32(position), last);
}

// Four curve values to their int32 results trunc(v * maxValue + 0.5).
__attribute__((target("avx2"), always_inline)) inline __m128i scaleFour(__m256d value, __m256d scale)
{
    return _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(value, scale), _mm256_set1_pd(0.5)));
}

// Eight pixels' scaled-path indices, in pixel order.
__attribute__((target("avx2"), always_inline)) inline __m256i scaledIndexEight(const std::uint16_t* in, __m256d step,
                                                                               __m128i last)
{
    const __m256i p = widenEight(in);
    return _mm256_setr_m128i(scaledIndexFour(_mm256_castsi256_si128(p), step, last),
                             scaledIndexFour(_mm256_extracti128_si256(p, 1), step, last));
}

// Sixteen int32 results in [0, 65535], eight per vector, to sixteen uint16
// in pixel order: the packing works within 128-bit lanes, and the
// permutation puts the lanes' halves back in order.
__attribute__((target("avx2"), always_inline)) inline __m256i packSixteen(__m256i low, __m256i high)
{
    return _mm256_permute4x64_epi64(_mm256_packus_epi32(low, high), 0xd8);
}

// Eight curve values, four per vector, stored as their eight uint16
// results. The packing saturates the conversion's NaN result (0x80000000)
// to 0, as the scalar code stores 0 for NaN.
__attribute__((target("avx2"), always_inline)) inline void storeEightScaled(std::uint16_t* out, __m256d low,
                                                                            __m256d high, __m256d scale)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi32(scaleFour(low, scale), scaleFour(high, scale)));
}

// Eight curve values, read by plain loads at the given indices, stored as
// their eight uint16 results.
template <typename Index>
__attribute__((target("avx2"), always_inline)) inline void storeEightResults(std::uint16_t* out, const double* lut,
                                                                             const Index* index, __m256d scale)
{
    storeEightScaled(out, _mm256_setr_pd(lut[index[0]], lut[index[1]], lut[index[2]], lut[index[3]]),
                     _mm256_setr_pd(lut[index[4]], lut[index[5]], lut[index[6]], lut[index[7]]), scale);
}

// out[i] = trunc(lut[i] * maxValue + 0.5) for consecutive curve elements:
// the direct path's result for every pixel value at once.
__attribute__((target("avx2"))) inline std::size_t scaleCurveUint16Avx2(const double* lut, std::uint16_t* out,
                                                                        std::size_t count, double maxValue)
{
    const __m256d scale = _mm256_set1_pd(maxValue);
    std::size_t k = 0;
    for (; k + 8 <= count; k += 8)
        storeEightScaled(out + k, _mm256_loadu_pd(lut + k), _mm256_loadu_pd(lut + k + 4), scale);
    return k;
}

// uint16: index p (direct) or trunc(p * ratio + 0.5) (scaled), clamped to
// the last index, then trunc(lut[i] * maxValue + 0.5). Plain loads of the
// curve values outrun gather instructions on a curve this long.
__attribute__((target("avx2"))) inline std::size_t mapUint16Avx2(const std::uint16_t* in, std::uint16_t* out,
                                                                 std::size_t count, const double* lut, double maxValue,
                                                                 bool direct, double ratio, std::uint64_t lastIndex)
{
    const __m256d scale = _mm256_set1_pd(maxValue), step = _mm256_set1_pd(ratio);
    const __m128i last = _mm_set1_epi32(static_cast<int>(lastIndex));
    std::size_t k = 0;
    if (direct) {
        for (; k + 8 <= count; k += 8)
            storeEightResults(out + k, lut, in + k, scale);
        return k;
    }
    alignas(32) std::int32_t index[8];
    for (; k + 8 <= count; k += 8) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(index), scaledIndexEight(in + k, step, last));
        storeEightResults(out + k, lut, index, scale);
    }
    return k;
}

// Eight uint16 pixels' scaled-path indices for a curve of at most 4096
// elements, in integer arithmetic. With L = lastIndex, trunc(p * ratio +
// 0.5) is the integer nearest to p * L / 65535 (65535 is odd, so no tie),
// that is floor(y / 65535) with y = p * L + 32767 < 2^28; and below 2^28,
// floor(y / 65535) = (y + (y >> 16) + 1) >> 16. Both steps are checked for
// every pixel value and every such L by the tests.
__attribute__((target("avx2"), always_inline)) inline __m256i scaledIndexShortCurve(const std::uint16_t* in,
                                                                                    __m256i lastIndex)
{
    const __m256i p = widenEight(in);
    const __m256i y = _mm256_add_epi32(_mm256_mullo_epi32(p, lastIndex), _mm256_set1_epi32(32767));
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(y, _mm256_srli_epi32(y, 16)), _mm256_set1_epi32(1));
    return _mm256_srli_epi32(sum, 16);
}

// uint16 on the scaled path through the curve already scaled to the class
// range (`results`, one int32 per curve element, each in [0, 65535]), for
// a last index of at most 4095: sixteen pixels at a time.
template <bool Stream>
__attribute__((target("avx2"))) inline std::size_t mapUint16ShortCurveAvx2(const std::uint16_t* in, std::uint16_t* out,
                                                                           std::size_t count,
                                                                           const std::int32_t* results,
                                                                           std::uint64_t lastIndex)
{
    const __m256i last = _mm256_set1_epi32(static_cast<int>(lastIndex));
    std::size_t k = 0;
    for (; k + 16 <= count; k += 16) {
        const __m256i low = _mm256_i32gather_epi32(results, scaledIndexShortCurve(in + k, last), 4);
        const __m256i high = _mm256_i32gather_epi32(results, scaledIndexShortCurve(in + k + 8, last), 4);
        storeVector<Stream>(out + k, packSixteen(low, high));
    }
    finishStores<Stream>();
    return k;
}

// Sixteen uint16 pixels' scaled-path indices for a last index L of at
// most 255, in 16-bit lanes: the same integer as scaledIndexShortCurve,
// floor(y / 65535) with y = p * L + 32767 < 2^24, at twice the pixels per
// instruction. y is formed as a high word h (below 256) and a low word l;
// then y = h * 65535 + (h + l) with h + l < 2 * 65535, so the index is h,
// plus one where l >= 65535 - h. AVX2 has no unsigned 16-bit compare:
// a >= b is max(a, b) == a. Checked for every pixel value and every such L
// by the tests.
__attribute__((target("avx2"), always_inline)) inline __m256i byteCurveIndexSixteen(const std::uint16_t* in,
                                                                                    __m256i lastIndex)
{
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i productLow = _mm256_mullo_epi16(p, lastIndex), productHigh = _mm256_mulhi_epu16(p, lastIndex);
    const __m256i low = _mm256_add_epi16(productLow, _mm256_set1_epi16(32767));
    // Adding 32767 carries out of the low word where it was at least 32769;
    // the comparison's all-ones lanes are -1, so subtracting adds the carry.
    const __m256i carries = _mm256_cmpeq_epi16(_mm256_max_epu16(productLow, _mm256_set1_epi16(-32767)), productLow);
    const __m256i high = _mm256_sub_epi16(productHigh, carries);
    // 65535 - h is h with every bit flipped.
    const __m256i flipped = _mm256_xor_si256(high, _mm256_set1_epi16(-1));
    const __m256i roundsUp = _mm256_cmpeq_epi16(_mm256_max_epu16(low, flipped), low);
    return _mm256_sub_epi16(high, roundsUp);
}

// uint16 on the scaled path for a curve of at most 256 elements: the
// index of every pixel fits a byte, so 32 indices are packed into one
// vector and the results' low and high bytes looked up through byte
// shuffles (`lowBytes`, `highBytes`: 256 entries each), in place of
// gathers. The packing puts pixels 0-7 and 16-23 in the low 128-bit lane
// and 8-15 and 24-31 in the high one; interleaving the two result bytes
// within the lanes gives pixels 0-15, then 16-31, in order.
template <bool Stream>
__attribute__((target("avx2"))) inline std::size_t mapUint16ByteCurveAvx2(const std::uint16_t* in, std::uint16_t* out,
                                                                          std::size_t count,
                                                                          const std::uint8_t* lowBytes,
                                                                          const std::uint8_t* highBytes,
                                                                          std::uint64_t lastIndex)
{
    const __m256i last = _mm256_set1_epi16(static_cast<short>(lastIndex));
    const ByteTableRows low = byteTableRows(lowBytes), high = byteTableRows(highBytes);
    std::size_t k = 0;
    for (; k + 32 <= count; k += 32) {
        const __m256i index =
            _mm256_packus_epi16(byteCurveIndexSixteen(in + k, last), byteCurveIndexSixteen(in + k + 16, last));
        const __m256i lowResult = lookupThirtyTwoBytes(low, index), highResult = lookupThirtyTwoBytes(high, index);
        storeVector<Stream>(out + k, _mm256_unpacklo_epi8(lowResult, highResult));
        storeVector<Stream>(out + k + 16, _mm256_unpackhi_epi8(lowResult, highResult));
    }
    finishStores<Stream>();
    return k;
}

// double: x clamped into [0, 1] with NaN and negatives at 0, index
// trunc(lastIndex * x + 0.5); above 1 that is lastIndex itself. The gather
// moves the curve's bits untouched, and measured faster than four loads
// and stores (docs/performance.md, "How it gets there").
template <bool Stream>
__attribute__((target("avx2"))) inline std::size_t mapDoubleAvx2(const double* in, double* out, std::size_t count,
                                                                 const double* lut, std::uint64_t lastIndex)
{
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0), half = _mm256_set1_pd(0.5);
    const __m256d scale = _mm256_set1_pd(static_cast<double>(lastIndex));
    // The masked form with every lane on: the plain one starts from an
    // undefined register, which the compiler warns about.
    const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        fetchAhead<Stream>(in + k);
        const __m256d x = _mm256_loadu_pd(in + k);
        const __m256d clamped = _mm256_min_pd(_mm256_and_pd(x, _mm256_cmp_pd(x, zero, _CMP_GE_OQ)), one);
        const __m128i index = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(scale, clamped), half));
        const __m256d result = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), lut, index, all, 8);
        storeVector<Stream>(out + k, _mm256_castpd_si256(result));
    }
    finishStores<Stream>();
    return k;
}

// single: the product formed in float; x above 1 selects lastIndex
// outright, and the index is clamped for curves whose last index rounds
// upward as a float.
//
// trunc(double(product) + 0.5) needs no widening: for a product p in
// [0, 2^31) the fraction p - trunc(p) is exact in float, and the index is
// trunc(p) plus one where that fraction is at least 0.5.
__attribute__((target("avx2"), always_inline)) inline __m256i singleIndexAvx2(__m256 x, __m256 scale, __m256i last)
{
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f);
    const __m256 clamped = _mm256_min_ps(_mm256_and_ps(x, _mm256_cmp_ps(x, zero, _CMP_GE_OQ)), one);
    const __m256 product = _mm256_mul_ps(scale, clamped);
    const __m256 whole = _mm256_round_ps(product, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256 roundsUp = _mm256_cmp_ps(_mm256_sub_ps(product, whole), half, _CMP_GE_OQ);
    // The comparison mask is -1 where true: subtracting it adds one.
    __m256i index = _mm256_sub_epi32(_mm256_cvttps_epi32(whole), _mm256_castps_si256(roundsUp));
    index = _mm256_blendv_epi8(index, last, _mm256_castps_si256(_mm256_cmp_ps(x, one, _CMP_GT_OQ)));
    return _mm256_min_epi32(index, last);
}

// The curve is the double transform array itself, or that array already
// rounded to float; either way each result is the curve value as a float.
// A float curve is gathered, which measured faster than eight loads and
// stores; the double curve is read with plain loads.
template <bool Stream, typename Curve>
__attribute__((target("avx2"))) inline std::size_t mapSingleAvx2(const float* in, float* out, std::size_t count,
                                                                 const Curve* curve, std::uint64_t lastIndex)
{
    const __m256 scale = _mm256_set1_ps(static_cast<float>(lastIndex));
    const __m256i last = _mm256_set1_epi32(static_cast<int>(lastIndex));
    alignas(32) std::int32_t index[8];
    std::size_t k = 0;
    if constexpr (std::is_same<Curve, float>::value) {
        for (; k + 8 <= count; k += 8) {
            fetchAhead<Stream>(in + k);
            const __m256i i = singleIndexAvx2(_mm256_loadu_ps(in + k), scale, last);
            storeVector<Stream>(out + k, _mm256_castps_si256(_mm256_i32gather_ps(curve, i, 4)));
        }
        finishStores<Stream>();
        return k;
    }
    // Streamed results are collected first: a streaming store takes a
    // whole vector.
    alignas(32) float results[8];
    for (; k + 8 <= count; k += 8) {
        fetchAhead<Stream>(in + k);
        _mm256_store_si256(reinterpret_cast<__m256i*>(index), singleIndexAvx2(_mm256_loadu_ps(in + k), scale, last));
        float* const to = Stream ? results : out + k;
        for (int j = 0; j < 8; ++j)
            to[j] = static_cast<float>(curve[index[j]]);
        if constexpr (Stream)
            storeVector<true>(out + k, _mm256_load_si256(reinterpret_cast<const __m256i*>(results)));
    }
    finishStores<Stream>();
    return k;
}

}  // namespace tonelut_detail
