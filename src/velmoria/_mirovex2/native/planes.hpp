// Decoder input rows: current latent, previous latent and a one-hot phase plane per frame.
#pragma once
#include <cstddef>
#include <cstdint>

namespace velmoria::host {

inline constexpr int kLC = 16;
inline constexpr int kLH = 90;
inline constexpr int kLW = 52;
inline constexpr int kPlane = kLH * kLW;          // 4680
inline constexpr int kLatent = kLC * kPlane;      // 74880
inline constexpr int kRowChannels = 2 * kLC + 4;  // 36
inline constexpr int kFrame36 = kRowChannels * kPlane;

// Number of rows for `blk` latents: 4 * blk, less 3 without a previous latent; 0 for blk <= 0.
int64_t dec_rows(int64_t blk, bool has_prev);

// Fills xs (dec_rows(blk, prev != nullptr) * kFrame36 floats, fully written) from
// lats[0..blk), each kLatent contiguous floats, and prev (nullptr for none).
void build_dec_inputs(const float* const* lats, int64_t blk, const float* prev, float* xs);

}  // namespace velmoria::host
