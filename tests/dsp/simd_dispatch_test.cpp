// The kernel choice follows the processor, unless the tests ask for the
// baseline kernels (the "baseline." runs of this binary).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "dsp/simd_dispatch.h"

TEST(KernelChoice, FollowsTheProcessorOrTheBaselineRequest) {
    const char* v = getenv("TAVEX_KERNELS");
    const bool baseline = v && strcmp(v, "baseline") == 0;
    EXPECT_EQ(kernelsForcedToBaseline(), baseline);
#if defined(__x86_64__)
    __builtin_cpu_init();
    EXPECT_EQ(cpuHasV3(), !baseline && __builtin_cpu_supports("x86-64-v3"));
    EXPECT_EQ(cpuHasAvx2Fma(), !baseline && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
#else
    EXPECT_FALSE(cpuHasV3());
#endif
}
