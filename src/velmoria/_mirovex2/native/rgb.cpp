/*
 * Turns planar float frames (channel, row, column) into packed RGB888 by scaling by 255, clipping
 * and truncating, optionally followed by a per-channel 256-entry table built from a colour table
 * or from gain and bias. rgb_frame and rgb_convert_chunk build that table once, and
 * frame_with_table then takes the AVX2 path for rows with unit column stride and the generic
 * row-by-row path otherwise. A chunk is split into contiguous frame ranges that run on a
 * process-wide worker pool. The pool is created on first use, never destroyed and forgotten in
 * forked children. The bindings check shapes and dtypes while holding the GIL and release it for
 * the pixel work.
 */
#include "rgb.hpp"

#include <pthread.h>
#include <immintrin.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "bind.hpp"
#include "interleave.hpp"

namespace py = pybind11;

namespace velmoria::host {

namespace {

#ifndef VELMORIA_RGB_STREAM
// Build with VELMORIA_RGB_STREAM=0 to keep aligned output on ordinary stores.
#define VELMORIA_RGB_STREAM 1
#endif
constexpr bool kStreamOutput = VELMORIA_RGB_STREAM;

// x * 255 clipped to [0, 255] in single precision; NaN gives 0.
inline float scale_clip(float x) {
    float y = x * 255.0f;
    // Each comparison with NaN is false, so NaN becomes 0 at the first step and stays 0.
    y = (y >= 0.0f) ? y : 0.0f;
    y = (y <= 255.0f) ? y : 255.0f;
    return y;
}

// The 8-bit result of gain and bias for channel value v: two separately rounded float
// operations, clamped to [0, 255] (NaN -> 0) and truncated.
inline uint8_t gain_bias_value(uint8_t v, float gain, float bias) {
    // With v 200, gain 1.5 and bias -10, the sum is 290 and clamps to 255. With v 10, gain 0.5 and
    // bias 0.7, the sum is 5.7, which truncates to 5.
    float prod = static_cast<float>(v) * gain;
    float sum = prod + bias;
    sum = (sum >= 0.0f) ? sum : 0.0f;
    sum = (sum <= 255.0f) ? sum : 255.0f;
    return static_cast<uint8_t>(static_cast<int>(sum));
}

// Every correction of 8-bit input is a per-channel table; gain and bias are tabulated.
bool colour_table(const ColourFuse& cc, uint8_t table[3 * 256]) {
    // A colour table takes precedence, and gain is used only together with bias. When neither
    // applies the result is false and callers pass no table.
    if (cc.lut) {
        std::memcpy(table, cc.lut, 3 * 256);
        return true;
    }
    if (cc.gain && cc.bias) {
        for (int c = 0; c < 3; ++c)
            for (int v = 0; v < 256; ++v) table[c * 256 + v] = gain_bias_value(uint8_t(v), cc.gain[c], cc.bias[c]);
        return true;
    }
    return false;
}

// Converts one plane row (w values at stride s) into dst as bytes; the row is only read.
void convert_row(const float* src, ptrdiff_t s, int w, uint8_t* dst) {
    for (int x = 0; x < w; ++x) dst[x] = static_cast<uint8_t>(static_cast<int>(scale_clip(src[x * s])));
}

// Table lookup of a planar row, in place.
inline void lookup_row(uint8_t* row, int w, const uint8_t* t) {
    for (int x = 0; x < w; ++x) row[x] = t[row[x]];
}

// from lets the SSSE3 path hand over only the pixels left after its 16-pixel blocks.
void interleave_scalar(const uint8_t* r, const uint8_t* g, const uint8_t* b, int from, int w, uint8_t* o) {
    for (int x = from; x < w; ++x) {
        o[3 * x] = r[x];
        o[3 * x + 1] = g[x];
        o[3 * x + 2] = b[x];
    }
}

__attribute__((target("ssse3")))
void interleave_ssse3(const uint8_t* r, const uint8_t* g, const uint8_t* b, int w, uint8_t* o) {
    int x = 0;
    // For w 40, two blocks cover pixels 0-31 and the scalar loop does 32-39.
    for (; x + 16 <= w; x += 16)
        simd::interleave16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + x)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x)), o + 3 * x);
    interleave_scalar(r, g, b, x, w, o);
}

