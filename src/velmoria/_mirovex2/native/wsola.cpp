/*
 * Changes audio tempo by waveform-similarity overlap-add. Samples are first quantised into
 * integer-valued buffer units by wsola_to_buf, and the output is built in blocks of kHop samples.
 * Each block opens with a cross-fade between the continuation of the previous block's segment and
 * the best-matching input segment near that block's nominal position. The result is then mapped
 * back by wsola_from_buf, with its length fixed by wsola_out_len. The bindings expose the stretch
 * for float32 and float64 input and both conversions as flat arrays.
 */
#include "wsola.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "bind.hpp"

namespace py = pybind11;

namespace velmoria::host {

// Scales to the signed 32-bit range, truncates and clamps, then rounds to the nearest multiple of
// 128 and divides by it, so results are integers from -16777216 to 16777215; 0.5 gives 1073741824,
// then floor(8388608.5) = 8388608.
float wsola_to_buf(double d) {
    if (std::isnan(d)) return 0.0f;
    double t = std::trunc(d * 2147483648.0);
    t = std::min(std::max(t, -2147483648.0), 2147483647.0);
    return static_cast<float>(std::floor((t + 64.0) / 128.0));
}

// Inverse of wsola_to_buf: rounds to an integer, multiplies by 128 and clamps before dividing by
// 2^31, so 8388608 maps back to 0.5 and 16777215 to just under 1.
float wsola_from_buf(double v) {
    if (std::isnan(v)) return 0.0f;
    double t = std::floor(v + 0.5) * 128.0;
    t = std::min(std::max(t, -2147483648.0), 2147483647.0);
    return static_cast<float>(t / 2147483648.0);
}

// n / factor rounded half up, e.g. 48000 at factor 2 gives 24000; a zero, negative or NaN factor
// gives 0.
int64_t wsola_out_len(int64_t n, double factor) {
    double q = std::floor(static_cast<double>(n) / factor + 0.5);
    if (!(q > 0.0)) return 0;  // also NaN
    if (q > 9.0e15) return 0;  // not a length any input can have
    return static_cast<int64_t>(q);
}

namespace {

constexpr int kOv = kWsolaOverlap;
constexpr int kHop = kWsolaSegment - kWsolaOverlap;  // 1120
constexpr int kHalf = (kWsolaSearch - 1) / 2;         // 117
constexpr int kCands = 2 * kHalf + 1;                 // 235
constexpr int64_t kPad = kHalf + kWsolaSegment + 1;   // 1430

struct Ramps {
    float w[kOv];
    float u[kOv];
    Ramps() {
        const float inv = 1.0f / static_cast<float>(kOv);
        for (int k = 0; k < kOv; ++k) {
            w[k] = static_cast<float>(k) * inv;
            u[k] = 1.0f - w[k];
        }
    }
};

// Built once on first use; w rises linearly from 0 to (kOv - 1) / kOv and u = 1 - w falls.
const Ramps& ramps() {
    static const Ramps r;
    return r;
}

template <class T>
void stretch(const T* x, int64_t n, double factor, float* out) {
    const int64_t n_out = wsola_out_len(n, factor);
    if (n_out <= 0) return;
    const double skip = factor * static_cast<double>(kHop);
    const Ramps& R = ramps();

    // Input in buffer units, with kPad zeros on both sides (also as doubles for the search).
    const int64_t plen = n + 2 * kPad;
    std::vector<float> pbuf(static_cast<size_t>(plen), 0.0f);
    std::vector<double> pbuf64(static_cast<size_t>(plen), 0.0);
    for (int64_t i = 0; i < n; ++i) {
        float b = wsola_to_buf(static_cast<double>(x[i]));
        pbuf[size_t(kPad + i)] = b;
        pbuf64[size_t(kPad + i)] = b;
    }
    // Element i of take(a, cnt): buf[a + i] inside the input, else 0.
    auto at = [&](int64_t a) -> float { return (a >= 0 && a < n) ? pbuf[size_t(kPad + a)] : 0.0f; };
    auto at64 = [&](int64_t p) -> double { return (p >= 0 && p < plen) ? pbuf64[size_t(p)] : 0.0; };

    std::vector<float> outbuf(static_cast<size_t>(n_out), 0.0f);
    float tail[kOv], head[kOv];
    double tail64[kOv], ssd[kCands];
    int64_t q = 0;
    // Block blk covers output [blk * kHop, blk * kHop + emit); q holds the input position chosen
    // for the previous block, starting at 0 because block 0 copies the first kHop input samples
    // unchanged.
    for (int64_t blk = 0; blk * kHop < n_out; ++blk) {
        const int64_t o0 = blk * kHop;
        const int64_t emit = std::min<int64_t>(kHop, n_out - o0);
        float* dst = outbuf.data() + o0;
        if (blk == 0) {
            for (int64_t i = 0; i < emit; ++i) dst[i] = at(i);
            continue;
        }
        // The tail is the kOv input samples that follow the previous block's segment, i.e. a
        // seamless continuation; the candidate closest to it wins.
        for (int j = 0; j < kOv; ++j) {
            tail[j] = at(q + kHop + j);
            tail64[j] = tail[j];
        }
        // Nominal input position is blk * factor * kHop rounded; with factor 1.5, block 2 searches
        // around 3360 while writing at output 2240. Candidates start kHalf before it, so kbest
        // maps back to qj = nom - kHalf + kbest.
        const double nomd = std::floor(static_cast<double>(blk) * skip + 0.5);
        const int64_t nom = static_cast<int64_t>(nomd);
        const int64_t lo = nom - kHalf + kPad;
        // ssd[k] = sum over j (in increasing j) of (cand_k[j] - tail[j])^2, in doubles.
        for (int k = 0; k < kCands; ++k) ssd[k] = 0.0;
        // When every candidate window lies inside the padded buffer the pointer loop is used;
        // otherwise at64 yields 0 outside it, and both paths sum in the same order, giving
        // identical results.
        if (lo >= 0 && lo + kCands - 1 + kOv <= plen) {
            const double* base = pbuf64.data() + lo;
            for (int j = 0; j < kOv; ++j) {
                const double t = tail64[j];
                const double* c = base + j;
                for (int k = 0; k < kCands; ++k) {
                    const double d = c[k] - t;
                    ssd[k] += d * d;
                }
            }
        } else {
            for (int j = 0; j < kOv; ++j) {
                const double t = tail64[j];
                for (int k = 0; k < kCands; ++k) {
                    const double d = at64(lo + k + j) - t;
                    ssd[k] += d * d;
                }
            }
        }
        // Strict less-than keeps the earliest candidate on ties.
        int kbest = 0;
        for (int k = 1; k < kCands; ++k)
            if (ssd[k] < ssd[kbest]) kbest = k;
        const int64_t qj = nom - kHalf + kbest;
        for (int j = 0; j < kOv; ++j) head[j] = at(qj + j);
        float blkbuf[kHop];
        // Linear cross-fade over kOv samples: the tail fades out while the chosen segment fades
        // in; the rest of the block is copied straight from the chosen position.
        for (int j = 0; j < kOv; ++j) {
            const float a = tail[j] * R.u[j];
            const float b = head[j] * R.w[j];
            blkbuf[j] = a + b;
        }
        for (int i = 0; i < kHop - kOv; ++i) blkbuf[kOv + i] = at(qj + kOv + i);
        // emit trims the last block to n_out.
        for (int64_t i = 0; i < emit; ++i) dst[i] = blkbuf[i];
        q = qj;
    }
    for (int64_t i = 0; i < n_out; ++i) out[i] = wsola_from_buf(outbuf[size_t(i)]);
}

}  // namespace

void tempo_wsola(const float* x, int64_t n, double factor, float* out) { stretch(x, n, factor, out); }
void tempo_wsola(const double* x, int64_t n, double factor, float* out) { stretch(x, n, factor, out); }

namespace {

// Binds the stretch for one input sample type; the output is always float32.
template <typename T, int Flags>
void def_stretch(py::module_& m, const char* name) {
    m.def(
        name,
        [](py::array_t<T, Flags> x, double factor) {
            // The output is sized by wsola_out_len while the GIL is held; the GIL is released only
            // around the stretch, which works on raw pointers.
            const int64_t n = x.size();
            py::array_t<float> out(wsola_out_len(n, factor));
            {
                py::gil_scoped_release nogil;
                tempo_wsola(x.data(), n, factor, out.mutable_data());
            }
            return out;
        },
        py::arg("x"), py::arg("factor"));
}

// Binds an element-wise conversion of float64 values to float32 results.
template <float (*Convert)(double)>
void def_convert(py::module_& m, const char* name, const char* arg) {
    m.def(
        name,
        [](py::array_t<double, py::array::c_style | py::array::forcecast> d) {
            py::array_t<float> out(d.size());
            const double* s = d.data();
            float* o = out.mutable_data();
            for (py::ssize_t i = 0; i < d.size(); ++i) o[i] = Convert(s[i]);
            return out;
        },
        py::arg(arg));
}

}  // namespace

void bind_wsola(py::module_& m) {
    def_stretch<float, py::array::c_style>(m, "_tempo_wsola_f32");
    def_stretch<double, py::array::c_style | py::array::forcecast>(m, "_tempo_wsola_f64");
    def_convert<wsola_to_buf>(m, "_wsola_to_buf_flat", "d");
    def_convert<wsola_from_buf>(m, "_wsola_from_buf_flat", "v");
}

}  // namespace velmoria::host
