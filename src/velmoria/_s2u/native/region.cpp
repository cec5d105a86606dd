/*
 * Maps sampling coordinates from an H x W x 2 grid of (u, v) pairs into the pixel coordinates of
 * region images, finds which grid elements fall within reach of each region, and blends region
 * pixels back into a frame. region_coord is the scalar formula, and coord8 repeats it operation
 * for operation so both paths give the same bits. region_reach makes one pass over the grid for up
 * to kMaxRegions regions, OR-ing per-column masks and per-row flags into bounding rectangles.
 * region_maps and region_blend then work only inside such a rectangle, which the bindings check
 * against the array extents. Each kernel asks have_avx2 per call, and every vector loop passes its
 * leftover elements to the scalar routine through a start index.
 */
#include "region.hpp"

#include <immintrin.h>

#include <string>
#include <tuple>
#include <vector>

#include <pybind11/stl.h>

#include "bind.hpp"
#include "cpu.hpp"

namespace py = pybind11;

namespace velmoria::s2u {

// Each step is a separate float operation, and subtracting then adding 1 can round, so the order
// must match coord8 exactly. With scale 1, shift 0 and size 4: g = -1 gives -2.5, and g = 1 gives
// (1 - 1 + 1) * 4 * 0.5 - 0.5 = 1.5.
float region_coord(float g, const RegionAxis& a) {
    float t = g * a.scale;
    t = t + a.shift;
    t = t - 1.0f;
    t = t + 1.0f;
    t = t * a.size;
    t = t * 0.5f;
    return t - 0.5f;
}

namespace {

// Row of the grid, elements from..W-1, for each of K regions k: any[k] |= some element in
// reach; cols[k * W + j] |= all ones when element j is.
void reach_row_scalar(const float* row, int64_t from, int64_t W, const Region* regs, int K, int32_t* cols,
                      int* any) {
    for (int k = 0; k < K; ++k) {
        const RegionAxis& ax = regs[k].x;
        const RegionAxis& ay = regs[k].y;
        // cols holds K rows of W column flags, one row per region.
        int32_t* ck = cols + k * W;
        for (int64_t j = from; j < W; ++j) {
            const float ix = region_coord(row[2 * j], ax);
            const float iy = region_coord(row[2 * j + 1], ay);
            // An element counts only when both coordinates lie strictly inside (-1, size). For
            // size 4, -0.99 and 3.99 are in, but -1 and 4 are out. A NaN coordinate fails every
            // comparison.
            const bool in = (ix > -1.0f) && (ix < ax.size) && (iy > -1.0f) && (iy < ay.size);
            // Negating true gives all ones, the same pattern the vector compare stores, so both
            // paths leave identical cols.
            ck[j] |= -static_cast<int32_t>(in);
            any[k] |= static_cast<int>(in);
        }
    }
}

void maps_row_scalar(const float* g, int64_t from, int64_t n, const RegionAxis& ax, const RegionAxis& ay, float* x,
                     float* y) {
    for (int64_t j = from; j < n; ++j) {
        x[j] = region_coord(g[2 * j], ax);
        y[j] = region_coord(g[2 * j + 1], ay);
    }
}

struct Axis8 {
    __m256 scale, shift, size;
};

__attribute__((target("avx2"))) inline Axis8 axis8(const RegionAxis& a) {
    return Axis8{_mm256_set1_ps(a.scale), _mm256_set1_ps(a.shift), _mm256_set1_ps(a.size)};
}

__attribute__((target("avx2"))) inline __m256 coord8(__m256 g, const Axis8& a) {
    __m256 t = _mm256_mul_ps(g, a.scale);
    t = _mm256_add_ps(t, a.shift);
    t = _mm256_sub_ps(t, _mm256_set1_ps(1.0f));
    t = _mm256_add_ps(t, _mm256_set1_ps(1.0f));
    t = _mm256_mul_ps(t, a.size);
    t = _mm256_mul_ps(t, _mm256_set1_ps(0.5f));
    return _mm256_sub_ps(t, _mm256_set1_ps(0.5f));
}

// The u and the v of eight consecutive (u, v) pairs, in order.
__attribute__((target("avx2"))) inline void split8(const float* g, __m256& u, __m256& v) {
    const __m256 a = _mm256_loadu_ps(g);
    const __m256 b = _mm256_loadu_ps(g + 8);
    // With a = u0 v0 u1 v1 | u2 v2 u3 v3 and b holding pairs 4-7, shuffle 0x88 yields u0 u1 u4 u5
    // | u2 u3 u6 u7. Permute 0xD8 then gives u0..u7. Mask 0xDD does the same for v.
    u = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), 0xD8));
    v = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xDD)), 0xD8));
}