bool have_ssse3() {
    // The result is cached in a function-local static, so CPUID is queried once.
    // __builtin_cpu_init is called first because this can run before the compiler's own
    // initialisation.
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
    return yes;
}

bool have_avx2() {
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return yes;
}

inline void interleave(const uint8_t* r, const uint8_t* g, const uint8_t* b, int w, uint8_t* o) {
    if (have_ssse3()) interleave_ssse3(r, g, b, w, o);
    else interleave_scalar(r, g, b, 0, w, o);
}

// Any CPU, any strides: row by row through a small planar scratch.
void frame_generic(const PlanarF32& v, uint8_t* out, const uint8_t* table) {
    // Each thread has its own scratch, so pool workers never share it. It grows to 3 * w bytes and
    // is reused across frames.
    thread_local std::vector<uint8_t> scratch;
    const int w = v.w;
    if (scratch.size() < size_t(3) * w) scratch.resize(size_t(3) * w);
    uint8_t* r0 = scratch.data();
    uint8_t* r1 = r0 + w;
    uint8_t* r2 = r1 + w;
    for (int y = 0; y < v.h; ++y) {
        // s0, s1 and s2 are the channel, row and column strides in floats, so any NumPy layout
        // with float-aligned strides works here.
        const float* row = v.data + ptrdiff_t(y) * v.s1;
        convert_row(row, v.s2, w, r0);
        convert_row(row + v.s0, v.s2, w, r1);
        convert_row(row + 2 * v.s0, v.s2, w, r2);
        if (table) {
            lookup_row(r0, w, table);
            lookup_row(r1, w, table + 256);
            lookup_row(r2, w, table + 512);
        }
        // Output rows are packed at w * 3 bytes with no padding.
        interleave(r0, r1, r2, w, out + size_t(y) * w * 3);
    }
}

// 8 floats -> 8 int32 of clip(x * 255, 0, 255), truncated. vmaxps returns its second operand
// when the first is NaN, so NaN becomes 0 before the conversion.
__attribute__((target("avx2"))) inline __m256i ints8_avx2(const float* q) {
    const __m256 k255 = _mm256_set1_ps(255.0f);
    __m256 y = _mm256_mul_ps(_mm256_loadu_ps(q), k255);
    y = _mm256_max_ps(y, _mm256_setzero_ps());
    y = _mm256_min_ps(y, k255);
    return _mm256_cvttps_epi32(y);
}

