/*
 * Turns a normalised sampling grid into pixel-centre coordinates on the 512-pixel canvas, and
 * builds the corrected three-channel image from three blocks of bilinearly sampled four-channel
 * pixels. Each of the two steps has a scalar loop and an AVX2 loop. The public entry points pick
 * the AVX2 loop when `have_avx2()` reports support. Each AVX2 loop handles eight pixels at a time,
 * then hands the leftover pixels to the scalar loop through its `from` start. The pybind11
 * bindings check array shapes, release the GIL, and then run these steps on the raw float32
 * buffers.
 */
#include "warp.hpp"

#include <immintrin.h>

#include <cmath>

#include "bind.hpp"
#include "cpu.hpp"

namespace py = pybind11;

namespace velmoria::s2u {

namespace {

// Half the bilinear excess factor at the fraction of c: f * (1 - f) * 0.5, f = c - floor(c).
inline float excess(float c) {
    // `floor` keeps f in [0, 1) for negative c as well, so c = 2.25 and c = -0.25 both give f =
    // 0.25 and 0.75, and both return 0.09375.
    const float f = c - std::floor(c);
    return f * (1.0f - f) * 0.5f;
}

// Takes the twelve channels of one pixel across blocks a, b and c: a[0..2] image, a[3] b[0] b[1]
// d2x, b[2] b[3] c[0] d2y, c[1..3] d2xy.
inline void correct_one(const float* a, const float* b, const float* c, float x, float y, float* o0, float* o1,
                        float* o2) {
    const float ax = excess(x);
    const float ay = excess(y);
    const float axy = ax * ay;
    // The x term, then the y term, then the xy term are applied in the same order as the vector
    // loop, so both paths round alike.
    float v0 = a[0] - ax * a[3];
    float v1 = a[1] - ax * b[0];
    float v2 = a[2] - ax * b[1];
    v0 = v0 - ay * b[2];
    v1 = v1 - ay * b[3];
    v2 = v2 - ay * c[0];
    *o0 = v0 + axy * c[1];
    *o1 = v1 + axy * c[2];
    *o2 = v2 + axy * c[3];
}

// The AVX2 loop calls this with `from` at its last unfinished pixel, to finish the remainder.
void correct_scalar(const float* s0, const float* s1, const float* s2, const float* xs, const float* ys,
                    int64_t from, int64_t npix, float* out, int64_t plane) {
    for (int64_t p = from; p < npix; ++p)
        correct_one(s0 + 4 * p, s1 + 4 * p, s2 + 4 * p, xs[p], ys[p], out + p, out + plane + p, out + 2 * plane + p);
}

// Channels 0..3 of eight consecutive four-channel pixels, one vector per channel.
__attribute__((target("avx2"))) inline void load_channels(const float* s, __m256& c0, __m256& c1, __m256& c2,
                                                          __m256& c3) {
    // Putting pixels 4 to 7 in the upper 128-bit lane lets the per-lane unpacks and shuffles below
    // leave each output vector in pixel order 0 to 7.
    const __m256 r0 = _mm256_loadu2_m128(s + 16, s);       // pixels 0 | 4
    const __m256 r1 = _mm256_loadu2_m128(s + 20, s + 4);   // pixels 1 | 5
    const __m256 r2 = _mm256_loadu2_m128(s + 24, s + 8);   // pixels 2 | 6
    const __m256 r3 = _mm256_loadu2_m128(s + 28, s + 12);  // pixels 3 | 7
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
    const __m256 t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3);
    const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
    // In the lower lane, t0 is p0c0 p1c0 p0c1 p1c1 and t2 is p2c0 p3c0 p2c1 p3c1, so 0x44 gives
    // p0c0 p1c0 p2c0 p3c0 and 0xEE gives channel 1.
    c0 = _mm256_shuffle_ps(t0, t2, 0x44);
    c1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    c2 = _mm256_shuffle_ps(t1, t3, 0x44);
    c3 = _mm256_shuffle_ps(t1, t3, 0xEE);
}

__attribute__((target("avx2"))) inline __m256 excess8(__m256 c) {
    const __m256 f = _mm256_sub_ps(c, _mm256_floor_ps(c));
    return _mm256_mul_ps(_mm256_mul_ps(f, _mm256_sub_ps(_mm256_set1_ps(1.0f), f)), _mm256_set1_ps(0.5f));
}

__attribute__((target("avx2"))) void correct_avx2(const float* s0, const float* s1, const float* s2,
                                                  const float* xs, const float* ys, int64_t npix, float* out,
                                                  int64_t plane) {
    float* o0 = out;
    float* o1 = out + plane;
    float* o2 = out + 2 * plane;
    int64_t p = 0;
    for (; p + 8 <= npix; p += 8) {
        __m256 p0, p1, p2, dx0, dx1, dx2, dy0, dy1, dy2, dxy0, dxy1, dxy2;
        // The twelve channels come four per block in the same order as in correct_one.
        load_channels(s0 + 4 * p, p0, p1, p2, dx0);
        load_channels(s1 + 4 * p, dx1, dx2, dy0, dy1);
        load_channels(s2 + 4 * p, dy2, dxy0, dxy1, dxy2);
        const __m256 ax = excess8(_mm256_loadu_ps(xs + p));
        const __m256 ay = excess8(_mm256_loadu_ps(ys + p));
        const __m256 axy = _mm256_mul_ps(ax, ay);
        __m256 v0 = _mm256_sub_ps(p0, _mm256_mul_ps(ax, dx0));
        __m256 v1 = _mm256_sub_ps(p1, _mm256_mul_ps(ax, dx1));
        __m256 v2 = _mm256_sub_ps(p2, _mm256_mul_ps(ax, dx2));
        v0 = _mm256_sub_ps(v0, _mm256_mul_ps(ay, dy0));
        v1 = _mm256_sub_ps(v1, _mm256_mul_ps(ay, dy1));
        v2 = _mm256_sub_ps(v2, _mm256_mul_ps(ay, dy2));
        _mm256_storeu_ps(o0 + p, _mm256_add_ps(v0, _mm256_mul_ps(axy, dxy0)));
        _mm256_storeu_ps(o1 + p, _mm256_add_ps(v1, _mm256_mul_ps(axy, dxy1)));
        _mm256_storeu_ps(o2 + p, _mm256_add_ps(v2, _mm256_mul_ps(axy, dxy2)));
    }
    // For example, with npix = 21 the vector loop covers pixels 0 to 15 and the scalar loop covers
    // 16 to 20.
    correct_scalar(s0, s1, s2, xs, ys, p, npix, out, plane);
}

void pixels_scalar(const float* grid, int64_t from, int64_t npix, float* xs, float* ys) {
    for (int64_t p = from; p < npix; ++p) {
        // For example, g = -1 gives -0.5, g = 0 gives 255.5 and g = 1 gives 511.5.
        xs[p] = ((grid[2 * p] + 1.0f) * 512.0f - 1.0f) * 0.5f;
        ys[p] = ((grid[2 * p + 1] + 1.0f) * 512.0f - 1.0f) * 0.5f;
    }
}

__attribute__((target("avx2"))) inline __m256 to_pixel8(__m256 g) {
    const __m256 t = _mm256_mul_ps(_mm256_add_ps(g, _mm256_set1_ps(1.0f)), _mm256_set1_ps(512.0f));
    return _mm256_mul_ps(_mm256_sub_ps(t, _mm256_set1_ps(1.0f)), _mm256_set1_ps(0.5f));
}

__attribute__((target("avx2"))) void pixels_avx2(const float* grid, int64_t npix, float* xs, float* ys) {
    int64_t p = 0;
    for (; p + 8 <= npix; p += 8) {
        const __m256 a = _mm256_loadu_ps(grid + 2 * p);      // u0 v0 u1 v1 | u2 v2 u3 v3
        const __m256 b = _mm256_loadu_ps(grid + 2 * p + 8);  // u4 v4 u5 v5 | u6 v6 u7 v7
        // u0 u1 u4 u5 | u2 u3 u6 u7, then 64-bit chunks back in order.
        const __m256 u = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), 0xD8));
        // 0xDD takes the odd elements, which are the v values, and they get the same 64-bit
        // reordering as u.
        const __m256 v = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xDD)), 0xD8));
        _mm256_storeu_ps(xs + p, to_pixel8(u));
        _mm256_storeu_ps(ys + p, to_pixel8(v));
    }
    pixels_scalar(grid, p, npix, xs, ys);
}

}  // namespace

