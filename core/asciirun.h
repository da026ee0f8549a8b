// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The stream converter's fast path, written once for each vector width. Everything here has
// internal linkage: each translation unit that includes it is compiled for its own instruction
// set, and none may lend its copy to another.

#include "cipher.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace parvelin {
namespace {

#if defined(__AVX2__)
struct Vectors {
    using V = __m256i;
    static constexpr std::size_t kWidth = 32;
    static V load(const char* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
    static void store(char* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
    static V splat(char b) { return _mm256_set1_epi8(b); }
    static V equal(V a, V b) { return _mm256_cmpeq_epi8(a, b); }
    static V add(V a, V b) { return _mm256_add_epi8(a, b); }
    static V sub(V a, V b) { return _mm256_sub_epi8(a, b); }
    static V both(V a, V b) { return _mm256_and_si256(a, b); }
    static V either(V a, V b) { return _mm256_or_si256(a, b); }
    static std::uint64_t bits(V v) { return static_cast<std::uint32_t>(_mm256_movemask_epi8(v)); }
};
#elif defined(__SSE2__)
struct Vectors {
    using V = __m128i;
    static constexpr std::size_t kWidth = 16;
    static V load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
    static void store(char* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }
    static V splat(char b) { return _mm_set1_epi8(b); }
    static V equal(V a, V b) { return _mm_cmpeq_epi8(a, b); }
    static V add(V a, V b) { return _mm_add_epi8(a, b); }
    static V sub(V a, V b) { return _mm_sub_epi8(a, b); }
    static V both(V a, V b) { return _mm_and_si128(a, b); }
    static V either(V a, V b) { return _mm_or_si128(a, b); }
    static std::uint64_t bits(V v) { return static_cast<std::uint32_t>(_mm_movemask_epi8(v)); }
};
#endif

#if defined(__AVX2__) || defined(__SSE2__)

// ASCII converts to ASCII but for the one byte that leaves it (127 when encrypting, 0 when
// decrypting): alone, that is a malformed sequence, and so the pane's "?". Line breaks stay.
template <Cipher kCipher> inline Vectors::V convertAscii(Vectors::V x, Vectors::V breaks) {
    using P = Vectors;
    if constexpr (kCipher == Cipher::Encrypt) {
        // 126 + 1 - 95 = 32, 127 + 1 - 65 = '?', a break + 1 - 1 = itself.
        Vectors::V y = P::sub(x, P::splat(-1));
        y = P::sub(y, P::both(P::equal(x, P::splat(126)), P::splat(95)));
        y = P::sub(y, P::both(P::equal(x, P::splat(127)), P::splat(65)));
        return P::add(y, breaks);
    } else {
        // 32 - 1 + 95 = 126, 0 - 1 + 64 = '?', a break - 1 + 1 = itself.
        Vectors::V y = P::add(x, P::splat(-1));
        y = P::add(y, P::both(P::equal(x, P::splat(32)), P::splat(95)));
        y = P::add(y, P::both(P::equal(x, P::splat(0)), P::splat(64)));
        return P::sub(y, breaks);
    }
}

template <Cipher kCipher> inline Vectors::V convertAscii(Vectors::V x) {
    using P = Vectors;
    return convertAscii<kCipher>(
        x, P::either(P::equal(x, P::splat('\r')), P::equal(x, P::splat('\n'))));
}

// Converts from the start of in while it is plain ASCII, a vector at a time, each vector
// starting after the line break that ended the one before: a lone CR or LF becomes CR LF, a CR
// LF stays. Stops before the first vector that is not plain ASCII, and before a part shorter
// than two vectors. Returns the bytes taken; out moves past the bytes written, and up to two
// vectors past that may be overwritten.
template <Cipher kCipher>
std::size_t convertAsciiRunWith(const char* const in, const std::size_t size, char*& out) {
    using P = Vectors;
    constexpr std::size_t kWidth = P::kWidth;
    constexpr std::size_t kStep = 2 * kWidth;
    constexpr std::size_t kLastBit = kStep - 1;
    char* to = out;
    std::size_t pos = 0;
    std::uint64_t crBefore = 0;
    // A step may read the vector after it.
    while (pos + kStep + kWidth <= size) {
        const P::V x0 = P::load(in + pos);
        const P::V x1 = P::load(in + pos + kWidth);
        if (P::bits(P::either(x0, x1)) != 0) {
            break;
        }
        const P::V crs0 = P::equal(x0, P::splat('\r'));
        const P::V crs1 = P::equal(x1, P::splat('\r'));
        const P::V lfs0 = P::equal(x0, P::splat('\n'));
        const P::V lfs1 = P::equal(x1, P::splat('\n'));
        P::store(to, convertAscii<kCipher>(x0, P::either(crs0, lfs0)));
        P::store(to + kWidth, convertAscii<kCipher>(x1, P::either(crs1, lfs1)));
        const std::uint64_t cr = P::bits(crs0) | P::bits(crs1) << kWidth;
        const std::uint64_t lf = P::bits(lfs0) | P::bits(lfs1) << kWidth;
        if ((cr | lf) != 0) {
            // A CR goes in before a lone LF, an LF after a lone CR; the rest of the step is
            // written again one further along.
            const std::uint64_t loneLf = lf & ~((cr << 1) | crBefore);
            const std::uint64_t loneCr = cr & ~(lf >> 1) & ~(std::uint64_t{1} << kLastBit);
            const bool lastLoneCr = (cr >> kLastBit) != 0 && in[pos + kStep] != '\n';
            for (std::uint64_t left = loneLf | loneCr << 1; left != 0; left &= left - 1) {
                const auto at = static_cast<std::size_t>(__builtin_ctzll(left));
                to[at] = ((loneLf >> at) & 1) != 0 ? '\r' : '\n';
                ++to;
                for (std::size_t from = at; from < kStep; from += kWidth) {
                    P::store(to + from, convertAscii<kCipher>(P::load(in + pos + from)));
                }
            }
            if (lastLoneCr) {
                to[kStep] = '\n';
                ++to;
            }
            crBefore = cr >> kLastBit;
        } else {
            crBefore = 0;
        }
        pos += kStep;
        to += kStep;
    }
    if (crBefore != 0 && in[pos] == '\n') {
        // The LF of a CR LF that the last step began goes with it.
        *to++ = '\n';
        ++pos;
    }
    out = to;
    return pos;
}

#endif

} // namespace
} // namespace parvelin
