// Decoder frames (planar float, 0..1) to interleaved RGB888, with fused colour correction,
// spread over a shared pool of worker threads named "m2-rgb...".
#pragma once
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

namespace velmoria::host {

inline constexpr int kFH = 720;
inline constexpr int kFW = 416;
inline constexpr size_t kFrameBytes = size_t(kFH) * kFW * 3;

// A planar frame of 3 x h x w floats with element strides per axis.
struct PlanarF32 {
    const float* data = nullptr;
    ptrdiff_t s0 = 0, s1 = 0, s2 = 1;
    int h = kFH, w = kFW;
    static PlanarF32 contiguous(const float* p, int h = kFH, int w = kFW) {
        return PlanarF32{p, ptrdiff_t(h) * w, w, 1, h, w};
    }
};

// Colour correction fused into the conversion: a 3 x 256 table, or gains and biases
// (3 floats each); all null means none. The table wins when both are set.
struct ColourFuse {
    const uint8_t* lut = nullptr;
    const float* gain = nullptr;
    const float* bias = nullptr;
};

// One frame: out (h * w * 3 bytes) receives clip(v * 255, 0, 255) truncated (NaN -> 0),
// interleaved R, G, B and corrected by cc. v is only read.
void rgb_frame(const PlanarF32& v, uint8_t* out, const ColourFuse& cc);

// Colour corrections on interleaved 8-bit pixels (npix pixels of 3 bytes); in may equal out.
void rgb_apply_lut(const uint8_t* in, uint8_t* out, size_t npix, const uint8_t* lut);
void rgb_apply_gain_bias(const uint8_t* in, uint8_t* out, size_t npix, const float* gain, const float* bias);

// Fixed-size pool; tasks of one run() wait for each other only.
class RgbPool {
public:
    explicit RgbPool(int workers);
    int size() const { return size_; }
    // Runs every task, waits for all of them, then rethrows the first failure in task order.
    void run(std::vector<std::function<void()>>& tasks);
    // Same, without rethrowing: errors[i] is the failure of task i or null.
    void run_collect(std::vector<std::function<void()>>& tasks, std::vector<std::exception_ptr>& errors);

private:
    struct Impl;
    Impl* impl_;  // lives for the process
    int size_;
};

// The process-wide pool, created with `workers` threads on first call and kept unchanged.
RgbPool& rgb_shared_pool(int workers);
// The pool if it exists, else nullptr.
RgbPool* rgb_pool_if_exists();

// Contiguous ranges of ceil(n / nt) frames with nt = min(max(1, threads), n).
std::vector<std::pair<size_t, size_t>> rgb_ranges(size_t n, int64_t threads);

// Converts n frames into out (n * h * w * 3 bytes), inline when the worker count is at
// most 1, else on the shared pool. Rethrows the first failing range's error. The frames are
// only read, so they may share memory; never call it from a pool worker.
void rgb_convert_chunk(const PlanarF32* frames, size_t n, uint8_t* out, const ColourFuse& cc, int64_t threads);

}  // namespace velmoria::host
