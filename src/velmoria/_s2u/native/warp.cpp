#include "warp.hpp"

#include <cmath>

#include "bind.hpp"

namespace py = pybind11;

namespace velmoria::s2u {

namespace {

// floor() of a float32, exact for every input: integral values, infinities and NaN come
// back unchanged (the sign of zero included), the rest through truncation.
inline float floor_f32(float x) {
    if (!(std::fabs(x) < 8388608.0f)) return x;
    const float t = static_cast<float>(static_cast<int32_t>(x));
    if (t > x) return t - 1.0f;
    return t == x ? x : t;
}

// Half the bilinear excess factor at fraction f: f * (1 - f) * 0.5.
inline float excess(float c) {
    const float f = c - floor_f32(c);
    return f * (1.0f - f) * 0.5f;
}

}  // namespace

void grid_to_pixels(const float* grid, int64_t npix, float* xs, float* ys) {
    for (int64_t p = 0; p < npix; ++p) {
        xs[p] = ((grid[2 * p] + 1.0f) * 512.0f - 1.0f) * 0.5f;
        ys[p] = ((grid[2 * p + 1] + 1.0f) * 512.0f - 1.0f) * 0.5f;
    }
}

void warp_correct(const float* s0, const float* s1, const float* s2, const float* xs, const float* ys,
                  int64_t npix, float* out) {
    float* o0 = out;
    float* o1 = out + npix;
    float* o2 = out + 2 * npix;
    for (int64_t p = 0; p < npix; ++p) {
        const float* a = s0 + 4 * p;  // p0 p1 p2 dx0
        const float* b = s1 + 4 * p;  // dx1 dx2 dy0 dy1
        const float* c = s2 + 4 * p;  // dy2 dxy0 dxy1 dxy2
        const float ax = excess(xs[p]);
        const float ay = excess(ys[p]);
        const float axy = ax * ay;
        float v0 = a[0] - ax * a[3];
        float v1 = a[1] - ax * b[0];
        float v2 = a[2] - ax * b[1];
        v0 = v0 - ay * b[2];
        v1 = v1 - ay * b[3];
        v2 = v2 - ay * c[0];
        o0[p] = v0 + axy * c[1];
        o1[p] = v1 + axy * c[2];
        o2[p] = v2 + axy * c[3];
    }
}

void bind_warp(py::module_& m) {
    m.def(
        "grid_to_pixels",
        [](const py::array& grid, const py::array& xs, const py::array& ys) {
            auto g = f32_array(grid, "grid", {-1, -1, 2});
            const int64_t H = g.shape(0), W = g.shape(1);
            auto x = f32_array(xs, "xs", {H, W}, true);
            auto y = f32_array(ys, "ys", {H, W}, true);
            py::gil_scoped_release nogil;
            grid_to_pixels(g.data(), H * W, x.mutable_data(), y.mutable_data());
        },
        py::arg("grid"), py::arg("xs"), py::arg("ys"),
        "Writes the pixel-centre coordinates of a (H, W, 2) float32 grid into xs and ys (H, W).");
    m.def(
        "warp_correct",
        [](const py::array& s0, const py::array& s1, const py::array& s2, const py::array& xs,
           const py::array& ys, const py::array& out) {
            auto x = f32_array(xs, "xs", {-1, -1});
            const int64_t H = x.shape(0), W = x.shape(1);
            auto y = f32_array(ys, "ys", {H, W});
            auto a = f32_array(s0, "s0", {H, W, 4});
            auto b = f32_array(s1, "s1", {H, W, 4});
            auto c = f32_array(s2, "s2", {H, W, 4});
            auto o = f32_array(out, "out", {3, H, W}, true);
            py::gil_scoped_release nogil;
            warp_correct(a.data(), b.data(), c.data(), x.data(), y.data(), H * W, o.mutable_data());
        },
        py::arg("s0"), py::arg("s1"), py::arg("s2"), py::arg("xs"), py::arg("ys"), py::arg("out"),
        "Writes the curvature-corrected image (3, H, W) of three sampled (H, W, 4) blocks into out.");
}

}  // namespace velmoria::s2u
