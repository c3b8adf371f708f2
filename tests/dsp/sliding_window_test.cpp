#include "dsp/sliding_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <thread>
#include <vector>

namespace {

// Sample k of a test stream: its index in the real part, so order and
// position survive every copy exactly (integers below 2^24).
TYPECPX indexed(size_t k) { return TYPECPX{float(k), -float(k)}; }

std::vector<TYPECPX> ramp(size_t from, size_t n) {
    std::vector<TYPECPX> v(n);
    for (size_t i = 0; i < n; i++) v[i] = indexed(from + i);
    return v;
}

// A CF32 block of n indexed samples starting at `from`.
CpxBlock* rampBlock(size_t from, size_t n, int64_t timestamp_ms, int64_t rate_hz) {
    CpxBlock* b = CpxBlockAlloc(int(n), 1, CF32);
    auto* d = static_cast<TYPECPX*>(b->data);
    for (size_t i = 0; i < n; i++) d[i] = indexed(from + i);
    b->length = uint32_t(n);
    b->timestamp = timestamp_ms;
    b->samplerate = rate_hz;
    b->center_freq = 433920000;
    b->latitude = 48.5;
    b->longitude = 2.25;
    b->altitude = 120.0;
    return b;
}

void appendFree(IQWindow& w, CpxBlock* b) {
    w.append(b);
    CpxBlockFree(b);
}

} // namespace

// ---------------------------------------------------------------------------
// IQAccumulator

TEST(IQAccumulator, FirstAppendReservesTwiceAndGetIsAllOrNothing) {
    IQAccumulator acc(0);
    const auto in = ramp(0, 100);
    acc.append(in.data(), 100);
    EXPECT_EQ(acc.capacity(), 200);
    std::vector<TYPECPX> out(150);
    EXPECT_EQ(acc.get(150, out.data()), 0);
    EXPECT_EQ(acc.maxRead(), 100);
    EXPECT_EQ(acc.get(100, out.data()), 100);
    EXPECT_EQ(acc.maxRead(), 0);
    for (size_t i = 0; i < 100; i++) EXPECT_EQ(out[i].re, float(i));
}

TEST(IQAccumulator, CountsOutOfRangeAreRefused) {
    IQAccumulator acc(16);
    const auto in = ramp(0, 10);
    acc.append(in.data(), 10);
    TYPECPX out[4];
    EXPECT_EQ(acc.get(0, out), 0);
    EXPECT_EQ(acc.get(-3, out), 0);
    EXPECT_EQ(acc.advance(-1), 10);
    EXPECT_EQ(acc.advance(3), 7);
    EXPECT_EQ(acc.get(2, nullptr), 2);  // discards
    EXPECT_EQ(acc.get(1, out), 1);
    EXPECT_EQ(out[0].re, 5.0f);
    EXPECT_EQ(acc.advance(100), 0);
    acc.append(nullptr, 5);
    EXPECT_EQ(acc.maxRead(), 0);
}

// Random chunk sizes against a plain deque: order, wrap-around and growth.
TEST(IQAccumulator, RandomTrafficMatchesAFifoModel) {
    IQAccumulator acc(64);
    std::deque<float> model;
    std::mt19937 rng(7);
    size_t next = 0;
    std::vector<TYPECPX> out(4096);
    for (int step = 0; step < 20000; step++) {
        const int op = int(rng() % 4);
        if (op < 2) {
            const unsigned n = 1 + rng() % 700;
            const auto in = ramp(next, n);
            acc.append(in.data(), n);
            for (unsigned i = 0; i < n; i++) model.push_back(float(next + i));
            next += n;
        } else if (op == 2) {
            const int n = 1 + int(rng() % 900);
            const int got = acc.get(n, out.data());
            if (size_t(n) > model.size()) {
                ASSERT_EQ(got, 0);
            } else {
                ASSERT_EQ(got, n);
                for (int i = 0; i < n; i++) {
                    ASSERT_EQ(out[size_t(i)].re, model.front()) << "step " << step;
                    model.pop_front();
                }
            }
        } else {
            const int n = int(rng() % 300);
            const int left = acc.advance(n);
            for (int i = 0; i < n && !model.empty(); i++) model.pop_front();
            ASSERT_EQ(left, int(model.size()));
        }
        ASSERT_EQ(acc.maxRead(), int(model.size()));
        if (model.size() > 20000) {  // keep the stream bounded like a consumer would
            acc.clear();
            model.clear();
        }
    }
    // Growth only when the unread samples do not fit: bounded by the peak need.
    EXPECT_LT(acc.capacity(), 3 * 20700);
}