__attribute__((target("avx2"))) void reach_row_avx2(const float* row, int64_t W, const Region* regs, int K,
                                                    int32_t* cols, int* any) {
    // Broadcast constants are built once per row. The arrays are sized kMaxRegions, and the
    // binding keeps K within that.
    Axis8 x8[kMaxRegions], y8[kMaxRegions];
    for (int k = 0; k < K; ++k) {
        x8[k] = axis8(regs[k].x);
        y8[k] = axis8(regs[k].y);
    }
    const __m256 m1 = _mm256_set1_ps(-1.0f);
    int64_t j = 0;
    for (; j + 8 <= W; j += 8) {
        __m256 u, v;
        split8(row + 2 * j, u, v);
        for (int k = 0; k < K; ++k) {
            const __m256 ix = coord8(u, x8[k]);
            const __m256 iy = coord8(v, y8[k]);
            // Ordered compares are false for NaN, matching the scalar test lane for lane.
            const __m256 in = _mm256_and_ps(
                _mm256_and_ps(_mm256_cmp_ps(ix, m1, _CMP_GT_OQ), _mm256_cmp_ps(ix, x8[k].size, _CMP_LT_OQ)),
                _mm256_and_ps(_mm256_cmp_ps(iy, m1, _CMP_GT_OQ), _mm256_cmp_ps(iy, y8[k].size, _CMP_LT_OQ)));
            any[k] |= _mm256_movemask_ps(in);
            __m256i* cj = reinterpret_cast<__m256i*>(cols + k * W + j);
            // Unaligned load, OR and store, so cols needs no special alignment.
            _mm256_storeu_si256(cj, _mm256_or_si256(_mm256_loadu_si256(cj), _mm256_castps_si256(in)));
        }
    }
    reach_row_scalar(row, j, W, regs, K, cols, any);
}

__attribute__((target("avx2"))) void maps_row_avx2(const float* g, int64_t n, const RegionAxis& ax,
                                                   const RegionAxis& ay, float* x, float* y) {
    const Axis8 x8 = axis8(ax), y8 = axis8(ay);
    int64_t j = 0;
    for (; j + 8 <= n; j += 8) {
        __m256 u, v;
        split8(g + 2 * j, u, v);
        _mm256_storeu_ps(x + j, coord8(u, x8));
        _mm256_storeu_ps(y + j, coord8(v, y8));
    }
    maps_row_scalar(g, j, n, ax, ay, x, y);
}

// One row of one channel: ob = m * wv + (1 - m) * ob, wv read at stride C.
inline void blend_row(float* ob, int64_t sx, const float* mr, const float* wr, int64_t n, int64_t C, int64_t c) {
    for (int64_t j = 0; j < n; ++j) {
        const float w = mr[j];
        // Separate multiplies and one add, in the same order as blend_row3_avx2, so both paths
        // round the same way. sx lets the frame be strided along columns.
        const float a = w * wr[j * C + c];
        const float k = 1.0f - w;
        const float b = k * ob[j * sx];
        ob[j * sx] = a + b;
    }
}

// Three channels of one row of a frame whose columns are contiguous.
__attribute__((target("avx2"))) void blend_row3_avx2(float* o0, float* o1, float* o2, const float* mr,
                                                     const float* wr, int64_t n) {
    const __m256 one = _mm256_set1_ps(1.0f);
    // Indices of channel c of eight consecutive pixels of three channels.
    const __m256i i0 = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
    int64_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m256 w = _mm256_loadu_ps(mr + j);
        const __m256 k = _mm256_sub_ps(one, w);
        const float* base = wr + 3 * j;
        float* os[3] = {o0 + j, o1 + j, o2 + j};
        for (int c = 0; c < 3; ++c) {
            const __m256 wv = _mm256_i32gather_ps(base + c, i0, 4);
            const __m256 a = _mm256_mul_ps(w, wv);
            const __m256 b = _mm256_mul_ps(k, _mm256_loadu_ps(os[c]));
            _mm256_storeu_ps(os[c], _mm256_add_ps(a, b));
        }
    }
    for (; j < n; ++j) {
        const float w = mr[j];
        const float k = 1.0f - w;
        float* os[3] = {o0, o1, o2};
        for (int c = 0; c < 3; ++c) {
            const float a = w * wr[3 * j + c];
            const float b = k * os[c][j];
            os[c][j] = a + b;
        }
    }
}

}  // namespace

