// Per-chunk pipeline of the renderer: window -> time stretch and gain -> encoder, tokenizer
// and latent steps -> decoder inputs -> decoder runs -> RGB888 -> frame records.
//
// The model runs are calls into the chain object (LiteRT's interpreters are Python objects);
// everything that touches samples, latents or pixels runs here with the GIL released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bind.hpp"
#include "chainops.hpp"
#include "planes.hpp"
#include "rgb.hpp"
#include "wsola.hpp"

namespace py = pybind11;

namespace velmoria::host {
namespace {

constexpr py::ssize_t kWinSamples = 44000;
constexpr py::ssize_t kChunk0Lat = 6, kSteadyLat = 8;
constexpr int kPresentDelayFrames = 1;
constexpr float kGain = 3.0f;

using F32In = py::array_t<float, py::array::c_style | py::array::forcecast>;

// A new zero-filled window of `win` samples holding the samples at absolute offsets s0..hi-1,
// taken from `buf`, whose first element is absolute offset `base`.
py::array_t<float> cut_window(F32In buf, int64_t base, int64_t s0, int64_t hi, py::ssize_t win) {
    py::array_t<float> w(win);
    float* wp = w.mutable_data();
    const int64_t cnt = hi > s0 ? hi - s0 : 0;
    if (cnt > 0) {
        if (buf.ndim() != 1) throw py::value_error("audio buffer must be one-dimensional");
        if (s0 < base) throw std::runtime_error("consumed audio context requested");
        if (hi - base > buf.shape(0)) throw py::value_error("window reaches past the fed audio");
        if (cnt > win) throw py::value_error("window span longer than the window");
    }
    const float* bp = buf.data();
    {
        py::gil_scoped_release nogil;
        std::memset(wp, 0, sizeof(float) * size_t(win));
        if (cnt > 0) std::memcpy(wp, bp + (s0 - base), sizeof(float) * size_t(cnt));
    }
    return w;
}

// The window stretched by the default factor and amplified by the gain, in float32,
// unclipped; the gain comes after the stretch.
py::array_t<float> stretch_and_gain(const F32In& window) {
    const int64_t n = window.size();
    const int64_t n_out = wsola_out_len(n, kWsolaDefaultFactor);
    py::array_t<float> tempo(n_out);
    float* tp = tempo.mutable_data();
    const float* wp = window.data();
    {
        py::gil_scoped_release nogil;
        tempo_wsola(wp, n, kWsolaDefaultFactor, tp);
        for (int64_t i = 0; i < n_out; ++i) tp[i] *= kGain;
    }
    return tempo;
}

// Decoder input rows (n, 36, LH, LW) for the chunk's latents and the previous latent.
py::array_t<float> decoder_inputs(const std::vector<F32In>& lats, const F32In* prev) {
    const int64_t blk = int64_t(lats.size());
    const int64_t n = dec_rows(blk, prev != nullptr);
    py::array_t<float> xs({py::ssize_t(n), py::ssize_t(kRowChannels), py::ssize_t(kLH), py::ssize_t(kLW)});
    std::vector<const float*> ptrs;
    for (const auto& l : lats) ptrs.push_back(l.data());
    const float* pp = prev ? prev->data() : nullptr;
    float* xp = xs.mutable_data();
    {
        py::gil_scoped_release nogil;
        build_dec_inputs(ptrs.data(), blk, pp, xp);
    }
    return xs;
}

py::list render_chunk(py::object r, int64_t ci) {
    const bool first = ci == 0;
    const py::ssize_t blk = first ? kChunk0Lat : kSteadyLat;
    const py::ssize_t row_base = first ? 0 : 6;
    py::object chain = r.attr("chain");

    // Window, time stretch and gain (the gain comes after the stretch, unclipped, in float32).
    F32In window = r.attr("_window")(ci);
    if (window.size() != kWinSamples) throw py::value_error("chunk window must hold WIN_SAMPLES samples");
    py::array_t<float> tempo = stretch_and_gain(window);

    // Encoder, tokenizer and the autoregressive steps; the history is shifted after each step.
    py::object feats = chain.attr("run_enc")(tempo);
    py::object toks = chain.attr("run_tok")(feats);
    py::object hist = r.attr("hist");
    py::object run_step = chain.attr("run_step");
    py::object shift_hist = chain.attr("shift_hist");
    std::vector<F32In> lats;
    lats.reserve(size_t(blk));
    for (py::ssize_t j = 0; j < blk; ++j) {
        py::object atok = toks[py::int_(row_base + j)];
        py::object lat = run_step(hist, atok);
        shift_hist(hist, lat);
        lats.emplace_back(F32In::ensure(lat));
        if (!lats.back()) throw py::error_already_set();
        if (lats.back().size() != kLC * kPlane) throw py::value_error("latent must hold LC x LH x LW values");
    }

    // Decoder inputs, from the previous chunk's last latent (none right after a reset).
    py::object prev_obj = r.attr("prev_lat");
    F32In prev;
    if (!prev_obj.is_none()) {
        prev = F32In::ensure(prev_obj);
        if (!prev) throw py::error_already_set();
        if (prev.size() != kLC * kPlane) throw py::value_error("latent must hold LC x LH x LW values");
    }
    py::array_t<float> xs = decoder_inputs(lats, prev_obj.is_none() ? nullptr : &prev);
    const py::ssize_t n = xs.shape(0);

    py::object px = chain.attr("run_dec_frames")(xs, n);
    r.attr("prev_lat") = py::reinterpret_borrow<py::object>(lats.back());

    // RGB888, then read-only records over the rows of the converted array.
    py::object to_rgb = py::module_::import("velmoria._mirovex2._host.colour").attr("px_to_rgb888_chunk");
    py::array conv = to_rgb(px, r.attr("cc"), r.attr("rgb_threads"));
    if (conv.ndim() != 4 || conv.shape(0) != n || conv.shape(1) != kFH || conv.shape(2) != kFW ||
        conv.shape(3) != 3 || !py::isinstance<py::array_t<uint8_t>>(conv))
        throw std::runtime_error("RGB conversion returned an array of another shape or type");
    // The records are views of its rows: it must be one contiguous block (a copy otherwise).
    py::array u8 = py::array_t<uint8_t, py::array::c_style>::ensure(conv);
    if (!u8) throw py::error_already_set();
    u8.attr("flags").attr("writeable") = false;
    py::array flat = u8.attr("reshape")(n, py::ssize_t(kFrameBytes));

    py::list records;
    int64_t px_frame = r.attr("px_frame").cast<int64_t>();
    for (py::ssize_t k = 0; k < n; ++k) {
        py::object row = flat[py::int_(k)];
        py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(row.ptr()));
        if (!view) throw py::error_already_set();
        const int copies = (first && k == 0) ? 1 + kPresentDelayFrames : 1;
        for (int c = 0; c < copies; ++c) {
            records.append(py::make_tuple(px_frame, view));
            ++px_frame;
            r.attr("px_frame") = px_frame;
        }
    }
    return records;
}

}  // namespace

void bind_renderer(py::module_& m) {
    bind_chain_ops(m);
    m.def("_cut_window", &cut_window, py::arg("buf"), py::arg("base"), py::arg("s0"), py::arg("hi"),
          py::arg("win"));
    m.def("_render_chunk", &render_chunk, py::arg("renderer"), py::arg("ci"));
}

}  // namespace velmoria::host
