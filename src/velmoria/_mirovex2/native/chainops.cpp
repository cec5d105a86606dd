// Numeric helpers of the model chain. The model runs themselves stay with LiteRT's Python
// interpreters; what touches every latent value or decoder input row is done here, without
// the GIL.
#include "chainops.hpp"

#include <pybind11/numpy.h>

#include <cstring>
#include <stdexcept>

namespace py = pybind11;

namespace velmoria::host {
namespace {

constexpr py::ssize_t kLC = 16, kCTX = 16, kLH = 90, kLW = 52, kPlane = kLH * kLW;
constexpr py::ssize_t kRowValues = 36 * kPlane;

using F32In = py::array_t<float, py::array::c_style | py::array::forcecast>;

// History (1, LC, CTX, LH, LW): slots 1..CTX-1 of every channel move to 0..CTX-2, the latent
// (LC, LH, LW) goes into slot CTX-1. The caller has checked shape, type and layout of h.
void shift_hist(py::array h, F32In lat) {
    if (lat.size() != kLC * kPlane) throw py::value_error("latent must hold LC x LH x LW values");
    if (h.size() != kLC * kCTX * kPlane || !h.writeable() ||
        !(h.flags() & py::array::c_style) || !py::isinstance<py::array_t<float>>(h))
        throw py::type_error("history must be a writable C-contiguous float32 (1, 16, 16, 90, 52) array");
    float* hp = static_cast<float*>(h.mutable_data());
    const float* lp = lat.data();
    py::gil_scoped_release nogil;
    for (py::ssize_t c = 0; c < kLC; ++c) {
        float* ch = hp + c * kCTX * kPlane;
        std::memmove(ch, ch + kPlane, sizeof(float) * (kCTX - 1) * kPlane);
        std::memcpy(ch + (kCTX - 1) * kPlane, lp + c * kPlane, sizeof(float) * kPlane);
    }
}

// A zero-filled batch (b, 36, LH, LW) whose first rows are the given rows (converted to float32).
py::array_t<float> pad_rows(F32In rows, py::ssize_t b) {
    if (rows.ndim() != 4 || rows.shape(1) != 36 || rows.shape(2) != kLH || rows.shape(3) != kLW)
        throw py::value_error("decoder input rows must have shape (n, 36, 90, 52)");
    const py::ssize_t take = rows.shape(0);
    if (b < take) throw py::value_error("more rows than the batch holds");
    py::array_t<float> out({b, py::ssize_t(36), kLH, kLW});
    float* op = out.mutable_data();
    const float* rp = rows.data();
    {
        py::gil_scoped_release nogil;
        const size_t used = size_t(take) * kRowValues;
        std::memcpy(op, rp, sizeof(float) * used);
        std::memset(op + used, 0, sizeof(float) * (size_t(b) * kRowValues - used));
    }
    return out;
}

}  // namespace

void bind_chain_ops(py::module_& m) {
    m.def("_shift_hist", &shift_hist, py::arg("h"), py::arg("lat"));
    m.def("_pad_rows", &pad_rows, py::arg("rows"), py::arg("b"));
}

}  // namespace velmoria::host