TEST(IQAccumulator, MixingShiftsUpContinuouslyAcrossChunks) {
    const int n = 4000;
    const double f_in = 0.1, f_lo = 0.05;
    std::vector<TYPECPX> tone(n);
    for (int k = 0; k < n; k++)
        tone[size_t(k)] = TYPECPX{float(cos(2 * M_PI * f_in * k)), float(sin(2 * M_PI * f_in * k))};

    IQAccumulator whole(0), pieces(0);
    for (IQAccumulator* a : {&whole, &pieces}) {
        a->setLoValue(float(f_lo));
        a->enableLO(true);
    }
    whole.append(tone.data(), 30);
    for (int c = 0; c < 3; c++) pieces.append(tone.data() + 10 * c, 10);
    std::vector<TYPECPX> a(30), b(30);
    ASSERT_EQ(whole.get(30, a.data()), 30);
    ASSERT_EQ(pieces.get(30, b.data()), 30);
    for (int k = 0; k < 30; k++) {
        EXPECT_EQ(a[size_t(k)].re, b[size_t(k)].re);
        EXPECT_EQ(a[size_t(k)].im, b[size_t(k)].im);
    }

    // The rest in odd chunks: the output is a tone at f_in + f_lo of amplitude
    // sqrt(0.95) once the phasor has settled.
    for (int k = 30; k < n;) {
        const int c = std::min(n - k, 37);
        whole.append(tone.data() + k, unsigned(c));
        k += c;
    }
    std::vector<TYPECPX> out(n - 30);
    ASSERT_EQ(whole.get(n - 30, out.data()), n - 30);
    std::complex<double> corr = 0;
    double power = 0;
    const int settled = 500;
    for (int k = settled; k < n; k++) {
        const std::complex<double> y(out[size_t(k - 30)].re, out[size_t(k - 30)].im);
        corr += y * std::polar(1.0, -2 * M_PI * (f_in + f_lo) * k);
        power += std::norm(y);
    }
    const double m = n - settled;
    EXPECT_NEAR(std::abs(corr) / m, std::sqrt(0.95), 2e-3);
    // Everything sits in that one tone: no phase jumps at chunk seams.
    EXPECT_NEAR(std::norm(corr) / (m * m) / (power / m), 1.0, 1e-4);
}

TEST(IQAccumulator, ProducerAndConsumerThreadsKeepOrder) {
    IQAccumulator acc(0);
    const size_t total = 200000;
    std::atomic<bool> failed{false};
    std::thread producer([&] {
        std::mt19937 rng(3);
        size_t next = 0;
        while (next < total) {
            const size_t n = std::min(total - next, size_t(1 + rng() % 500));
            const auto in = ramp(next, n);
            acc.append(in.data(), unsigned(n));
            next += n;
        }
    });
    size_t expected = 0;
    std::vector<TYPECPX> out(64);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (expected + 64 <= total && std::chrono::steady_clock::now() < deadline) {
        if (acc.get(64, out.data()) == 0) {
            std::this_thread::yield();
            continue;
        }
        for (const TYPECPX& s : out)
            if (s.re != float(expected++)) failed = true;
    }
    producer.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(expected, total / 64 * 64);
}

// ---------------------------------------------------------------------------
// IQWindow

