// Curvature-corrected warp of the source planes: the per-pixel float32 work around the
// three bilinear samplings of the twelve planes.
#pragma once
#include <cstdint>

namespace velmoria::s2u {

// Pixel-centre coordinates of a grid of npix (u, v) pairs on a 512 x 512 canvas:
// xs = ((u + 1) * 512 - 1) * 0.5, ys likewise from v, each step rounded to float32.
void grid_to_pixels(const float* grid, int64_t npix, float* xs, float* ys);

// Corrected image from the three sampled four-channel blocks s0, s1, s2 (npix x 4 each,
// channels 0-2 image, 3-5 d2x, 6-8 d2y, 9-11 d2xy across the blocks) and the sampling
// coordinates xs, ys. Writes three planes of npix values, `plane` values apart, into out:
// out = p - ax*dx; out = out - ay*dy; out = out + (ax*ay)*dxy, with
// ax = f*(1 - f)*0.5 of the fraction f = xs - floor(xs), and ay of ys alike.
void warp_correct(const float* s0, const float* s1, const float* s2, const float* xs, const float* ys,
                  int64_t npix, float* out, int64_t plane);

}  // namespace velmoria::s2u
