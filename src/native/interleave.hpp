// Packed RGB from three byte planes, sixteen pixels at a time: shared by the extension modules
// that write RGB frames.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace velmoria::simd {

// Byte masks that spread 16 bytes of one plane over three 16-byte vectors of R, G, B.
struct InterleaveMasks {
    alignas(16) int8_t m[3][3][16];  // [channel][output vector][byte]
    constexpr InterleaveMasks() : m{} {
        for (int c = 0; c < 3; ++c)
            for (int o = 0; o < 3; ++o)
                for (int i = 0; i < 16; ++i) {
                    const int p = 16 * o + i;
                    m[c][o][i] = (p % 3 == c) ? int8_t(p / 3) : int8_t(-128);
                }
    }
};
inline constexpr InterleaveMasks kInterleave{};

// The mask that places plane `c`'s bytes in output vector `k`.
__attribute__((target("ssse3"))) inline __m128i interleave_mask(int c, int k) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(kInterleave.m[c][k]));
}

// Writes the 48 bytes of 16 RGB pixels at `o` from 16 bytes of each plane.
__attribute__((target("ssse3"))) inline void interleave16(__m128i r, __m128i g, __m128i b, uint8_t* o) {
    for (int k = 0; k < 3; ++k) {
        __m128i v = _mm_or_si128(_mm_shuffle_epi8(r, interleave_mask(0, k)),
                                 _mm_shuffle_epi8(g, interleave_mask(1, k)));
        v = _mm_or_si128(v, _mm_shuffle_epi8(b, interleave_mask(2, k)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16 * k), v);
    }
}

}  // namespace velmoria::simd
