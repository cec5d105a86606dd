/*
 * Turns rendered float32 frames laid out (n, C, H, W) into bytes laid out (n, H, W, C).
 * value_to_byte defines the per-value mapping. bytes8 and bytes16 repeat it on eight and sixteen
 * AVX2 lanes, with the same steps in the same order, so both paths give identical bytes.
 * frame3_avx2 handles three-plane frames sixteen pixels at a time and passes the remaining pixels
 * to frame_scalar through its start index. frames_to_bytes chooses the path once per call, and
 * bind_frames validates the array and runs the conversion without the interpreter lock.
 */
#include "frames.hpp"

#include <immintrin.h>

#include "bind.hpp"
#include "cpu.hpp"
#include "interleave.hpp"

namespace py = pybind11;

namespace velmoria::s2u {

uint8_t value_to_byte(float x) {
    if (!(x == x)) return 0;  // NaN never reaches the integer cast
    // Worked values: -1 gives 0; 1 gives 255; 0 gives 127.5, which rounds to 128 (even); 0.5 gives
    // 191.25, which becomes 191.
    float v = x < -1.0f ? -1.0f : x;
    v = v > 1.0f ? 1.0f : v;
    v = v + 1.0f;
    v = v * 127.5f;
    // Adding and removing 2^23 rounds a value in [0, 2^23) to the nearest integer, halves
    // to even, in the default rounding mode.
    v = (v + 8388608.0f) - 8388608.0f;
    v = v < 0.0f ? 0.0f : v;
    v = v > 255.0f ? 255.0f : v;
    return static_cast<uint8_t>(static_cast<int32_t>(v));
}

namespace {

// The source is planar (channel c of pixel p at c*npix + p) and the destination is interleaved.
// from lets the vector path resume at its first unprocessed pixel.
void frame_scalar(const float* s, int64_t C, int64_t from, int64_t npix, uint8_t* d) {
    for (int64_t p = from; p < npix; ++p)
        for (int64_t c = 0; c < C; ++c) d[p * C + c] = value_to_byte(s[c * npix + p]);
}

// Eight values to eight int32 bytes, as value_to_byte: NaN lanes give 0.
__attribute__((target("avx2"))) inline __m256i bytes8(__m256 x) {
    // When x is NaN, max_ps returns its second operand (-1), so NaN lanes stay finite here and are
    // zeroed by the mask below.
    __m256 v = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-1.0f)), _mm256_set1_ps(1.0f));
    v = _mm256_mul_ps(_mm256_add_ps(v, _mm256_set1_ps(1.0f)), _mm256_set1_ps(127.5f));
    v = _mm256_sub_ps(_mm256_add_ps(v, _mm256_set1_ps(8388608.0f)), _mm256_set1_ps(8388608.0f));
    v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
    // An ordered self-compare is all ones for non-NaN lanes, so the AND turns NaN lanes into 0, as
    // in the scalar path.
    v = _mm256_and_ps(v, _mm256_cmp_ps(x, x, _CMP_ORD_Q));
    return _mm256_cvttps_epi32(v);
}

// Sixteen values of one plane to sixteen bytes in order.
__attribute__((target("avx2"))) inline __m128i bytes16(const float* s) {
    // packs_epi32 packs within each 128-bit half, giving the order 0-3, 8-11, 4-7, 12-15. Permute
    // 0xD8 (quadwords 0, 2, 1, 3) restores 0-15. Values are at most 255, so saturation never
    // changes them.
    const __m256i w = _mm256_packs_epi32(bytes8(_mm256_loadu_ps(s)), bytes8(_mm256_loadu_ps(s + 8)));
    const __m256i o = _mm256_permute4x64_epi64(w, 0xD8);
    return _mm_packus_epi16(_mm256_castsi256_si128(o), _mm256_extracti128_si256(o, 1));
}

__attribute__((target("avx2"))) void frame3_avx2(const float* s, int64_t npix, uint8_t* d) {
    const float* r = s;
    const float* g = s + npix;
    const float* b = s + 2 * npix;
    int64_t p = 0;
    for (; p + 16 <= npix; p += 16)
        simd::interleave16(bytes16(r + p), bytes16(g + p), bytes16(b + p), d + 3 * p);
    frame_scalar(s, 3, p, npix, d);
}

}  // namespace

void frames_to_bytes(const float* src, int64_t n, int64_t C, int64_t npix, uint8_t* dst) {
    // The vector path covers only three-channel frames and is chosen once for all n frames.
    const bool vec = C == 3 && have_avx2();
    for (int64_t f = 0; f < n; ++f) {
        const float* s = src + f * C * npix;
        uint8_t* d = dst + f * C * npix;
        if (vec)
            frame3_avx2(s, npix, d);
        else
            frame_scalar(s, C, 0, npix, d);
    }
}

void bind_frames(py::module_& m) {
    m.def(
        "frames_to_bytes",
        [](const py::array& o) {
            // Any extents are accepted, but the array must be C-contiguous float32 with four axes.
            auto a = f32_array(o, "o", {-1, -1, -1, -1});
            const int64_t n = a.shape(0), C = a.shape(1), H = a.shape(2), W = a.shape(3);
            py::array_t<uint8_t> out({n, H, W, C});
            {
                py::gil_scoped_release nogil;
                frames_to_bytes(a.data(), n, C, H * W, out.mutable_data());
            }
            return out;
        },
        py::arg("o"),
        "Bytes (n, H, W, C) of float32 frames (n, C, H, W) in [-1, 1]: clip, +1, *127.5, round half to even; "
        "NaN gives 0.");
}

}  // namespace velmoria::s2u