// 32 floats -> 32 bytes in pixel order.
__attribute__((target("avx2"))) inline __m256i bytes32_avx2(const float* p) {
    const __m256i a = ints8_avx2(p), b = ints8_avx2(p + 8), c = ints8_avx2(p + 16), d = ints8_avx2(p + 24);
    // Packing works per 128-bit lane; the permutation restores pixel order.
    const __m256i q = _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d));
    // After the two packs, the dwords hold pixels 0-3, 8-11, 16-19, 24-27, 4-7, 12-15, 20-23 and
    // 28-31. The indices 0,4,1,5,2,6,3,7 put them back in order as 0-3, 4-7 and so on.
    return _mm256_permutevar8x32_epi32(q, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Contiguous rows on an AVX2 CPU: each row of the three planes is read once and its 32-pixel
// blocks are scaled, clipped, converted, looked up and interleaved in registers. With `stream`
// the output (16-byte aligned rows) bypasses the cache: nothing reads it back during the chunk.
template <bool Stream>
__attribute__((target("avx2"))) void frame_avx2(const PlanarF32& v, uint8_t* out, const uint8_t* table) {
    // vpshufb shuffles each 128-bit lane on its own, so the 16-pixel SSSE3 masks are copied into
    // both lanes. Lane 0 of each plane vector holds pixels 0-15 and lane 1 holds pixels 16-31.
    __m256i mask[3][3];
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k) mask[c][k] = _mm256_broadcastsi128_si256(simd::interleave_mask(c, k));
    const int w = v.w;
    // Bytes cannot be looked up in registers, so when a table is used each block is stored, looked
    // up byte by byte and reloaded.
    alignas(32) uint8_t blk[3][32];
    for (int y = 0; y < v.h; ++y) {
        const float* r = v.data + ptrdiff_t(y) * v.s1;
        const float* g = r + v.s0;
        const float* b = g + v.s0;
        uint8_t* o = out + size_t(y) * w * 3;
        int x = 0;
        for (; x + 32 <= w; x += 32) {
            __m256i R = bytes32_avx2(r + x), G = bytes32_avx2(g + x), B = bytes32_avx2(b + x);
            if (table) {
                _mm256_store_si256(reinterpret_cast<__m256i*>(blk[0]), R);
                _mm256_store_si256(reinterpret_cast<__m256i*>(blk[1]), G);
                _mm256_store_si256(reinterpret_cast<__m256i*>(blk[2]), B);
                for (int c = 0; c < 3; ++c)
                    for (int i = 0; i < 32; ++i) blk[c][i] = table[256 * c + blk[c][i]];
                R = _mm256_load_si256(reinterpret_cast<const __m256i*>(blk[0]));
                G = _mm256_load_si256(reinterpret_cast<const __m256i*>(blk[1]));
                B = _mm256_load_si256(reinterpret_cast<const __m256i*>(blk[2]));
            }
            __m256i t[3];
            for (int k = 0; k < 3; ++k)
                t[k] = _mm256_or_si256(
                    _mm256_or_si256(_mm256_shuffle_epi8(R, mask[0][k]), _mm256_shuffle_epi8(G, mask[1][k])),
                    _mm256_shuffle_epi8(B, mask[2][k]));
            // Lane 0 of t[k] holds output bytes 16k.., lane 1 bytes 48 + 16k.. of this block.
            const __m256i v0 = _mm256_permute2x128_si256(t[0], t[1], 0x20);
            // v0 takes output bytes 0-31 (lane 0 of t[0] and t[1]), v1 takes bytes 32-63 (lane 0
            // of t[2], lane 1 of t[0]) and v2 takes bytes 64-95 (lane 1 of t[1] and t[2]).
            const __m256i v1 = _mm256_permute2x128_si256(t[2], t[0], 0x30);
            const __m256i v2 = _mm256_permute2x128_si256(t[1], t[2], 0x31);
            uint8_t* d = o + 3 * x;
            if constexpr (Stream) {
                const __m256i vs[3] = {v0, v1, v2};
                for (int k = 0; k < 3; ++k) {
                    // Streaming stores need 16-byte alignment. Each block starts at 96 * (x / 32)
                    // bytes into a row, so this holds whenever out is aligned and w * 3 is a
                    // multiple of 16.
                    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32 * k), _mm256_castsi256_si128(vs[k]));
                    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32 * k + 16), _mm256_extracti128_si256(vs[k], 1));
                }
            } else {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v0);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32), v1);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 64), v2);
            }
        }
        // The last w % 32 pixels use the same scale, clip and truncation as the vector blocks.
        for (; x < w; ++x) {
            for (int c = 0; c < 3; ++c) {
                uint8_t q = static_cast<uint8_t>(static_cast<int>(scale_clip((r + ptrdiff_t(c) * v.s0)[x])));
                o[3 * x + c] = table ? table[256 * c + q] : q;
            }
        }
    }
    // The fence orders the weakly ordered streaming stores before anything this thread stores
    // later.
    if constexpr (Stream) _mm_sfence();
}

void frame_with_table(const PlanarF32& v, uint8_t* out, const uint8_t* table) {
    if (v.s2 == 1 && have_avx2()) {
        // Streaming is used only when every row start and block start falls on 16 bytes.
        const bool aligned = (reinterpret_cast<uintptr_t>(out) % 16 == 0) && (size_t(v.w) * 3) % 16 == 0;
        if (aligned && kStreamOutput) frame_avx2<true>(v, out, table);
        else frame_avx2<false>(v, out, table);
        return;
    }
    frame_generic(v, out, table);
}

}  // namespace

