// Region compositing: where a compositing grid reaches a region image, the coordinate
// maps that sample it there, and the blend of the sampled image over the frame.
#pragma once
#include <cstdint>

namespace velmoria::s2u {

// One axis of a region on the 512-pixel canvas: a grid coordinate g (normalised, -1..1)
// lies at pixel-centre coordinate ((((g * scale + shift) - 1) + 1) * size) * 0.5 - 0.5 of
// an image of `size` pixels along that axis, every step rounded to float32.
struct RegionAxis {
    float scale;  // 512 / (end - start), rounded to float32
    float shift;  // (512 - 2 * start) / (end - start), rounded to float32
    float size;   // the image's pixels along the axis
};

// A region image's two axes.
struct Region {
    RegionAxis x, y;
};

// Regions whose reach one pass over a grid finds at most.
inline constexpr int kMaxRegions = 4;

// Rows ra..rb-1 and columns ca..cb-1: the bounding rectangle of the grid elements that
// lie within bilinear reach of the image (-1 < ix < w and -1 < iy < h).
struct Rect {
    int64_t ra, rb, ca, cb;
};

float region_coord(float g, const RegionAxis& a);

// For each of K regions (K <= kMaxRegions), in one pass over a (H, W, 2) grid: found[k]
// whether any element is in reach of region k, and if so rects[k], their bounding rectangle.
void region_reach(const float* grid, int64_t H, int64_t W, const Region* regs, int K, Rect* rects, bool* found);

// Coordinate maps of the rectangle: X and Y, (rb - ra) x (cb - ca) each, row-major.
void region_maps(const float* grid, int64_t W, const RegionAxis& ax, const RegionAxis& ay, const Rect& r, float* X,
                 float* Y);

// Blends over the rectangle of a channel-first frame o (channels C, element strides sc,
// sr, sx): o = m * wv + (1 - m) * o, per element in that order; m is (rows, cols), wv is
// (rows, cols, C) channel-last.
void region_blend(float* o, int64_t C, int64_t sc, int64_t sr, int64_t sx, const Rect& r, const float* m,
                  const float* wv);

}  // namespace velmoria::s2u
