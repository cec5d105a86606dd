/*
 * Builds the rows of decoder input. Each latent yields up to four rows, and each row holds the
 * current latent, the latent before it and four phase planes, exactly one of them all ones.
 * dec_rows gives the row count that the binding allocates, and build_dec_inputs writes exactly
 * that many rows in the same order.
 */
#include "planes.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "bind.hpp"

namespace py = pybind11;

namespace velmoria::host {

int64_t dec_rows(int64_t blk, bool has_prev) {
    if (blk <= 0) return 0;
    // For example, 6 latents give 24 rows with a previous latent and 21 rows without one.
    return 4 * blk - (has_prev ? 0 : 3);
}

void build_dec_inputs(const float* const* lats, int64_t blk, const float* prev, float* xs) {
    const size_t plane_bytes = sizeof(float) * size_t(kPlane);
    const size_t latent_bytes = sizeof(float) * size_t(kLatent);
    float* row = xs;
    for (int64_t j = 0; j < blk; ++j) {
        const float* cur = lats[j];
        // With no previous latent, the first latent is paired with itself and only gets phase 3.
        // That is why three rows are dropped.
        const float* before = j > 0 ? lats[j - 1] : (prev ? prev : lats[0]);
        const int p0 = (j == 0 && !prev) ? 3 : 0;
        for (int p = p0; p < 4; ++p) {
            std::memcpy(row, cur, latent_bytes);
            std::memcpy(row + kLatent, before, latent_bytes);
            float* phase = row + 2 * kLatent;
            // All four phase planes are zeroed first, so each row comes out with exactly one plane
            // set to 1.
            std::memset(phase, 0, 4 * plane_bytes);
            std::fill(phase + size_t(p) * kPlane, phase + size_t(p + 1) * kPlane, 1.0f);
            row += kFrame36;
        }
    }
}

void bind_planes(py::module_& m) {
    using f32c = py::array_t<float, py::array::c_style>;
    // Latents arrive as contiguous float32 arrays of kLatent values (checked by the caller).
    m.def(
        "_build_dec_inputs",
        [](std::vector<f32c> lats, py::object prev_obj) {
            const int64_t blk = int64_t(lats.size());
            std::vector<const float*> ptrs;
            for (auto& a : lats) {
                if (a.size() != kLatent) throw py::value_error("latent of wrong size");
                ptrs.push_back(a.data());
            }
            const float* prev = nullptr;
            f32c prev_arr;
            if (!prev_obj.is_none()) {
                prev_arr = prev_obj.cast<f32c>();
                if (prev_arr.size() != kLatent) throw py::value_error("latent of wrong size");
                prev = prev_arr.data();
            }
            // Uses the same has-previous test as build_dec_inputs, so the allocated array matches
            // what is written.
            const int64_t n = dec_rows(blk, prev != nullptr);
            py::array_t<float> xs({py::ssize_t(n), py::ssize_t(kRowChannels), py::ssize_t(kLH), py::ssize_t(kLW)});
            {
                py::gil_scoped_release nogil;
                build_dec_inputs(ptrs.data(), blk, prev, xs.mutable_data());
            }
            return py::make_tuple(xs, n);
        },
        py::arg("lats"), py::arg("prev_lat"));
}

}  // namespace velmoria::host