void rgb_frame(const PlanarF32& v, uint8_t* out, const ColourFuse& cc) {
    // Each call builds its table on the stack, so frames converted concurrently share no state.
    uint8_t table[3 * 256];
    frame_with_table(v, out, colour_table(cc, table) ? table : nullptr);
}

void rgb_apply_lut(const uint8_t* in, uint8_t* out, size_t npix, const uint8_t* lut) {
    // in may equal out: each byte is read before it is written.
    for (size_t i = 0; i < npix; ++i) {
        out[3 * i] = lut[in[3 * i]];
        out[3 * i + 1] = lut[256 + in[3 * i + 1]];
        out[3 * i + 2] = lut[512 + in[3 * i + 2]];
    }
}

// Builds the same table that frame conversion uses, so gain and bias give the same bytes on both
// paths.
void rgb_apply_gain_bias(const uint8_t* in, uint8_t* out, size_t npix, const float* gain, const float* bias) {
    ColourFuse cc;
    cc.gain = gain;
    cc.bias = bias;
    uint8_t table[3 * 256];
    colour_table(cc, table);
    rgb_apply_lut(in, out, npix, table);
}

// ---------------------------------------------------------------- worker pool

struct RgbPool::Impl {
    // mu guards queue, and cv wakes workers when jobs are added.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
};

namespace {
// Set per worker thread and read when Python code first runs there.
thread_local const char* t_worker_name = nullptr;
}

// The pool has at least one worker. Each detached thread holds only the Impl pointer and loops
// forever, so nothing ever joins or stops it.
RgbPool::RgbPool(int workers) : impl_(new Impl), size_(std::max(1, workers)) {
    for (int i = 0; i < size_; ++i) {
        std::thread([impl = impl_, i] {
            // A thread-local static, so the pointer kept in t_worker_name stays valid for the
            // thread's lifetime. Linux limits thread names to 15 characters.
            static thread_local std::string name;
            name = "m2-rgb-" + std::to_string(i);
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            t_worker_name = name.c_str();
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock<std::mutex> lk(impl->mu);
                    // The predicate guards against spurious wakeups.
                    impl->cv.wait(lk, [&] { return !impl->queue.empty(); });
                    job = std::move(impl->queue.front());
                    impl->queue.pop_front();
                }
                // The job runs outside the lock, so other workers can dequeue meanwhile.
                job();
            }
        }).detach();
    }
}

// Each wrapper stores its task's exception in that task's slot and counts down left. The caller
// blocks until all of them finish, which keeps the referenced locals alive for the wrappers.
void RgbPool::run_collect(std::vector<std::function<void()>>& tasks, std::vector<std::exception_ptr>& errors) {
    errors.assign(tasks.size(), nullptr);
    std::mutex done_mu;
    std::condition_variable done_cv;
    size_t left = tasks.size();
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        for (size_t i = 0; i < tasks.size(); ++i) {
            impl_->queue.emplace_back([&, i] {
                try {
                    tasks[i]();
                } catch (...) {
                    errors[i] = std::current_exception();
                }
                // Decrementing under done_mu, which the waiter's predicate also reads, rules out a
                // lost wakeup.
                std::lock_guard<std::mutex> dl(done_mu);
                if (--left == 0) done_cv.notify_all();
            });
        }
    }
    impl_->cv.notify_all();
    std::unique_lock<std::mutex> dl(done_mu);
    done_cv.wait(dl, [&] { return left == 0; });
}

