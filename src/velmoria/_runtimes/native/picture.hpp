// Pictures of the live runtimes: a frame placed on a canvas of the output size, scaled to
// fit with its aspect ratio kept (bars of black around it), and the RGB <-> BGR swap.
#pragma once
#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace velmoria::runtimes {

// Largest side of a picture or canvas, in pixels.
inline constexpr int kMaxSide = 16384;

// A size that no picture can have: the binding reports it as a value error.
struct BadSize : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Where a picture of sw x sh lands on a canvas of dw x dh: the largest uniform scale that
// fits, rounded to whole pixels (at least 1), centred (odd spare pixels go right and down).
struct FitRect {
    int x = 0, y = 0, w = 0, h = 0;
};
FitRect fit_rect(int sw, int sh, int dw, int dh);

// Writes the canvas `dst` (dh x dw x 3 bytes, contiguous) from the picture `src` (sh x sw x 3
// bytes, contiguous): the picture scaled into fit_rect() with bilinear interpolation on pixel
// centres in 11-bit fixed point (an exact copy when the scale is 1), the rest zero. With
// `swap` the first and third channels trade places (RGB <-> BGR). `src` and `dst` must not
// overlap.
void compose_fit(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh, bool swap);

}  // namespace velmoria::runtimes
