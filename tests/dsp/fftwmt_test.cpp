#include "dsp/fftwmt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ref/pyref.h"

// Exported by libfftw3f but missing from its header: lets a test see every
// entry into and exit from the planner.
extern "C" void fftwf_set_planner_hooks(void (*before)(void), void (*after)(void));

namespace {

std::vector<std::complex<float>> randomVector(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g;
    std::vector<std::complex<float>> v(n);
    for (auto& x : v) x = {g(rng), g(rng)};
    return v;
}

double maxError(const fftwf_complex* got, const std::vector<std::complex<double>>& want) {
    double worst = 0, scale = 0;
    for (size_t i = 0; i < want.size(); i++) {
        worst = std::max(worst, std::abs(std::complex<double>(got[i][0], got[i][1]) - want[i]));
        scale = std::max(scale, std::abs(want[i]));
    }
    return worst / scale;
}

std::atomic<int> g_in_planner{0};
std::atomic<int> g_most_in_planner{0};
std::atomic<int> g_planner_calls{0};

void beforePlanning() {
    const int now = ++g_in_planner;
    int seen = g_most_in_planner.load();
    while (now > seen && !g_most_in_planner.compare_exchange_weak(seen, now)) {
    }
    g_planner_calls++;
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // widen the window
}

void afterPlanning() { --g_in_planner; }

} // namespace

TEST(FFTWMT, PlansMatchNumpyForwardBackwardAndInPlace) {
    FFTWMT* guard = FFTWMT::getInstance();
    for (int n : {4096, 1000, 17}) {
        const auto x = randomVector(size_t(n), unsigned(n));
        auto* in = fftwf_alloc_complex(size_t(n));
        auto* out = fftwf_alloc_complex(size_t(n));
        for (int sign : {-1, +1}) {
            fftwf_plan p = guard->planAlloc(n, in, out, sign);
            ASSERT_NE(p, nullptr);
            memcpy(in, x.data(), sizeof(fftwf_complex) * size_t(n));
            fftwf_execute(p);
            const auto ref = pyref::run<std::complex<double>>("sigref.py", "fft", x, std::to_string(sign));
            EXPECT_LT(maxError(out, ref), 1e-5) << "n=" << n << " sign=" << sign;

            fftwf_plan inplace = guard->planAlloc(n, in, in, sign);
            memcpy(in, x.data(), sizeof(fftwf_complex) * size_t(n));
            fftwf_execute(inplace);
            EXPECT_LT(maxError(in, ref), 1e-5) << "in place n=" << n;
            guard->planFree(inplace);
            guard->planFree(p);
        }
        fftwf_free(in);
        fftwf_free(out);
    }
    EXPECT_EQ(guard->planAlloc(0, nullptr, nullptr, -1), nullptr);
    EXPECT_EQ(guard->planAlloc(-8, nullptr, nullptr, -1), nullptr);
}

TEST(FFTWMT, ReleasesOnlyWhatItMade) {
    FFTWMT* guard = FFTWMT::getInstance();
    auto* buf = fftwf_alloc_complex(64);

    testing::internal::CaptureStderr();
    guard->planFree(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    fftwf_plan p = guard->planAlloc(64, buf, buf, -1);
    ASSERT_NE(p, nullptr);
    testing::internal::CaptureStderr();
    guard->planFree(p);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    guard->planFree(p);  // second release: reported, nothing destroyed again
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "PlanFree ???");

    // A plan made behind the guard's back is reported and left alive.
    fftwf_plan foreign = fftwf_plan_dft_1d(64, buf, buf, FFTW_FORWARD, FFTW_ESTIMATE);
    testing::internal::CaptureStderr();
    guard->planFree(foreign);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "PlanFree ???");
    fftwf_execute(foreign);
    fftwf_destroy_plan(foreign);
    fftwf_free(buf);
}

TEST(FFTWMT, NamedPlans) {
    FFTWMT* guard = FFTWMT::getInstance();
    auto* buf = fftwf_alloc_complex(256);
    EXPECT_EQ(guard->getPlan("fftwmt-test-named"), nullptr);
    fftwf_plan p = guard->planAlloc("fftwmt-test-named", 256, buf, buf, -1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(guard->planAlloc("fftwmt-test-named", 256, buf, buf, -1), nullptr);
    EXPECT_EQ(guard->getPlan("fftwmt-test-named"), p);
    // Named plans are released by their user, not through planFree (which
    // looks plans up by address); no other test uses this name.
    fftwf_destroy_plan(p);
    fftwf_free(buf);
}

TEST(FFTWMT, OneInstanceEvenWhenFirstUsedFromManyThreads) {
    std::atomic<bool> go{false};
    std::vector<FFTWMT*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); i++)
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            seen[i] = FFTWMT::getInstance();
        });
    go = true;
    for (auto& t : threads) t.join();
    for (FFTWMT* p : seen) EXPECT_EQ(p, seen[0]);
}

// With FFTW's own planner lock replaced by counting hooks, only the guard
// keeps threads out of the planner together; meanwhile other threads execute
// plans, which needs no lock.
TEST(FFTWMT, PlannerNeverRunsInTwoThreadsAtOnce) {
    // Opening FFTW sets its own lock; the counting hooks come after it.
    FFTWMT::makePlannerThreadSafe();
    fftwf_set_planner_hooks(beforePlanning, afterPlanning);
    g_most_in_planner = 0;
    g_planner_calls = 0;
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++)
        threads.emplace_back([t, &bad] {
            FFTWMT* guard = FFTWMT::getInstance();
            const int n = 128 << (t % 4);
            auto* in = fftwf_alloc_complex(size_t(n));
            auto* out = fftwf_alloc_complex(size_t(n));
            for (int round = 0; round < 40; round++) {
                fftwf_plan p = guard->planAlloc(n, in, out, -1);
                if (!p) {
                    bad = true;
                    break;
                }
                for (int i = 0; i < n; i++) {
                    in[i][0] = (i == 1) ? 1.0f : 0.0f;
                    in[i][1] = 0.0f;
                }
                fftwf_execute(p);  // impulse at 1: bin k = exp(-2 pi j k / n)
                const double a = -2 * M_PI * 3 / n;
                if (std::fabs(out[3][0] - cos(a)) > 1e-5 || std::fabs(out[3][1] - sin(a)) > 1e-5) bad = true;
                guard->planFree(p);
            }
            fftwf_free(in);
            fftwf_free(out);
        });
    for (auto& t : threads) t.join();
    fftwf_set_planner_hooks(nullptr, nullptr);
    fftwf_make_planner_thread_safe();  // back to FFTW's own lock for later tests
    EXPECT_FALSE(bad);
    EXPECT_GE(g_planner_calls.load(), 240);
    EXPECT_EQ(g_most_in_planner.load(), 1);
}