void region_reach(const float* grid, int64_t H, int64_t W, const Region* regs, int K, Rect* rects, bool* found) {
    // One zeroed int32 flag per region and grid column.
    std::vector<int32_t> cols(size_t(K * W), 0);
    const bool vec = have_avx2();
    int64_t ra[kMaxRegions], rb[kMaxRegions];
    // -1 marks a region that has matched no row yet.
    for (int k = 0; k < K; ++k) ra[k] = rb[k] = -1;
    for (int64_t i = 0; i < H; ++i) {
        int any[kMaxRegions] = {};
        const float* row = grid + 2 * i * W;
        if (vec)
            reach_row_avx2(row, W, regs, K, cols.data(), any);
        else
            reach_row_scalar(row, 0, W, regs, K, cols.data(), any);
        for (int k = 0; k < K; ++k)
            if (any[k]) {
                // ra is the first row with a hit and rb is one past the last; later rows only move
                // rb.
                if (ra[k] < 0) ra[k] = i;
                rb[k] = i + 1;
            }
    }
    for (int k = 0; k < K; ++k) {
        found[k] = ra[k] >= 0;
        if (!found[k]) continue;
        const int32_t* ck = cols.data() + k * W;
        // found guarantees at least one nonzero column, so both scans stop inside the row. If only
        // columns 3 and 5 matched, ca = 3 and cb = 6.
        int64_t ca = 0, cb = W;
        while (!ck[ca]) ++ca;
        while (!ck[cb - 1]) --cb;
        rects[k] = Rect{ra[k], rb[k], ca, cb};
    }
}

void region_maps(const float* grid, int64_t W, const RegionAxis& ax, const RegionAxis& ay, const Rect& r, float* X,
                 float* Y) {
    const int64_t cw = r.cb - r.ca;
    const bool vec = have_avx2();
    for (int64_t i = r.ra; i < r.rb; ++i) {
        // Each grid element takes two floats, so row i, column ca starts at 2*(i*W + ca). The
        // outputs are packed at width cw.
        const float* g = grid + 2 * (i * W + r.ca);
        float* x = X + (i - r.ra) * cw;
        float* y = Y + (i - r.ra) * cw;
        if (vec)
            maps_row_avx2(g, cw, ax, ay, x, y);
        else
            maps_row_scalar(g, 0, cw, ax, ay, x, y);
    }
}

void region_blend(float* o, int64_t C, int64_t sc, int64_t sr, int64_t sx, const Rect& r, const float* m,
                  const float* wv) {
    const int64_t cw = r.cb - r.ca;
    // The vector path needs exactly three channels and contiguous columns; any other layout uses
    // the strided scalar loop.
    const bool vec = C == 3 && sx == 1 && have_avx2();
    for (int64_t i = 0; i < r.rb - r.ra; ++i) {
        float* ob = o + (r.ra + i) * sr + r.ca * sx;
        const float* mr = m + i * cw;
        // The rows of m and wv are packed at width cw, with C floats per element in wv.
        const float* wr = wv + i * cw * C;
        if (vec) {
            blend_row3_avx2(ob, ob + sc, ob + 2 * sc, mr, wr, cw);
        } else {
            for (int64_t c = 0; c < C; ++c) blend_row(ob + c * sc, sx, mr, wr, cw, C, c);
        }
    }
}

namespace {

RegionAxis make_axis(double scale, double shift, int64_t size) {
    return RegionAxis{static_cast<float>(scale), static_cast<float>(shift), static_cast<float>(size)};
}

}  // namespace

