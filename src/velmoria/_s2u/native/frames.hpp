// Rendered frames to bytes: float32 channel-first frames in [-1, 1] become 8-bit
// channel-last pixels.
#pragma once
#include <cstdint>

namespace velmoria::s2u {

// One value: clip to [-1, 1], add 1, multiply by 127.5, round half to even, clip to
// [0, 255], all in float32; NaN gives 0.
uint8_t value_to_byte(float x);

// n frames of C planes of npix values each (n, C, npix) to (n, npix, C) bytes.
void frames_to_bytes(const float* src, int64_t n, int64_t C, int64_t npix, uint8_t* dst);

}  // namespace velmoria::s2u