TEST(IQWindow, KeepsTheNewestSamplesAndTheirStartTime) {
    IQWindow w(1024);
    const int64_t t0 = 1700000000000;
    // 300 samples at 100 kHz last 3 ms.
    for (int k = 0; k < 4; k++) appendFree(w, rampBlock(size_t(300 * k), 300, t0 + 3 * k, 100000));
    EXPECT_EQ(w.maxRead(), 1024);
    // 1200 - 1024 = 176 samples dropped: 1.76 ms after the first block.
    EXPECT_EQ(w.startTime(), t0 + 1);
    std::vector<TYPECPX> out(1024);
    ASSERT_EQ(w.get(1024, out.data()), 1024);
    for (size_t i = 0; i < 1024; i++) ASSERT_EQ(out[i].re, float(176 + i));
    EXPECT_EQ(w.centerFrequency(), 433920000);
    EXPECT_EQ(w.sampleRate(), 100000);
}

TEST(IQWindow, OversizedBlockLeavesItsTailStampedInMilliseconds) {
    IQWindow w(1024);
    const int64_t t0 = 1700000000000;
    appendFree(w, rampBlock(0, 5000, t0, 1000));  // 1 kHz: one sample per ms
    EXPECT_EQ(w.maxRead(), 1024);
    EXPECT_EQ(w.startTime(), t0 + 3976);
    std::vector<TYPECPX> out(10);
    ASSERT_EQ(w.get(10, out.data()), 10);
    EXPECT_EQ(out[0].re, 3976.0f);
    EXPECT_EQ(w.startTime(), t0 + 3986);  // the 10 taken samples moved it on
}

TEST(IQWindow, IgnoresOtherTypesAndEmptiesOnEndOfStream) {
    IQWindow w(64);
    appendFree(w, rampBlock(0, 40, 1000, 48000));
    CpxBlock* cs16 = CpxBlockAlloc(20, 1, CS16T);
    cs16->length = 20;
    appendFree(w, cs16);
    w.append(nullptr);
    EXPECT_EQ(w.maxRead(), 40);
    CpxBlock* end = CpxBlockAlloc(0, 1, CF32);
    appendFree(w, end);
    EXPECT_EQ(w.maxRead(), 0);
    EXPECT_EQ(w.get(1, nullptr), 0);
    EXPECT_EQ(w.get(-1, nullptr), 0);
}

TEST(IQWindow, SlicingConfiguration) {
    IQWindow w(1024);
    EXPECT_EQ(w.popSlice(), nullptr);  // without slicing: at once
    EXPECT_EQ(w.popSlice(50), nullptr);
    EXPECT_FALSE(w.hasSlice());
    EXPECT_EQ(w.configureSlicing(0, 0, 2), 0);
    EXPECT_EQ(w.configureSlicing(1024, 0, 2), 0);
    EXPECT_EQ(w.configureSlicing(256, 0, 2), 1);
    EXPECT_EQ(w.configureSlicing(128, 0, 2), 0);  // cannot be reconfigured
    // Depth 2 was raised to 1024/256 + 1 = 5: nobody pops, five slices wait.
    for (int k = 0; k < 12; k++) appendFree(w, rampBlock(size_t(256 * k), 256, 5000 + k, 256000));
    EXPECT_EQ(w.sliceCount(), 5);
    EXPECT_LE(w.maxRead(), 1024);
}

TEST(IQWindow, EachBlockOfOneSliceLengthYieldsOneSliceWithItsStamp) {
    IQWindow w(1024);
    ASSERT_EQ(w.configureSlicing(256, 0, 2), 1);
    for (int k = 0; k < 8; k++) {
        const int64_t ts = 1700000000000 + 1000 * k + 7;
        appendFree(w, rampBlock(size_t(256 * k), 256, ts, 2048000));
        ASSERT_EQ(w.sliceCount(), 1);
        EXPECT_EQ(w.maxRead(), 0);
        CpxBlock* s = w.popSlice(1000);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->timestamp, ts);
        EXPECT_EQ(s->length, 256u);
        EXPECT_EQ(s->channels, 1);
        EXPECT_EQ(s->type, CF32);
        EXPECT_EQ(s->samplerate, 2048000);
        EXPECT_EQ(s->center_freq, 433920000);
        EXPECT_EQ(s->latitude, 48.5);
        EXPECT_EQ(s->altitude, 120.0);
        EXPECT_EQ(static_cast<TYPECPX*>(s->data)[0].re, float(256 * k));
        CpxBlockFree(s);
    }
}

