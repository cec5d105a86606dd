#include "region.hpp"

#include <vector>

#include "bind.hpp"

namespace py = pybind11;

namespace velmoria::s2u {

float region_coord(float g, const RegionAxis& a) {
    float t = g * a.scale;
    t = t + a.shift;
    t = t - 1.0f;
    t = t + 1.0f;
    t = t * a.size;
    t = t * 0.5f;
    return t - 0.5f;
}

bool region_reach(const float* grid, int64_t H, int64_t W, const RegionAxis& ax, const RegionAxis& ay, Rect* r) {
    std::vector<unsigned char> cols(size_t(W), 0);
    int64_t ra = -1, rb = -1;
    for (int64_t i = 0; i < H; ++i) {
        const float* row = grid + 2 * i * W;
        unsigned char any = 0;
        for (int64_t j = 0; j < W; ++j) {
            const float ix = region_coord(row[2 * j], ax);
            const float iy = region_coord(row[2 * j + 1], ay);
            const unsigned char in = (ix > -1.0f) & (ix < ax.size) & (iy > -1.0f) & (iy < ay.size);
            cols[size_t(j)] |= in;
            any |= in;
        }
        if (any) {
            if (ra < 0) ra = i;
            rb = i + 1;
        }
    }
    if (ra < 0) return false;
    int64_t ca = 0, cb = W;
    while (!cols[size_t(ca)]) ++ca;
    while (!cols[size_t(cb - 1)]) --cb;
    *r = Rect{ra, rb, ca, cb};
    return true;
}

void region_maps(const float* grid, int64_t W, const RegionAxis& ax, const RegionAxis& ay, const Rect& r, float* X,
                 float* Y) {
    const int64_t cw = r.cb - r.ca;
    for (int64_t i = r.ra; i < r.rb; ++i) {
        const float* g = grid + 2 * (i * W + r.ca);
        float* x = X + (i - r.ra) * cw;
        float* y = Y + (i - r.ra) * cw;
        for (int64_t j = 0; j < cw; ++j) {
            x[j] = region_coord(g[2 * j], ax);
            y[j] = region_coord(g[2 * j + 1], ay);
        }
    }
}

void region_blend(float* o, int64_t C, int64_t sc, int64_t sr, int64_t sx, const Rect& r, const float* m,
                  const float* wv) {
    const int64_t cw = r.cb - r.ca;
    for (int64_t c = 0; c < C; ++c) {
        for (int64_t i = 0; i < r.rb - r.ra; ++i) {
            float* ob = o + c * sc + (r.ra + i) * sr + r.ca * sx;
            const float* mr = m + i * cw;
            const float* wr = wv + i * cw * C + c;
            for (int64_t j = 0; j < cw; ++j) {
                const float w = mr[j];
                const float a = w * wr[j * C];
                const float k = 1.0f - w;
                const float b = k * ob[j * sx];
                ob[j * sx] = a + b;
            }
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
        [](const py::array& grid, double sx, double bx, int64_t w, double sy, double by, int64_t h) -> py::object {
            auto g = f32_array(grid, "grid", {-1, -1, 2});
            const int64_t H = g.shape(0), W = g.shape(1);
            const RegionAxis ax = make_axis(sx, bx, w), ay = make_axis(sy, by, h);
            Rect r{};
            bool found;
            {
                py::gil_scoped_release nogil;
                found = H > 0 && W > 0 && region_reach(g.data(), H, W, ax, ay, &r);
            }
            if (!found) return py::none();
            return py::make_tuple(r.ra, r.rb, r.ca, r.cb);
        },
        py::arg("grid"), py::arg("sx"), py::arg("bx"), py::arg("w"), py::arg("sy"), py::arg("by"), py::arg("h"),
        "Bounding rectangle (ra, rb, ca, cb) of the grid elements within reach of a region image, or None.");
    m.def(
        "region_maps",
        [](const py::array& grid, double sx, double bx, int64_t w, double sy, double by, int64_t h, int64_t ra,
           int64_t rb, int64_t ca, int64_t cb) {
            auto g = f32_array(grid, "grid", {-1, -1, 2});
            const int64_t H = g.shape(0), W = g.shape(1);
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
            auto w = f32_array(wv, "wv", {rows, cols, C});
            if (!(0 <= ra && ra + rows <= o.shape(1) && 0 <= ca && ca + cols <= o.shape(2)))
                throw py::value_error("rectangle outside the frame");
            const int64_t es = int64_t(sizeof(float));
            for (int k = 0; k < 3; ++k)
                if (o.strides(k) % es != 0) throw py::value_error("o must be aligned to its element size");
            const Rect r{ra, ra + rows, ca, ca + cols};
            float* base = static_cast<float*>(py::array(o).mutable_data());
            const int64_t sc = o.strides(0) / es, sr = o.strides(1) / es, sx = o.strides(2) / es;
            py::gil_scoped_release nogil;
            region_blend(base, C, sc, sr, sx, r, mm.data(), w.data());
        },
        py::arg("o"), py::arg("ra"), py::arg("ca"), py::arg("m"), py::arg("wv"),
        "Blends wv (rows, cols, C) over frame o (C, H, W) at rows ra.., columns ca.. by weights m: m*wv + (1-m)*o.");
}

}  // namespace velmoria::s2u
