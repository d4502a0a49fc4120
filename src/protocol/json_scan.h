#pragma once

// Byte scanning shared by the JSON text writer and parser (json_write.cpp, json_read.cpp).

#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64)
#define TESSALY_JSON_SSE2 1
#include <emmintrin.h>
#endif

namespace tessaly::protocol::detail {

inline bool isEscaped(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\';
}

// Strings are scanned sixteen bytes at a time. For each block: which bytes JSON holds only
// escaped ('"', '\\', controls) and which are non-ASCII (to be checked as UTF-8); bit i is byte i.
inline constexpr std::ptrdiff_t blockSize = 16;

struct BlockMasks {
    std::uint32_t escaped;
    std::uint32_t nonAscii;
};

inline BlockMasks classify(const char* p) {
#if defined(TESSALY_JSON_SSE2)
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(bytes, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
    return {
        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control))),
        static_cast<std::uint32_t>(_mm_movemask_epi8(bytes))};
#else
    BlockMasks masks{0, 0};
    for (int i = 0; i < blockSize; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        masks.escaped |= static_cast<std::uint32_t>(isEscaped(c)) << i;
        masks.nonAscii |= static_cast<std::uint32_t>(c >= 0x80) << i;
    }
    return masks;
#endif
}

inline std::uint32_t backslashes(const char* p) {
#if defined(TESSALY_JSON_SSE2)
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
#else
    std::uint32_t mask = 0;
    for (int i = 0; i < blockSize; ++i)
        mask |= static_cast<std::uint32_t>(p[i] == '\\') << i;
    return mask;
#endif
}

// std::popcount becomes a library call where the instruction is not assumed (baseline x86-64).
inline std::size_t bitCount(std::uint32_t x) {
    x = x - ((x >> 1) & 0x55555555u);
    x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0Fu;
    return (x * 0x01010101u) >> 24;
}

inline std::ptrdiff_t firstBit(std::uint32_t mask) {
    return std::countr_zero(mask);
}

// Length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong forms, no surrogates,
// nothing past U+10FFFF), or 0 when it is not one.
inline std::size_t utf8SequenceLength(const char* p, const char* end) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
    const auto inRange = [](unsigned char c, unsigned char lo, unsigned char hi) {
        return c >= lo && c <= hi;
    };
    const auto available = static_cast<std::size_t>(end - p);
    const unsigned char lead = byte(0);
    if (inRange(lead, 0xC2, 0xDF))
        return available >= 2 && inRange(byte(1), 0x80, 0xBF) ? 2 : 0;
    if (inRange(lead, 0xE0, 0xEF)) {
        if (available < 3)
            return 0;
        const unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = lead == 0xED ? 0x9F : 0xBF;
        return inRange(byte(1), lo, hi) && inRange(byte(2), 0x80, 0xBF) ? 3 : 0;
    }
    if (inRange(lead, 0xF0, 0xF4)) {
        if (available < 4)
            return 0;
        const unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;
        return inRange(byte(1), lo, hi) && inRange(byte(2), 0x80, 0xBF) && inRange(byte(3), 0x80, 0xBF) ? 4
                                                                                                        : 0;
    }
    return 0;
}

} // namespace tessaly::protocol::detail
