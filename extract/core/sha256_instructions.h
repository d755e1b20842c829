// SHA-256's block compression on the processor's SHA instructions. Written once over the three
// of them (two rounds, and the two halves of the message schedule), so that the same code also
// runs on a model of them: the tests prove it that way on processors that have none.
//
// The instructions keep the state as two halves, ABEF and CDGH, and do two rounds each. The
// function is compiled for them and for SSSE3 and SSE4.1, which it also uses, and only for
// itself, so that the rest of the program runs on any processor; it may be called only where
// cpuid reports all three.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace extract {

inline constexpr std::uint32_t kSha256RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The processor's own instructions.
struct ShaInstructions {
    // Two rounds: `cdgh` and `abef` the state, the low two words of `wk` the two rounds' message
    // words plus round constants; gives the new ABEF (the old ABEF is then the new CDGH).
    [[gnu::always_inline, gnu::target("sha")]] static inline __m128i Rounds2(__m128i cdgh,
                                                                             __m128i abef,
                                                                             __m128i wk) {
        return _mm_sha256rnds2_epu32(cdgh, abef, wk);
    }
    // The schedule's first half: words i..i+3 plus sigma0 of words i+1..i+4.
    [[gnu::always_inline, gnu::target("sha")]] static inline __m128i Message1(__m128i words,
                                                                              __m128i next) {
        return _mm_sha256msg1_epu32(words, next);
    }
    // Its second half: the sums plus sigma1 of the two words before each (words i+14, i+15 in
    // `previous`, then the new ones).
    [[gnu::always_inline, gnu::target("sha")]] static inline __m128i Message2(__m128i sums,
                                                                              __m128i previous) {
        return _mm_sha256msg2_epu32(sums, previous);
    }
};

// Compresses `count` 64-byte blocks at `blocks` into `state` (A to H), with `Instructions`' three
// operations. force_align_arg_pointer: 32-bit Windows aligns the stack to 4 bytes only, and this
// is entered through a pointer from code compiled for any processor.
template <class Instructions>
__attribute__((target("sha,sse4.1,ssse3"), force_align_arg_pointer)) void CompressOnShaInstructions(
    std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    const __m128i dcba =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
    const __m128i efgh =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
    __m128i abef = _mm_alignr_epi8(dcba, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, dcba, 0xF0);
    for (; count != 0; --count, blocks += 64) {
        const __m128i abefBefore = abef;
        const __m128i cdghBefore = cdgh;
        // message[i % 4] holds the words 4i to 4i + 3 of the schedule.
        __m128i message[4];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            __m128i& words = message[i & 3];
            if (i < 4) {
                words = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byteSwap);
            } else {
                // Words 4i-16 .. 4i-13 are in `words` still; 4i-4 .. 4i-1 in `previous`.
                const __m128i& previous = message[(i + 3) & 3];
                const __m128i sevenBack = _mm_alignr_epi8(previous, message[(i + 2) & 3], 4);
                words = Instructions::Message2(
                    _mm_add_epi32(Instructions::Message1(words, message[(i + 1) & 3]), sevenBack),
                    previous);
            }
            __m128i sums = _mm_add_epi32(
                words,
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants + 4 * i)));
            cdgh = Instructions::Rounds2(cdgh, abef, sums);
            sums = _mm_shuffle_epi32(sums, 0x0E);
            abef = Instructions::Rounds2(abef, cdgh, sums);
        }
        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace extract
