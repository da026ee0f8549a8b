// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The stream converter's fast path, written once for each vector width. Everything here but the
// AVX2 unit's entry point has internal linkage: each translation unit that includes it is
// compiled for its own instruction set, and none may lend its copy to another.

#include "cipher.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace parvelin {

// One run of plain ASCII: in[pos, size) still to convert, to where its conversion goes.
struct AsciiLane {
    const char* in = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
    char* to = nullptr;
};

// The lanes converted together: each step waits for where the one before it found a line break,
// and the processor takes the other lanes' steps meanwhile. Lanes of no bytes take no part.
constexpr std::size_t kAsciiLanes = 4;
using AsciiLanes = std::array<AsciiLane, kAsciiLanes>;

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
#if defined(__AVX2__)
        // What 126 and 127 lose, from a table that 125 and below find 0 in: fewer steps than a
        // comparison for each.
        const Vectors::V lost = _mm256_setr_epi8(0, 95, 65, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 95, 65, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        y = P::sub(y, _mm256_shuffle_epi8(lost, _mm256_subs_epu8(x, P::splat(125))));
#else
        y = P::sub(y, P::both(P::equal(x, P::splat(126)), P::splat(95)));
        y = P::sub(y, P::both(P::equal(x, P::splat(127)), P::splat(65)));
#endif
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

// One step of a lane: two vectors, or up to and with the first line break in them, of which a
// lone CR or LF becomes CR LF and a CR LF stays. False, and nothing taken, where the vectors
// are not plain ASCII or reach past the end. Up to two vectors past lane.to may be overwritten.
template <Cipher kCipher> inline bool asciiStepWithCr(AsciiLane& lane) {
    using P = Vectors;
    constexpr std::size_t kWidth = P::kWidth;
    constexpr std::size_t kStep = 2 * kWidth;
    if (lane.pos + kStep > lane.size) {
        return false;
    }
    const char* const in = lane.in + lane.pos;
    const P::V x0 = P::load(in);
    const P::V x1 = P::load(in + kWidth);
    if (P::bits(P::either(x0, x1)) != 0) {
        return false;
    }
    const P::V crs0 = P::equal(x0, P::splat('\r'));
    const P::V crs1 = P::equal(x1, P::splat('\r'));
    const P::V lfs0 = P::equal(x0, P::splat('\n'));
    const P::V lfs1 = P::equal(x1, P::splat('\n'));
    P::store(lane.to, convertAscii<kCipher>(x0, P::either(crs0, lfs0)));
    P::store(lane.to + kWidth, convertAscii<kCipher>(x1, P::either(crs1, lfs1)));
    // From the masks, not from the bytes: a load here would lengthen the chain that the lane's
    // next step waits on.
    const std::uint64_t cr = P::bits(crs0) | P::bits(crs1) << kWidth;
    const std::uint64_t lf = P::bits(lfs0) | P::bits(lfs1) << kWidth;
    if ((cr | lf) == 0) {
        lane.pos += kStep;
        lane.to += kStep;
        return true;
    }
    const auto at = static_cast<unsigned>(__builtin_ctzll(cr | lf));
    std::size_t taken = at + 1;
    if (((cr >> at) & 1) != 0) {
        if (at + 1 == kStep) {
            if (lane.pos + kStep == lane.size) {
                return false; // whether an LF follows is for the next piece to say
            }
            taken += in[kStep] == '\n' ? 1 : 0;
        } else {
            taken += (lf >> (at + 1)) & 1;
        }
    }
    std::memcpy(lane.to + at, "\r\n", 2);
    lane.pos += taken;
    lane.to += at + 2;
    return true;
}

// The same step, quicker where the two vectors hold no CR, as most text does: one test then
// finds both that and whether they are ASCII, and every break is an LF that becomes CR LF.
template <Cipher kCipher> inline bool asciiStep(AsciiLane& lane) {
    using P = Vectors;
    constexpr std::size_t kWidth = P::kWidth;
    constexpr std::size_t kStep = 2 * kWidth;
    if (lane.pos + kStep > lane.size) {
        return false;
    }
    const char* const in = lane.in + lane.pos;
    const P::V x0 = P::load(in);
    const P::V x1 = P::load(in + kWidth);
    const P::V lfs0 = P::equal(x0, P::splat('\n'));
    const P::V lfs1 = P::equal(x1, P::splat('\n'));
    // A CR compares as 0xFF, which has the high bit that a byte outside ASCII has.
    const P::V crs = P::either(P::equal(x0, P::splat('\r')), P::equal(x1, P::splat('\r')));
    if (P::bits(P::either(P::either(x0, x1), crs)) != 0) {
        return asciiStepWithCr<kCipher>(lane);
    }
    P::store(lane.to, convertAscii<kCipher>(x0, lfs0));
    P::store(lane.to + kWidth, convertAscii<kCipher>(x1, lfs1));
    const std::uint64_t lf = P::bits(lfs0) | P::bits(lfs1) << kWidth;
    if (lf == 0) {
        lane.pos += kStep;
        lane.to += kStep;
        return true;
    }
    const auto at = static_cast<unsigned>(__builtin_ctzll(lf));
    std::memcpy(lane.to + at, "\r\n", 2);
    lane.pos += at + 1;
    lane.to += at + 2;
    return true;
}

// Converts each lane as far as it is plain ASCII, the lanes in turns.
template <Cipher kCipher> void convertAsciiRunsWith(AsciiLanes& lanes);

// The same with the cipher chosen at run time.
inline void convertAsciiRunsFor(Cipher cipher, AsciiLanes& lanes) {
    if (cipher == Cipher::Encrypt) {
        convertAsciiRunsWith<Cipher::Encrypt>(lanes);
    } else {
        convertAsciiRunsWith<Cipher::Decrypt>(lanes);
    }
}

template <Cipher kCipher> void convertAsciiRunsWith(AsciiLanes& lanes) {
    static_assert(kAsciiLanes == 4);
    // Copies that no store through lane.to can reach, so that they stay in registers: each step
    // waits on the one before, and a round trip through memory would lengthen that wait.
    AsciiLane a = lanes[0];
    AsciiLane b = lanes[1];
    AsciiLane c = lanes[2];
    AsciiLane d = lanes[3];
    bool aGoes = true;
    bool bGoes = true;
    bool cGoes = true;
    bool dGoes = true;
    while (aGoes && bGoes && cGoes && dGoes) {
        aGoes = asciiStep<kCipher>(a);
        bGoes = asciiStep<kCipher>(b);
        cGoes = asciiStep<kCipher>(c);
        dGoes = asciiStep<kCipher>(d);
    }
    while (aGoes || bGoes || cGoes || dGoes) {
        aGoes = aGoes && asciiStep<kCipher>(a);
        bGoes = bGoes && asciiStep<kCipher>(b);
        cGoes = cGoes && asciiStep<kCipher>(c);
        dGoes = dGoes && asciiStep<kCipher>(d);
    }
    lanes = {a, b, c, d};
}

#endif

} // namespace

#if defined(PARVELIN_AVX2)
// The fast path built for AVX2, in a unit of its own; called only where the processor has it.
void convertAsciiRunsAvx2(Cipher cipher, AsciiLanes& lanes);
#endif

} // namespace parvelin