// Both paths use the same operations in the same order, so the choice of path does not change the
// results.
void grid_to_pixels(const float* grid, int64_t npix, float* xs, float* ys) {
    if (have_avx2())
        pixels_avx2(grid, npix, xs, ys);
    else
        pixels_scalar(grid, 0, npix, xs, ys);
}

void warp_correct(const float* s0, const float* s1, const float* s2, const float* xs, const float* ys,
                  int64_t npix, float* out, int64_t plane) {
    if (have_avx2())
        correct_avx2(s0, s1, s2, xs, ys, npix, out, plane);
    else
        correct_scalar(s0, s1, s2, xs, ys, 0, npix, out, plane);
}

void bind_warp(py::module_& m) {
    m.def(
        "grid_to_pixels",
        [](const py::array& grid, const py::array& xs, const py::array& ys) {
            // The grid may have any H and W, but its last axis must be 2; xs and ys must then be
            // exactly (H, W).
            auto g = f32_array(grid, "grid", {-1, -1, 2});
            const int64_t H = g.shape(0), W = g.shape(1);
            auto x = f32_array(xs, "xs", {H, W}, true);
            auto y = f32_array(ys, "ys", {H, W}, true);
            // Only raw pointers taken from the checked arrays are used after this point, so the
            // GIL can be dropped while the loops run.
            py::gil_scoped_release nogil;
            grid_to_pixels(g.data(), H * W, x.mutable_data(), y.mutable_data());
        },
        py::arg("grid"), py::arg("xs"), py::arg("ys"),
        "Writes the pixel-centre coordinates of a (H, W, 2) float32 grid into xs and ys (H, W).");
    m.def(
        "warp_correct",
        [](const py::array& s0, const py::array& s1, const py::array& s2, const py::array& xs,
           const py::array& ys, const py::array& out, int64_t row0) {
            auto x = f32_array(xs, "xs", {-1, -1});
            const int64_t B = x.shape(0), W = x.shape(1);
            auto y = f32_array(ys, "ys", {B, W});
            auto a = f32_array(s0, "s0", {B, W, 4});
            auto b = f32_array(s1, "s1", {B, W, 4});
            auto c = f32_array(s2, "s2", {B, W, 4});
            auto o = f32_array(out, "out", {3, -1, W}, true);
            const int64_t H = o.shape(1);
            // For example, with H = 512 and B = 64, row0 = 448 fits but row0 = 449 is rejected,
            // because 449 + 64 > 512.
            if (row0 < 0 || row0 + B > H) throw py::value_error("rows outside out");
            py::gil_scoped_release nogil;
            // The offset row0 * W points at block row 0 inside channel 0, and plane = H * W steps
            // from there to the same row in channels 1 and 2.
            warp_correct(a.data(), b.data(), c.data(), x.data(), y.data(), B * W, o.mutable_data() + row0 * W, H * W);
        },
        py::arg("s0"), py::arg("s1"), py::arg("s2"), py::arg("xs"), py::arg("ys"), py::arg("out"),
        py::arg("row0") = 0,
        "Writes the curvature-corrected image of three sampled (B, W, 4) blocks into rows row0.. of out (3, H, W).");
}

}  // namespace velmoria::s2u