void bind_region(py::module_& m) {
    m.def(
        "region_reach",
        [](const py::array& grid, const std::vector<std::tuple<double, double, int64_t, double, double, int64_t>>& specs) {
            auto g = f32_array(grid, "grid", {-1, -1, 2});
            const int64_t H = g.shape(0), W = g.shape(1);
            // K is checked before the fixed-size arrays are filled.
            const int K = int(specs.size());
            if (K < 1 || K > kMaxRegions)
                throw py::value_error("between 1 and " + std::to_string(kMaxRegions) + " regions at a time");
            Region regs[kMaxRegions];
            for (int k = 0; k < K; ++k) {
                const auto& [sx, bx, w, sy, by, h] = specs[size_t(k)];
                regs[k] = Region{make_axis(sx, bx, w), make_axis(sy, by, h)};
            }
            Rect rects[kMaxRegions];
            bool found[kMaxRegions] = {};
            // An empty grid skips the kernel, and every region reports None.
            if (H > 0 && W > 0) {
                py::gil_scoped_release nogil;
                region_reach(g.data(), H, W, regs, K, rects, found);
            }
            py::list out;
            for (int k = 0; k < K; ++k) {
                if (found[k])
                    out.append(py::make_tuple(rects[k].ra, rects[k].rb, rects[k].ca, rects[k].cb));
                else
                    out.append(py::none());
            }
            return out;
        },
        py::arg("grid"), py::arg("specs"),
        "For each region (sx, bx, w, sy, by, h), the bounding rectangle (ra, rb, ca, cb) of the grid elements "
        "within reach of its image, or None; one pass over the grid.");
    m.def(
        "region_maps",
        [](const py::array& grid, double sx, double bx, int64_t w, double sy, double by, int64_t h, int64_t ra,
           int64_t rb, int64_t ca, int64_t cb) {
            auto g = f32_array(grid, "grid", {-1, -1, 2});
            const int64_t H = g.shape(0), W = g.shape(1);
            // The rectangle must be non-empty and lie inside the grid, because region_maps reads
            // it without checks.
            if (!(0 <= ra && ra < rb && rb <= H && 0 <= ca && ca < cb && cb <= W))
                throw py::value_error("rectangle outside the grid");
            const RegionAxis ax = make_axis(sx, bx, w), ay = make_axis(sy, by, h);
            const Rect r{ra, rb, ca, cb};
            py::array_t<float> X({rb - ra, cb - ca}), Y({rb - ra, cb - ca});
            {
                py::gil_scoped_release nogil;
                region_maps(g.data(), W, ax, ay, r, X.mutable_data(), Y.mutable_data());
            }
            return py::make_tuple(X, Y);
        },
        py::arg("grid"), py::arg("sx"), py::arg("bx"), py::arg("w"), py::arg("sy"), py::arg("by"), py::arg("h"),
        py::arg("ra"), py::arg("rb"), py::arg("ca"), py::arg("cb"),
        "Coordinate maps X, Y (float32) of a region image over the rectangle rows ra..rb-1, columns ca..cb-1.");
    m.def(
        "region_blend",
        [](const py::array& o, int64_t ra, int64_t ca, const py::array& m, const py::array& wv) {
            if (!o.dtype().is(py::dtype::of<float>())) throw py::type_error("o must be a float32 array");
            if (o.ndim() != 3) throw py::value_error("o must have 3 axes");
            if (!o.writeable()) throw py::value_error("o must be writable");
            auto mm = f32_array(m, "m", {-1, -1});
            const int64_t rows = mm.shape(0), cols = mm.shape(1);
            const int64_t C = o.shape(0);
            // wv must match m's extents exactly and carry as many channels as o.
            auto w = f32_array(wv, "wv", {rows, cols, C});
            if (!(0 <= ra && ra + rows <= o.shape(1) && 0 <= ca && ca + cols <= o.shape(2)))
                throw py::value_error("rectangle outside the frame");
            const int64_t es = int64_t(sizeof(float));
            // o may be strided; byte strides must divide into whole floats before they become the
            // element strides passed to region_blend.
            for (int k = 0; k < 3; ++k)
                if (o.strides(k) % es != 0) throw py::value_error("o must be aligned to its element size");
            const Rect r{ra, ra + rows, ca, ca + cols};
            float* base = static_cast<float*>(py::array(o).mutable_data());
            const int64_t sc = o.strides(0) / es, sr = o.strides(1) / es, sx = o.strides(2) / es;
            // The lock stays released until the lambda returns, so nothing after this point may
            // touch a Python object.
            py::gil_scoped_release nogil;
            region_blend(base, C, sc, sr, sx, r, mm.data(), w.data());
        },
        py::arg("o"), py::arg("ra"), py::arg("ca"), py::arg("m"), py::arg("wv"),
        "Blends wv (rows, cols, C) over frame o (C, H, W) at rows ra.., columns ca.. by weights m: m*wv + (1-m)*o.");
}

}  // namespace velmoria::s2u