// Waits for every task, then rethrows the earliest failure in task order.
void RgbPool::run(std::vector<std::function<void()>>& tasks) {
    std::vector<std::exception_ptr> errors;
    run_collect(tasks, errors);
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

namespace {
std::mutex g_pool_mu;
RgbPool* g_pool = nullptr;  // never destroyed: its threads live until the process ends

// A forked child has none of the parent's workers: it makes its own pool on first use.
void forget_pool_in_child() {
    // Only the forking thread survives in the child, so a mutex that another parent thread held
    // would stay locked there. The mutex is rebuilt in place instead.
    new (&g_pool_mu) std::mutex();
    g_pool = nullptr;
}
// Registers the child handler when this library is loaded.
const int g_atfork = pthread_atfork(nullptr, nullptr, forget_pool_in_child);
}  // namespace

// workers matters only on the first call; later calls return the existing pool whatever its size.
RgbPool& rgb_shared_pool(int workers) {
    std::lock_guard<std::mutex> lk(g_pool_mu);
    if (!g_pool) g_pool = new RgbPool(workers);
    return *g_pool;
}

RgbPool* rgb_pool_if_exists() {
    std::lock_guard<std::mutex> lk(g_pool_mu);
    return g_pool;
}

std::vector<std::pair<size_t, size_t>> rgb_ranges(size_t n, int64_t threads) {
    std::vector<std::pair<size_t, size_t>> r;
    if (n == 0) return r;
    // For n 10 and 4 threads, the step is 3 and the ranges are [0,3), [3,6), [6,9), [9,10). With 6
    // threads the step is 2, giving 5 ranges.
    const size_t nt = size_t(std::min<int64_t>(std::max<int64_t>(1, threads), int64_t(n)));
    const size_t step = (n + nt - 1) / nt;
    for (size_t lo = 0; lo < n; lo += step) r.emplace_back(lo, std::min(lo + step, n));
    return r;
}

void rgb_convert_chunk(const PlanarF32* frames, size_t n, uint8_t* out, const ColourFuse& cc, int64_t threads) {
    uint8_t table_store[3 * 256];
    // One table serves every task. It lives on this stack, which stays valid because pool.run
    // blocks until all tasks finish.
    const uint8_t* table = colour_table(cc, table_store) ? table_store : nullptr;
    auto convert = [=](size_t lo, size_t hi) {
        for (size_t k = lo; k < hi; ++k) {
            const PlanarF32& v = frames[k];
            // Frame k's output begins at k * h * w * 3, which assumes every frame has the same
            // size.
            frame_with_table(v, out + k * size_t(v.h) * v.w * 3, table);
        }
    };
    const int64_t nt = std::min<int64_t>(std::max<int64_t>(1, threads), int64_t(n));
    // A single range runs on the calling thread and never creates the pool.
    if (nt <= 1) {
        convert(0, n);
        return;
    }
    RgbPool& pool = rgb_shared_pool(int(nt));
    std::vector<std::function<void()>> tasks;
    for (auto [lo, hi] : rgb_ranges(n, nt)) tasks.emplace_back([=] { convert(lo, hi); });
    pool.run(tasks);
}

// ---------------------------------------------------------------- bindings

namespace {

using u8c = py::array_t<uint8_t, py::array::c_style>;
using f32c = py::array_t<float, py::array::c_style>;

// A writeable float32 (3, FH, FW) array as a strided planar frame.
PlanarF32 planar_of(const py::array& a) {
    PlanarF32 v;
    v.data = static_cast<const float*>(a.data());
    // fast_form has checked that the byte strides divide by 4, so these element strides are exact.
    v.s0 = a.strides(0) / py::ssize_t(sizeof(float));
    v.s1 = a.strides(1) / py::ssize_t(sizeof(float));
    v.s2 = a.strides(2) / py::ssize_t(sizeof(float));
    v.h = int(a.shape(1));
    v.w = int(a.shape(2));
    return v;
}

bool fast_form(const py::handle& h) {
    if (!py::isinstance<py::array>(h)) return false;
    auto a = py::reinterpret_borrow<py::array>(h);
    const py::dtype dt = a.dtype();
    // Accepts float32 in native, little-endian or unspecified byte order, and rejects big-endian.
    if (dt.num() != py::detail::npy_api::NPY_FLOAT_ || dt.byteorder() == '>') return false;
    if (a.ndim() != 3 || a.shape(0) != 3 || a.shape(1) != kFH || a.shape(2) != kFW) return false;
    if (!a.writeable()) return false;
    for (int i = 0; i < 3; ++i)
        if (a.strides(i) % py::ssize_t(sizeof(float)) != 0) return false;
    return true;
}

// Converted arrays are kept in caller-owned holders, so the raw pointers in the result stay valid
// after the GIL is released. With only one of gain and bias, no correction applies.
ColourFuse fuse_of(const py::object& lut, const py::object& gain, const py::object& bias, u8c& lut_a, f32c& gain_a,
                   f32c& bias_a) {
    ColourFuse cc;
    if (!lut.is_none()) {
        lut_a = lut.cast<u8c>();
        if (lut_a.size() != 3 * 256) throw py::value_error("colour table must hold 3 x 256 values");
        cc.lut = lut_a.data();
    } else if (!gain.is_none() && !bias.is_none()) {
        gain_a = gain.cast<f32c>();
        bias_a = bias.cast<f32c>();
        if (gain_a.size() != 3 || bias_a.size() != 3) throw py::value_error("gain and bias must hold 3 values");
        cc.gain = gain_a.data();
        cc.bias = bias_a.data();
    }
    return cc;
}

// Runs Python callables on the shared pool; the GIL is taken per task.
void run_python_tasks(const py::list& fns, int64_t threads) {
    std::vector<py::object> held;
    // The tasks capture held by reference. This stays valid because run_collect returns only after
    // every task has run.
    for (auto f : fns) held.push_back(py::reinterpret_borrow<py::object>(f));
    const int workers = int(std::max<int64_t>(1, threads));
    std::vector<std::function<void()>> tasks;
    for (size_t i = 0; i < held.size(); ++i) {
        tasks.emplace_back([&held, i] {
            py::gil_scoped_acquire gil;
            thread_local bool named = false;
            if (!named) {
                named = true;
                // The extra reference keeps the worker's thread state alive between tasks, so the
                // thread's Python name is set only once.
                gil.inc_ref();  // keep this worker's thread state (and its Python name) for good
                if (t_worker_name) py::module_::import("threading").attr("current_thread")().attr("name") = t_worker_name;
            }
            held[i]();
        });
    }
    std::vector<std::exception_ptr> errors;
    {
        // Released while waiting, because every task must take the GIL; keeping it would block
        // them all.
        py::gil_scoped_release nogil;
        RgbPool& pool = rgb_shared_pool(workers);
        pool.run_collect(tasks, errors);
    }
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace

void bind_rgb(py::module_& m) {
    m.def(
        "_rgb_fast_form", [](py::handle v) { return fast_form(v); }, py::arg("v"),
        "Whether a frame can be converted in place: float32 array of shape (3, FH, FW), writeable.");
    m.def(
        "_rgb_chunk_fast",
        [](py::list frames, u8c out, py::object lut, py::object gain, py::object bias, int64_t threads) {
            const size_t n = frames.size();
            // out must hold exactly n frames of FH x FW x 3 bytes.
            if (size_t(out.size()) != n * kFrameBytes) throw py::value_error("output of wrong size");
            std::vector<PlanarF32> views;
            std::vector<py::array> held;
            for (auto f : frames) {
                if (!fast_form(f)) throw py::value_error("frame not in fast form");
                // Holding the arrays keeps their data alive while the GIL is released.
                held.push_back(py::reinterpret_borrow<py::array>(f));
                views.push_back(planar_of(held.back()));
            }
            u8c la;
            f32c ga, ba;
            ColourFuse cc = fuse_of(lut, gain, bias, la, ga, ba);
            uint8_t* dst = out.mutable_data();
            py::gil_scoped_release nogil;
            rgb_convert_chunk(views.data(), n, dst, cc, threads);
        },
        py::arg("frames"), py::arg("out"), py::arg("lut"), py::arg("gain"), py::arg("bias"), py::arg("threads"));
    m.def(
        "_rgb_frame_fast",
        [](py::array v, py::array_t<uint8_t> out, py::object lut, py::object gain, py::object bias) {
            if (!fast_form(v)) throw py::value_error("frame not in fast form");
            if (out.size() != py::ssize_t(kFrameBytes) || !out.writeable() ||
                !(out.flags() & py::array::c_style))
                throw py::value_error("output frame must be a writeable contiguous FH x FW x 3 array");
            u8c la;
            f32c ga, ba;
            ColourFuse cc = fuse_of(lut, gain, bias, la, ga, ba);
            PlanarF32 pv = planar_of(v);
            uint8_t* dst = out.mutable_data();
            py::gil_scoped_release nogil;
            rgb_frame(pv, dst, cc);
        },
        py::arg("v"), py::arg("out"), py::arg("lut"), py::arg("gain"), py::arg("bias"));
    m.def(
        "_rgb_clip_hwc",
        [](py::array y) {
            // y: (3, H, W) float32 or float64 holding values already scaled by 255.
            if (y.ndim() != 3) throw py::value_error("axes of a planar frame cannot be moved: need 3 dimensions");
            const py::ssize_t c = y.shape(0), h = y.shape(1), w = y.shape(2);
            py::array_t<uint8_t> out({h, w, c});
            uint8_t* o = out.mutable_data();
            // A generic lambda handles both float widths. Strides are in bytes, so addressing goes
            // through a char pointer.
            auto run = [&](auto* p) {
                using T = std::remove_pointer_t<decltype(p)>;
                const py::ssize_t s0 = y.strides(0), s1 = y.strides(1), s2 = y.strides(2);
                const char* base = static_cast<const char*>(y.data());
                py::gil_scoped_release nogil;
                for (py::ssize_t r = 0; r < h; ++r)
                    for (py::ssize_t x = 0; x < w; ++x)
                        for (py::ssize_t k = 0; k < c; ++k) {
                            T v = *reinterpret_cast<const T*>(base + k * s0 + r * s1 + x * s2);
                            // NaN fails both comparisons and, at the first step, becomes 0. The
                            // value is then truncated.
                            v = (v >= T(0)) ? v : T(0);
                            v = (v <= T(255)) ? v : T(255);
                            o[(r * w + x) * c + k] = static_cast<uint8_t>(static_cast<int>(v));
                        }
            };
            const py::dtype dt = y.dtype();
            // Big-endian data is rejected; all other byte orders are read natively.
            const bool native = dt.byteorder() != '>';
            if (native && dt.num() == py::detail::npy_api::NPY_FLOAT_) run(static_cast<float*>(nullptr));
            else if (native && dt.num() == py::detail::npy_api::NPY_DOUBLE_) run(static_cast<double*>(nullptr));
            else throw py::type_error("float32 or float64 frame required");
            return out;
        },
        py::arg("y"));
    m.def(
        "_cc_apply_table",
        [](u8c rgb, py::object lut, py::object gain, py::object bias) {
            if (rgb.ndim() < 1 || rgb.shape(rgb.ndim() - 1) != 3)
                throw py::value_error("the last axis must hold the three channels");
            u8c la;
            f32c ga, ba;
            ColourFuse cc = fuse_of(lut, gain, bias, la, ga, ba);
            std::vector<py::ssize_t> shape(rgb.shape(), rgb.shape() + rgb.ndim());
            py::array_t<uint8_t> out(shape);
            // The last axis is 3, so the element count divides by 3 into pixels.
            const size_t npix = size_t(rgb.size()) / 3;
            const uint8_t* src = rgb.data();
            uint8_t* dst = out.mutable_data();
            py::gil_scoped_release nogil;
            if (cc.lut) rgb_apply_lut(src, dst, npix, cc.lut);
            else rgb_apply_gain_bias(src, dst, npix, cc.gain, cc.bias);
            return out;
        },
        py::arg("rgb"), py::arg("lut"), py::arg("gain"), py::arg("bias"));
    m.def("_rgb_run_tasks", &run_python_tasks, py::arg("fns"), py::arg("threads"),
          "Run callables on the shared pool, wait for all, raise the first failure in order.");
    m.def(
        "_rgb_pool_size",
        [] {
            RgbPool* p = rgb_pool_if_exists();
            // 0 until the pool has been created.
            return p ? p->size() : 0;
        },
        "Workers of the shared pool, 0 before it exists.");
    // Returns the size of the existing pool if there is one, not n.
    m.def(
        "_rgb_pool_create", [](int n) { return rgb_shared_pool(n).size(); }, py::arg("n"),
        "Create the shared pool with n workers unless it exists; returns its size.");
}

}  // namespace velmoria::host
