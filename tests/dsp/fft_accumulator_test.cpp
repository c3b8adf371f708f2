/*
 * Tests FFTAccumulator, which cuts a stream of CF32 blocks into N-sample transforms, averages K of
 * them and queues the levels in dB with a time stamp. Each test wraps samples in a block, pushes
 * it with pushIQ, whose return value is the number of queued results, and takes results out with
 * pop. Sample count, not block boundaries, decides when a result is due, so leftovers carry over
 * from one push to the next. Expected levels come from a numpy reference or are worked out by
 * hand. The last test adds a second thread, since pop behaves differently for the thread that
 * feeds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dsp/fft_accumulator.h"
#include "tests/dsp/ref/fft_accumulator_ref.h"
#include "tests/dsp/test_signals.h"

namespace {

using spectrum_ref::Tone;

using testsig::BlockPtr;

// Copies the samples, so x may be a temporary. Callers pass the result's get() straight to pushIQ,
// and the block dies at the end of that statement; pushIQ therefore has to be done with the
// samples when it returns.
BlockPtr makeBlock(const std::vector<TYPECPX>& x, int64_t center, int64_t rate, int64_t ts) {
    BlockPtr b(CpxBlockAlloc(int(x.size()), 1, CF32));
    memcpy(b->data, x.data(), x.size() * sizeof(TYPECPX));
    b->length = uint32_t(x.size());
    b->center_freq = center;
    b->samplerate = rate;
    b->timestamp = ts;
    return b;
}

// pop hands over a raw pointer that the caller owns; false means do not wait, so an empty queue
// gives nullptr.
std::unique_ptr<DVector> popNow(FFTAccumulator& acc) { return std::unique_ptr<DVector>(acc.pop(false)); }

}  // namespace

TEST(FFTAccumulator, Config) {
    EXPECT_THROW(FFTAccumulator(0, 10), std::invalid_argument);
    EXPECT_THROW(FFTAccumulator(1024, 0), std::invalid_argument);
    FFTAccumulator acc(1024, 10);
    EXPECT_EQ(acc.getSize(), 1024);
    // Nothing summed yet: every position is -160 dB minus its reference.
    acc.setRef(3, 5.0);
    // Valid positions are 0 to 1023. 1024 and -1 lie just outside and must change nothing, which
    // the loop below confirms for all positions.
    acc.setRef(1024, 7.0);
    acc.setRef(-1, 7.0);
    std::unique_ptr<DVector> v(acc.getAccumulatorValues());
    ASSERT_EQ(v->levels.size(), 1024u);
    for (int k = 0; k < 1024; k++) EXPECT_FLOAT_EQ(v->levels[k], k == 3 ? -165.0f : -160.0f) << k;
}

TEST(FFTAccumulator, NonCF32AndNullAreIgnored) {
    FFTAccumulator acc(64, 1);
    EXPECT_EQ(acc.pushIQ(nullptr), 0);
    BlockPtr b(CpxBlockAlloc(256, 1, CS16T));
    // With 64-sample transforms and no averaging, 256 samples would give four results, so the
    // empty queue shows that the format was refused, not that input ran short.
    b->length = 256;
    b->samplerate = 1000;
    EXPECT_EQ(acc.pushIQ(b.get()), 0);
    EXPECT_EQ(popNow(acc), nullptr);
}

// Levels, bin order and averaging against numpy, fed in uneven chunks.
TEST(FFTAccumulator, MatchesNumpy) {
    const int n = 1024, k = 10;
    const size_t total = size_t(n) * k * 3;
    // -333.3 / n falls between two bins, so its energy spreads over neighbours and the window
    // shape is compared as well.
    auto x = spectrum_ref::makeSignal(total, {{0.0, 0.5}, {100.0 / n, 0.25}, {-333.3 / n, 0.01}, {511.0 / n, 0.1}},
                                      0.02f);
    const auto ref = spectrum_ref::run("accum", x, n, k);
    ASSERT_EQ(ref.size(), size_t(n) * 3);

    FFTAccumulator acc(n, k);
    size_t pos = 0, chunk = 777;
    while (pos < total) {
        size_t m = std::min(chunk, total - pos);
        std::vector<TYPECPX> part(x.begin() + long(pos), x.begin() + long(pos + m));
        // Every block has the same time stamp although the stream moves on; that must not restart
        // the accumulation, or fewer than three results would come out.
        acc.pushIQ(makeBlock(part, 100000000, 1000000, 5000).get());
        pos += m;
        // Gives 777, 539, 3873, 2211 and so on, always between 100 and 5099, so chunks are both
        // shorter and longer than one 1024-sample transform.
        chunk = chunk * 7 % 5000 + 100;
    }
    for (int r = 0; r < 3; r++) {
        auto v = popNow(acc);
        ASSERT_NE(v, nullptr) << r;
        EXPECT_EQ(v->center_freq, 100000000);
        EXPECT_EQ(v->samplerate, 1000000);
        for (int i = 0; i < n; i++) EXPECT_NEAR(v->levels[i], ref[size_t(r) * n + i], 0.01) << "result " << r << " pos " << i;
    }
    EXPECT_EQ(popNow(acc), nullptr);
}

TEST(FFTAccumulator, ToneBinsLandNegativeFirst) {
    const int n = 256;
    struct Case {
        double cycles;
        // Frequency 0 sits at n / 2 = 128. 255/256 cycles per sample is the same as -1/256 and
        // lands at 127, 1/256 lands at 129, and 0.5 wraps to the most negative frequency at
        // position 0.
        int position;
    } cases[] = {{0.0, n / 2}, {double(n - 1) / n, n / 2 - 1}, {1.0 / n, n / 2 + 1}, {0.5, 0}};
    for (const Case& c : cases) {
        FFTAccumulator acc(n, 1);
        acc.pushIQ(makeBlock(spectrum_ref::makeSignal(n, {{c.cycles, 1.0}}, 0.0f), 0, 1000, 0).get());
        auto v = popNow(acc);
        ASSERT_NE(v, nullptr);
        int best = int(std::max_element(v->levels.begin(), v->levels.end()) - v->levels.begin());
        EXPECT_EQ(best, c.position) << c.cycles;
    }
}

// Results come every N x K samples; each is stamped with its first sample,
// truncated to whole ms from the stream start so the error never accumulates.
TEST(FFTAccumulator, TimeStampsFollowTheSamples) {
    const int n = 1024, k = 10;
    FFTAccumulator acc(n, k);
    const int64_t t0 = 1700000000000;
    std::vector<TYPECPX> x(4096, TYPECPX{0.1f, 0.0f});
    std::vector<int64_t> stamps;
    for (int i = 0; i < 50; i++) {
        // A block lasts 4.096 ms but its stamps advance by 4 ms, so by the last block they lag the
        // sample count by more than 4 ms. Results have to follow the count from the first stamp.
        acc.pushIQ(makeBlock(x, 1000, 1000000, t0 + i * 4).get());
        while (auto v = popNow(acc)) stamps.push_back(v->timestamp);
    }
    ASSERT_EQ(stamps.size(), size_t(50 * 4096 / (n * k)));
    // A result spans 10.24 ms. Result 5 starts at 51.2 ms and is stamped 51; adding a truncated 10
    // ms each time would give 50.
    for (size_t r = 0; r < stamps.size(); r++) EXPECT_EQ(stamps[r], t0 + int64_t(r * 10240 / 1000)) << r;
}

TEST(FFTAccumulator, RetuneRestartsTheAccumulation) {
    const int n = 128, k = 4;
    FFTAccumulator acc(n, k);
    std::vector<TYPECPX> tone = spectrum_ref::makeSignal(n * 3, {{0.25, 1.0}}, 0.0f);
    acc.pushIQ(makeBlock(tone, 1000, 128000, 100).get());  // 3 of 4 transforms
    std::vector<TYPECPX> dc(n * 4, TYPECPX{1.0f, 0.0f});
    // 512 samples make exactly four transforms and one result. Had the three old transforms been
    // kept, the first new one would have completed a mixed result.
    EXPECT_EQ(acc.pushIQ(makeBlock(dc, 2000, 128000, 900).get()), 1);
    auto v = popNow(acc);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->center_freq, 2000);
    EXPECT_EQ(v->timestamp, 900);
    // Only the DC block was summed: the tone's position holds nothing.
    EXPECT_LT(v->levels[n / 2 + n / 4], -100.0f);
    EXPECT_GT(v->levels[n / 2], -10.0f);
}

TEST(FFTAccumulator, ResetDropsSumsKeepsSamplesAndTime) {
    const int n = 64, k = 2;
    FFTAccumulator acc(n, k);
    std::vector<TYPECPX> x(n * 3 / 2, TYPECPX{0.5f, 0.0f});
    acc.pushIQ(makeBlock(x, 0, 64000, 1000).get());  // one transform summed, half a run waits
    acc.reset();
    // The 32 waiting samples (64..95) join these 160, which gives three transforms: the first two
    // form the result and the third starts the next sum. Had reset kept the earlier transform, the
    // stamp would be 1000.
    acc.pushIQ(makeBlock(std::vector<TYPECPX>(n * 2 + n / 2, TYPECPX{0.5f, 0.0f}), 0, 64000, 1001).get());
    auto v = popNow(acc);
    ASSERT_NE(v, nullptr);
    // The result covers samples 64..191 of the stream: it starts 1 ms in.
    EXPECT_EQ(v->timestamp, 1001);
    // About -13.42 dB. Both transforms see the same constant 0.5, so their average equals the
    // level of one; a sum not divided by two would read higher.
    EXPECT_NEAR(v->levels[n / 2], 20 * std::log10(0.5 * 0.4265907136715391), 1e-3);
}

TEST(FFTAccumulator, FullQueueDropsNewestWithOneWarning) {
    const int n = 32;
    FFTAccumulator acc(n, 1);
    std::vector<TYPECPX> x(n, TYPECPX{1.0f, 0.0f});
    for (int i = 0; i < FFTAccumulator::kQueueDepth; i++)
        EXPECT_EQ(acc.pushIQ(makeBlock(x, 0, 32000, i).get()), i + 1);
    testing::internal::CaptureStderr();
    // This result and the next find no free place, so the count stays at the depth.
    EXPECT_EQ(acc.pushIQ(makeBlock(x, 0, 32000, 0).get()), FFTAccumulator::kQueueDepth);
    EXPECT_EQ(acc.pushIQ(makeBlock(x, 0, 32000, 0).get()), FFTAccumulator::kQueueDepth);
    const std::string warn = "FFTAccumulator : Warning, result queue full, latest values discarded.\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warn);  // the repeat is held back
    auto first = popNow(acc);
    ASSERT_NE(first, nullptr);
    // The pop freed one place and this push fills it again; a queue still refusing results would
    // return one less than the depth.
    EXPECT_EQ(acc.pushIQ(makeBlock(x, 0, 32000, 0).get()), FFTAccumulator::kQueueDepth);
}

// The feeding thread never waits on pop (nothing can arrive meanwhile);
// another thread waits, bounded, and gets the next result.
TEST(FFTAccumulator, PopWaitIsBoundedAndCrossThread) {
    const int n = 32;
    FFTAccumulator acc(n, 1);
    std::vector<TYPECPX> x(n, TYPECPX{1.0f, 0.0f});
    acc.pushIQ(makeBlock(x, 0, 32000, 0).get());
    std::unique_ptr<DVector> v(acc.pop(true));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(acc.pop(true), nullptr);  // feeder, empty queue: returns at once

    // std::launch::async forces a real second thread. A deferred task would run on the feeding
    // thread, where pop does not wait.
    auto waiter = std::async(std::launch::async, [&acc] { return std::unique_ptr<DVector>(acc.pop(true, 5000)); });
    // Gives the waiter time to block inside pop. If it starts late, it finds the result already
    // queued, so the outcome does not depend on this delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The stamp 7 is not used for the result: the time runs on from the first block's 0 by sample
    // count.
    acc.pushIQ(makeBlock(x, 0, 32000, 7).get());
    // Should this fail, the future's destructor still waits for the thread, so the limit passed to
    // pop is what lets the test end.
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto got = waiter.get();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->timestamp, 1);  // second run of the stream: 32 samples at 32 kHz after its start
}
