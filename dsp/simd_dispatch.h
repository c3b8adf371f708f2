// Run-time choice between a kernel built for AVX2/FMA machines (x86-64-v3)
// and the baseline build. A plain function pointer picked on first use, not
// an ifunc resolver: resolvers run before the sanitizer runtimes start.
//
// TAVEX_KERNELS=baseline in the environment picks the baseline kernels on
// any machine: the tests run both sets where the processor has both.
#pragma once

#include <cstdlib>
#include <cstring>

inline bool kernelsForcedToBaseline() {
    static const bool yes = [] {
        const char* v = getenv("TAVEX_KERNELS");
        return v && strcmp(v, "baseline") == 0;
    }();
    return yes;
}

#if defined(__x86_64__)
#define TAVEX_TARGET_V3 __attribute__((target("arch=x86-64-v3")))
inline bool cpuHasV3() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return !kernelsForcedToBaseline() && __builtin_cpu_supports("x86-64-v3") != 0;
    }();
    return yes;
}
// Enough for kernels built with target("avx2,fma").
inline bool cpuHasAvx2Fma() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return !kernelsForcedToBaseline() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return yes;
}
#else
#define TAVEX_TARGET_V3
inline bool cpuHasV3() { return false; }
inline bool cpuHasAvx2Fma() { return false; }
#endif
