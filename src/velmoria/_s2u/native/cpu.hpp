// Run-time choice of the vector kernels: the AVX2 paths give the same bits as the scalar
// ones (separate multiplies and adds, no contraction), only faster.
#pragma once

namespace velmoria::s2u {

inline bool have_avx2() {
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return yes;
}

inline bool have_ssse3() {
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
    return yes;
}

}  // namespace velmoria::s2u
