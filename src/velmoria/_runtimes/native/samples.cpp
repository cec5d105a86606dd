#include "samples.hpp"

#include <cmath>

namespace velmoria::runtimes {

void clean_f32(const float* in, float* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const float v = in[i];
        if (std::isnan(v))
            out[i] = 0.0f;
        else if (std::isinf(v))
            out[i] = v > 0.0f ? 1.0f : -1.0f;
        else
            out[i] = v;
    }
}

void f32_to_pcm16(const float* in, int16_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        float v = in[i];
        if (std::isnan(v)) v = 0.0f;
        if (v > 1.0f) v = 1.0f;
        if (v < -1.0f) v = -1.0f;
        // The product of two floats is exact in double; nearbyint rounds halves to even.
        out[i] = int16_t(std::nearbyint(double(v) * 32767.0));
    }
}

}  // namespace velmoria::runtimes
