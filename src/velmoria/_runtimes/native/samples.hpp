// Samples of the live runtimes: 32-bit float speech made safe for a renderer, and turned
// back into the 16-bit PCM that the solvane-2 session runtime takes.
#pragma once
#include <cstddef>
#include <cstdint>

namespace velmoria::runtimes {

// out[i] = in[i], except NaN -> 0, +inf -> 1 and -inf -> -1. in may equal out.
void clean_f32(const float* in, float* out, size_t n);

// out[i] = in[i] clipped to [-1, 1] times 32767, rounded to the nearest integer (halves to
// even); NaN -> 0. A 16-bit sample s that became s / 32767 in float comes back as s.
void f32_to_pcm16(const float* in, int16_t* out, size_t n);

}  // namespace velmoria::runtimes