TEST(IQWindow, GapDelaysTheCutAndSpacesSlices) {
    IQWindow w(2048);
    ASSERT_EQ(w.configureSlicing(256, 100, 50), 1);
    size_t fed = 0;
    std::vector<size_t> cut_at;  // samples fed when each slice appeared
    std::vector<float> first;    // index of each slice's first sample
    for (int k = 0; k < 60; k++) {
        appendFree(w, rampBlock(fed, 50, 0, 1000));
        fed += 50;
        while (CpxBlock* s = w.popSlice(0)) {
            cut_at.push_back(fed);
            first.push_back(static_cast<TYPECPX*>(s->data)[0].re);
            EXPECT_EQ(s->timestamp, int64_t(first.back()));  // 1 kHz, start 0
            CpxBlockFree(s);
        }
    }
    ASSERT_GE(first.size(), 7u);
    EXPECT_EQ(cut_at[0], 500u);  // first block holding 456 unread samples
    EXPECT_EQ(first[0], 100.0f);
    for (size_t i = 1; i < first.size(); i++) {
        EXPECT_EQ(first[i] - first[i - 1], 356.0f);
        // Slice i needs samples up to 100 + 356 i + 256 + 100.
        EXPECT_GE(cut_at[i], 456 + 356 * i);
        EXPECT_LT(cut_at[i], 456 + 356 * i + 50);
    }
}

TEST(IQWindow, FullQueueStopsSlicingWhileTheWindowSlides) {
    IQWindow w(1024);
    ASSERT_EQ(w.configureSlicing(256, 0, 0), 1);  // depth 5
    for (int k = 0; k < 20; k++) appendFree(w, rampBlock(size_t(256 * k), 256, 0, 256000));
    EXPECT_EQ(w.sliceCount(), 5);
    EXPECT_EQ(w.maxRead(), 1024);  // the newest 1024 samples, unsliced
    CpxBlock* s = w.popSlice(100);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(static_cast<TYPECPX*>(s->data)[0].re, 0.0f);
    CpxBlockFree(s);
    appendFree(w, rampBlock(256 * 20, 256, 0, 256000));
    // Room for one: it starts at the oldest sample the window still holds.
    EXPECT_EQ(w.sliceCount(), 5);
    std::vector<float> firsts;
    while (CpxBlock* b = w.popSlice(0)) {
        firsts.push_back(static_cast<TYPECPX*>(b->data)[0].re);
        CpxBlockFree(b);
    }
    ASSERT_EQ(firsts.size(), 5u);
    EXPECT_EQ(firsts.back(), float(256 * 21 - 1024));
}

// Stamps derive from the first block's time and the sample count: no
// per-cut rounding accumulates over a long stream. The gap keeps samples in
// the window, so it never restarts from a block's own stamp.
TEST(IQWindow, SliceStampsDoNotDrift) {
    IQWindow w(4096);
    ASSERT_EQ(w.configureSlicing(500, 7, 64), 1);
    const int64_t t0 = 1700000000000;
    const int rate = 48000;
    size_t fed = 0;
    int slices = 0;
    for (int k = 0; k < 2000; k++) {
        // A receiver stamps each 300-sample block (6.25 ms) to the whole ms.
        const int64_t ts = t0 + int64_t(std::floor(double(fed) * 1000.0 / rate));
        appendFree(w, rampBlock(fed, 300, ts, rate));
        fed += 300;
        while (CpxBlock* s = w.popSlice(0)) {
            const double first = 7.0 + 507.0 * slices;
            ASSERT_EQ(static_cast<TYPECPX*>(s->data)[0].re, float(first));
            ASSERT_EQ(s->timestamp, t0 + int64_t(std::floor(first * 1000.0 / rate))) << "slice " << slices;
            CpxBlockFree(s);
            slices++;
        }
    }
    EXPECT_EQ(slices, int((fed - 514) / 507 + 1));
}

