// Run-time choice of the vector kernels: the AVX2 paths give the same bits as the scalar
// ones (separate multiplies and adds, no contraction), only faster.
#pragma once

#include <atomic>

namespace velmoria::s2u {

// Cleared, the kernels take their scalar paths on any CPU (tests compare both paths).
inline std::atomic<bool>& vectors_allowed() {
    static std::atomic<bool> allowed{true};
    return allowed;
}

inline bool have_avx2() {
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return yes && vectors_allowed().load(std::memory_order_relaxed);
}

}  // namespace velmoria::s2u
