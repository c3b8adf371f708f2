// Several tasks run receive chains at once: our blocks plan through the FFT
// guard while liquid-dsp plans FFTW directly, so the planner is made
// thread-safe first. Each thread must get exactly the single-threaded result.
#include <gtest/gtest.h>

#include <complex>  // before liquid.h: its complex type is then std::complex
#include <liquid/liquid.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "dsp/agc.h"
#include "dsp/ddc.h"
#include "dsp/fastfir_bandpass.h"
#include "dsp/fftwmt.h"
#include "dsp/fractional_resampler.h"

namespace {

// A DDC-like chain: 2.4 MS/s -> 75 kHz -> band-pass -> 25 kHz -> AGC, with
// blocks rebuilt every round (fresh plans), plus a liquid FFT planned and
// run beside it. Returns a checksum of everything produced.
double runChain(int rounds, unsigned seed) {
    std::vector<TYPECPX> x(65536);
    for (size_t k = 0; k < x.size(); k++) {
        const double ph = 2 * M_PI * (0.13 + 0.001 * seed) * double(k);
        x[k] = TYPECPX{float(0.3 * cos(ph)), float(0.3 * sin(ph))};
    }
    double sum = 0;
    for (int r = 0; r < rounds; r++) {
        CDownConvert ddc;
        const int stage_rate = ddc.SetDataRate(2400000, 25000);
        ddc.SetFrequency(-float((0.13 + 0.001 * seed) * 2400000.0));  // the tone to 0 Hz
        CFastFIR fir;
        fir.SetupParameters(-12500, 12500, 0, float(stage_rate));
        CFractResampler rs;
        rs.Init(8192);
        CAgc agc;
        agc.SetParameters(true, true, -120, 20, 2, 200, 25000);

        std::vector<TYPECPX> work = x, filtered(8192), resampled(8192);
        const int s = ddc.ProcessData(int(work.size()), work.data(), work.data());
        const int f = fir.ProcessData(unsigned(s), work.data(), filtered.data(), unsigned(filtered.size()));
        const int n = rs.Resample(unsigned(f), float(stage_rate) / 25000.0f, filtered.data(), resampled.data());
        agc.ProcessData(n, resampled.data(), resampled.data());
        for (int k = 0; k < n; k++) sum += double(resampled[size_t(k)].re) - 0.5 * double(resampled[size_t(k)].im);

        std::vector<liquid_float_complex> a(1024), b(1024);
        for (size_t k = 0; k < a.size(); k++) a[k] = liquid_float_complex(x[k].re, x[k].im);
        fftplan plan = fft_create_plan(1024, a.data(), b.data(), LIQUID_FFT_FORWARD, 0);
        fft_execute(plan);
        fft_destroy_plan(plan);
        sum += double(std::abs(b[133]));
    }
    return sum;
}

} // namespace

TEST(DspChains, ParallelTasksGetTheSingleThreadedResult) {
    FFTWMT::makePlannerThreadSafe();
    constexpr int kThreads = 6, kRounds = 8;
    std::vector<double> expected(kThreads);
    for (int t = 0; t < kThreads; t++) expected[size_t(t)] = runChain(kRounds, unsigned(t));

    std::vector<double> got(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            got[size_t(t)] = runChain(kRounds, unsigned(t));
        });
    go = true;
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(got[size_t(t)], expected[size_t(t)]) << "thread " << t;
        EXPECT_TRUE(std::isfinite(got[size_t(t)]));
        EXPECT_NE(got[size_t(t)], 0.0);
    }
}
