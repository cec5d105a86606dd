#include "frames.hpp"

#include "bind.hpp"

namespace py = pybind11;

namespace velmoria::s2u {

uint8_t value_to_byte(float x) {
    float v = x < -1.0f ? -1.0f : x;
    v = v > 1.0f ? 1.0f : v;
    v = v + 1.0f;
    v = v * 127.5f;
    // Adding and removing 2^23 rounds a value in [0, 2^23) to the nearest integer, halves
    // to even, in the default rounding mode.
    v = (v + 8388608.0f) - 8388608.0f;
    v = v < 0.0f ? 0.0f : v;
    v = v > 255.0f ? 255.0f : v;
    // NaN passes every comparison above unchanged; it must never reach the integer cast.
    v = (x == x) ? v : 0.0f;
    return static_cast<uint8_t>(static_cast<int32_t>(v));
}

void frames_to_bytes(const float* src, int64_t n, int64_t C, int64_t npix, uint8_t* dst) {
    for (int64_t f = 0; f < n; ++f) {
        const float* s = src + f * C * npix;
        uint8_t* d = dst + f * C * npix;
        if (C == 3) {
            const float* r = s;
            const float* g = s + npix;
            const float* b = s + 2 * npix;
            for (int64_t p = 0; p < npix; ++p) {
                d[3 * p] = value_to_byte(r[p]);
                d[3 * p + 1] = value_to_byte(g[p]);
                d[3 * p + 2] = value_to_byte(b[p]);
            }
        } else {
            for (int64_t c = 0; c < C; ++c)
                for (int64_t p = 0; p < npix; ++p) d[p * C + c] = value_to_byte(s[c * npix + p]);
        }
    }
}

void bind_frames(py::module_& m) {
    m.def(
        "frames_to_bytes",
        [](const py::array& o) {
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
