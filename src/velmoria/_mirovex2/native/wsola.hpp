// WSOLA time stretch on a 2^-24 sample grid; results are fixed to the bit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmoria::host {

inline constexpr int kWsolaSegment = 1312;
inline constexpr int kWsolaOverlap = 192;
inline constexpr int kWsolaSearch = 235;
inline constexpr double kWsolaDefaultFactor = 1.25;

// Full scale (+-1.0) to whole 2^-24 units held in a float; NaN gives 0.
float wsola_to_buf(double d);
// Buffer units (whole or not) back to full scale on the same grid; NaN gives 0.
float wsola_from_buf(double v);

// Output length for n input samples: max(0, floor(n / factor + 0.5)); 0 when the
// quotient is not a finite number. factor must not be 0 (callers check).
int64_t wsola_out_len(int64_t n, double factor);

// Stretches x[0..n) by `factor` into out[0..wsola_out_len(n, factor)).
// x is read only; out must not overlap x.
void tempo_wsola(const float* x, int64_t n, double factor, float* out);
void tempo_wsola(const double* x, int64_t n, double factor, float* out);

inline std::vector<float> tempo_wsola(const float* x, int64_t n, double factor = kWsolaDefaultFactor) {
    std::vector<float> out(static_cast<size_t>(wsola_out_len(n, factor)));
    tempo_wsola(x, n, factor, out.data());
    return out;
}

}  // namespace velmoria::host
