#include "picture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace velmoria::runtimes {
namespace {

constexpr int kBits = 11;
constexpr int kOne = 1 << kBits;  // weight of a whole pixel

void check_side(int v, const char* what) {
    if (v < 1 || v > kMaxSide)
        throw BadSize(std::string(what) + " must be 1 to " + std::to_string(kMaxSide) + " pixels, not " +
                      std::to_string(v));
}

// One axis of the scale: for every target position, the two source positions and the weight
// of the second one. Pixel centres map onto pixel centres; beyond the edges the edge repeats.
struct Taps {
    std::vector<int> lo, hi, w;
};

Taps taps(int src, int dst) {
    Taps t;
    t.lo.resize(size_t(dst));
    t.hi.resize(size_t(dst));
    t.w.resize(size_t(dst));
    const double step = double(src) / double(dst);
    for (int d = 0; d < dst; ++d) {
        double f = (d + 0.5) * step - 0.5;
        if (f < 0.0) f = 0.0;
        int lo = int(std::floor(f));
        if (lo > src - 1) lo = src - 1;
        const int hi = std::min(lo + 1, src - 1);
        int w = int(std::lround((f - lo) * kOne));
        if (hi == lo) w = 0;
        t.lo[size_t(d)] = lo;
        t.hi[size_t(d)] = hi;
        t.w[size_t(d)] = std::clamp(w, 0, kOne);
    }
    return t;
}

void copy_row(const uint8_t* s, uint8_t* d, int n, bool swap) {
    if (!swap) {
        std::memcpy(d, s, size_t(n) * 3);
        return;
    }
    for (int i = 0; i < n; ++i) {
        d[3 * i] = s[3 * i + 2];
        d[3 * i + 1] = s[3 * i + 1];
        d[3 * i + 2] = s[3 * i];
    }
}

// One source row scaled across: values times kOne. The taps are byte offsets into the row.
template <bool Swap>
void scale_row(const uint8_t* __restrict s, const int* __restrict lo, const int* __restrict hi,
               const int* __restrict w, int n, int32_t* __restrict out) {
    constexpr int c0 = Swap ? 2 : 0, c2 = Swap ? 0 : 2;
    for (int i = 0; i < n; ++i) {
        const uint8_t* a = s + lo[i];
        const uint8_t* b = s + hi[i];
        const int32_t wb = w[i], wa = kOne - wb;
        out[0] = int32_t(a[c0]) * wa + int32_t(b[c0]) * wb;
        out[1] = int32_t(a[1]) * wa + int32_t(b[1]) * wb;
        out[2] = int32_t(a[c2]) * wa + int32_t(b[c2]) * wb;
        out += 3;
    }
}

// Wider vector units, when the processor has them, for the loop that touches every byte of the
// canvas; the choice is made once, when the module loads.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__)
#define VELMORIA_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VELMORIA_WIDE_CLONES
#endif

// out[i] = round((a[i] * wa + b[i] * wb) / kOne**2). a and b hold at most 255 * kOne and
// wa + wb = kOne, so the blend stays below 2**31 in 32-bit integers.
VELMORIA_WIDE_CLONES
void blend_rows(const int32_t* __restrict a, const int32_t* __restrict b, int32_t wa, int32_t wb,
                uint8_t* __restrict out, size_t n) {
    constexpr int32_t kRound = int32_t(1) << (2 * kBits - 1);
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t((a[i] * wa + b[i] * wb + kRound) >> (2 * kBits));
}

}  // namespace

FitRect fit_rect(int sw, int sh, int dw, int dh) {
    check_side(sw, "picture width");
    check_side(sh, "picture height");
    check_side(dw, "output width");
    check_side(dh, "output height");
    FitRect r;
    // Compare dw / sw with dh / sh without rounding: the tighter side sets the scale.
    if (int64_t(dw) * sh <= int64_t(dh) * sw) {
        r.w = dw;
        r.h = int((int64_t(sh) * dw * 2 + sw) / (int64_t(sw) * 2));  // rounded to nearest
    } else {
        r.h = dh;
        r.w = int((int64_t(sw) * dh * 2 + sh) / (int64_t(sh) * 2));
    }
    r.w = std::clamp(r.w, 1, dw);
    r.h = std::clamp(r.h, 1, dh);
    r.x = (dw - r.w) / 2;
    r.y = (dh - r.h) / 2;
    return r;
}

void compose_fit(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh, bool swap) {
    const FitRect r = fit_rect(sw, sh, dw, dh);
    const size_t drow = size_t(dw) * 3;
    // Bars: the rows above and below, then the margins left and right of every picture row.
    std::memset(dst, 0, drow * size_t(r.y));
    std::memset(dst + drow * size_t(r.y + r.h), 0, drow * size_t(dh - r.y - r.h));
    for (int y = r.y; y < r.y + r.h; ++y) {
        uint8_t* row = dst + drow * size_t(y);
        std::memset(row, 0, size_t(r.x) * 3);
        std::memset(row + size_t(r.x + r.w) * 3, 0, size_t(dw - r.x - r.w) * 3);
    }
    const size_t srow = size_t(sw) * 3;
    if (r.w == sw && r.h == sh) {
        for (int y = 0; y < sh; ++y)
            copy_row(src + srow * size_t(y), dst + drow * size_t(r.y + y) + size_t(r.x) * 3, sw, swap);
        return;
    }
    Taps tx = taps(sw, r.w);
    for (int& v : tx.lo) v *= 3;
    for (int& v : tx.hi) v *= 3;
    const Taps ty = taps(sh, r.h);
    const size_t n = size_t(r.w) * 3;
    // The two source rows in use, scaled across; consecutive target rows mostly share them.
    std::vector<int32_t> buf_a(n), buf_b(n);
    int32_t* rows[2] = {buf_a.data(), buf_b.data()};
    int have[2] = {-1, -1};
    auto row_of = [&](int sy, int keep) -> const int32_t* {
        for (int k = 0; k < 2; ++k)
            if (have[k] == sy) return rows[k];
        // Never overwrite the row the caller still holds; else replace the older of the two
        // (rows are asked for in rising order).
        const int k = keep >= 0 ? 1 - keep : (have[0] <= have[1] ? 0 : 1);
        const uint8_t* line = src + srow * size_t(sy);
        if (swap)
            scale_row<true>(line, tx.lo.data(), tx.hi.data(), tx.w.data(), r.w, rows[k]);
        else
            scale_row<false>(line, tx.lo.data(), tx.hi.data(), tx.w.data(), r.w, rows[k]);
        have[k] = sy;
        return rows[k];
    };
    for (int y = 0; y < r.h; ++y) {
        const int32_t* a = row_of(ty.lo[size_t(y)], -1);
        const int keep = a == rows[0] ? 0 : 1;
        const int32_t* b = row_of(ty.hi[size_t(y)], keep);
        const int32_t wb = ty.w[size_t(y)];
        blend_rows(a, b, kOne - wb, wb, dst + drow * size_t(r.y + y) + size_t(r.x) * 3, n);
    }
}

}  // namespace velmoria::runtimes