TEST(IQWindow, SlicesCrossThreadsInOrder) {
    IQWindow w(8192);
    ASSERT_EQ(w.configureSlicing(1000, 0, 400), 1);  // never full: no drops
    const int blocks = 500;
    std::thread producer([&] {
        for (int k = 0; k < blocks; k++) appendFree(w, rampBlock(size_t(700 * k), 700, 0, 1000000));
    });
    size_t expected = 0;
    int got = 0;
    const int want = 700 * blocks / 1000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got < want && std::chrono::steady_clock::now() < deadline) {
        CpxBlock* s = w.popSlice(100);
        if (!s) continue;
        const auto* d = static_cast<TYPECPX*>(s->data);
        EXPECT_EQ(d[0].re, float(expected));
        EXPECT_EQ(d[999].re, float(expected + 999));
        expected += 1000;
        got++;
        CpxBlockFree(s);
    }
    producer.join();
    EXPECT_EQ(got, want);
}

// A window that stores only what slices can take cuts the very slices (same
// samples, stamps and metadata) of one that stores everything: through full
// queues, window overflow, blocks larger than the window, end-of-stream
// blocks, other sample types and rate changes.
TEST(IQWindow, SkippingTheGapsCutsTheSameSlices) {
    struct Shape {
        unsigned size;
        int length, gap, depth;
    } shapes[] = {{5000, 300, 900, 0}, {4096, 1024, 0, 3}, {20000, 128, 4000, 8}, {1000, 100, 440, 2}};
    for (const Shape& sh : shapes) {
        SCOPED_TRACE(sh.size);
        IQWindow all(sh.size), some(sh.size);
        ASSERT_EQ(all.configureSlicing(sh.length, sh.gap, sh.depth), 1);
        ASSERT_EQ(some.configureSlicing(sh.length, sh.gap, sh.depth, false), 1);
        std::mt19937 rng(sh.size);
        size_t at = 0;
        int64_t ms = 1700000000000;
        int64_t rate = 48000;
        size_t slices = 0;
        for (int step = 0; step < 3000; step++) {
            const unsigned pick = rng() % 100;
            CpxBlock* b;
            if (pick < 2) {
                b = CpxBlockAlloc(0, 1, CF32);  // end of stream
            } else if (pick < 4) {
                b = CpxBlockAlloc(64, 1, CS16T);
                b->length = 64;
            } else {
                if (pick < 6) rate = rate == 48000 ? 96000 : 48000;
                const size_t n = pick < 10 ? sh.size + rng() % 3000 : 1 + rng() % (sh.size / 2);
                b = rampBlock(at, n, ms, rate);
                b->center_freq += int64_t(step);
                at += n;
                ms += int64_t(n) * 1000 / rate;
            }
            all.append(b);
            some.append(b);
            CpxBlockFree(b);
            // The consumer falls behind now and then: the queues fill.
            const int pops = step % 200 < 50 ? 0 : int(rng() % 4);
            for (int p = 0; p < pops; p++) {
                CpxBlock* x = all.popSlice(0);
                CpxBlock* y = some.popSlice(0);
                ASSERT_EQ(x == nullptr, y == nullptr);
                if (!x) break;
                slices++;
                EXPECT_EQ(x->length, y->length);
                EXPECT_EQ(x->timestamp, y->timestamp);
                EXPECT_EQ(x->samplerate, y->samplerate);
                EXPECT_EQ(x->center_freq, y->center_freq);
                ASSERT_EQ(memcmp(x->data, y->data, x->length * sizeof(TYPECPX)), 0) << "slice " << slices;
                CpxBlockFree(x);
                CpxBlockFree(y);
            }
            ASSERT_EQ(all.sliceCount(), some.sliceCount());
        }
        EXPECT_GT(slices, 100u);
        // Nothing is read outside the slices.
        EXPECT_EQ(some.get(1, nullptr), 0);
    }
}
