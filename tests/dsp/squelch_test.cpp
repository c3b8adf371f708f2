#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "dsp/squelch.h"
#include "tests/dsp/test_signals.h"

namespace {

constexpr int64_t kRate = 48000;
constexpr int kBlock = 960;  // 20 ms at 48 kHz
constexpr int64_t kT0 = 1700000000000;

using testsig::BlockPtr;

// Constant-magnitude samples: a block's energy is exactly n * amplitude^2.
BlockPtr makeBlock(int n, float amplitude, int64_t ts, int64_t center = 100000000, int channels = 1) {
    BlockPtr b(CpxBlockAlloc(n, channels, CF32));
    auto* x = static_cast<TYPECPX*>(b->data);
    for (int c = 0; c < channels; c++)
        for (int i = 0; i < n; i++) {
            const double ph = 0.3 * i + c;
            x[c * n + i] = TYPECPX{float(amplitude * std::cos(ph)), float(amplitude * std::sin(ph))};
        }
    b->length = uint32_t(n);
    b->samplerate = kRate;
    b->center_freq = center;
    b->timestamp = ts;
    return b;
}

// Every block passed so far, once the worker has evaluated all written ones.
std::vector<BlockPtr> drain(Squelch& sq) {
    std::vector<BlockPtr> out;
    while (CpxBlock* b = sq.read(true)) out.emplace_back(b);
    return out;
}

float levelOf(float amplitude) { return float(20.0 * std::log10(double(kBlock) * amplitude * amplitude)); }

// Writes `count` 20 ms blocks from block index `first` on.
void writeBlocks(Squelch& sq, int first, int count, float amplitude, int64_t center = 100000000) {
    for (int i = first; i < first + count; i++) sq.write(makeBlock(kBlock, amplitude, kT0 + 20 * i, center).get());
}

}  // namespace

TEST(Squelch, Config) {
    Squelch sq;
    EXPECT_FALSE(sq.write(nullptr));
    testing::internal::CaptureStderr();
    BlockPtr cs16(CpxBlockAlloc(kBlock, 1, CS16T));
    cs16->length = kBlock;
    cs16->samplerate = kRate;
    EXPECT_FALSE(sq.write(cs16.get()));
    EXPECT_FALSE(sq.write(makeBlock(kBlock, 1.0f, 0, 0, 3).get()));
    BlockPtr slow = makeBlock(10, 1.0f, 0);
    slow->samplerate = 49;
    EXPECT_FALSE(sq.write(slow.get()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("isCF32(input)"), std::string::npos);
    EXPECT_NE(err.find("input->channel_count <= SQ_MAX_RF_CHANNELS"), std::string::npos);
    EXPECT_FALSE(sq.hasData());
    EXPECT_EQ(sq.read(false), nullptr);
    EXPECT_EQ(sq.getState(), Squelch::ST_INIT);
    EXPECT_FLOAT_EQ(sq.getAvgLevel(), -1.0f);
    sq.setThreshold(6.5f);
    sq.setHoldTime(250);
}

// Eleven blocks teach the noise level; a burst opens the squelch on its first
// block and it closes on the first quiet block after it, which still passes.
TEST(Squelch, OpensOnBurstAndClosesAfter) {
    Squelch sq;
    testing::internal::CaptureStdout();
    writeBlocks(sq, 0, 11, 0.01f);
    EXPECT_TRUE(drain(sq).empty());
    const std::string init = testing::internal::GetCapturedStdout();
    char expect[128];
    snprintf(expect, sizeof expect, "Init with noise %.1f threshold=%.1f\n", levelOf(0.01f), levelOf(0.01f) + 10.0f);
    EXPECT_EQ(init, expect);
    EXPECT_EQ(sq.getState(), Squelch::ST_CLOSED);
    EXPECT_NEAR(sq.getNoiseLevel(), levelOf(0.01f), 0.01);

    writeBlocks(sq, 11, 5, 0.01f);
    writeBlocks(sq, 16, 10, 1.0f);
    auto passed = drain(sq);
    writeBlocks(sq, 26, 15, 0.01f);
    for (auto& b : drain(sq)) passed.push_back(std::move(b));
    ASSERT_EQ(passed.size(), 11u);
    for (size_t i = 0; i < passed.size(); i++) {
        EXPECT_EQ(passed[i]->timestamp, kT0 + 20 * int64_t(16 + i));
        EXPECT_EQ(passed[i]->length, uint32_t(kBlock));
    }
    EXPECT_EQ(sq.getState(), Squelch::ST_CLOSED);
    // Ten quiet blocks after the burst the average is back at the noise.
    EXPECT_NEAR(sq.getAvgLevel(), levelOf(0.01f), 0.01);
    EXPECT_NEAR(sq.getNoiseLevel(), levelOf(0.01f), 0.01);
}

TEST(Squelch, HoldTimeKeepsItOpen) {
    Squelch sq;
    sq.setHoldTime(100);  // 100 x 49 = 4900 samples: the hold block and six more
    writeBlocks(sq, 0, 11, 0.01f);
    writeBlocks(sq, 11, 5, 1.0f);
    testing::internal::CaptureStdout();
    writeBlocks(sq, 16, 12, 0.01f);
    auto passed = drain(sq);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(passed.size(), 5u + 1u + 6u);
    EXPECT_NE(out.find("ST_OPEN --> ST_ONHOLD"), std::string::npos);
    EXPECT_NE(out.find("ST_ONHOLD -> ST_CLOSED"), std::string::npos);
    EXPECT_EQ(passed.back()->timestamp, kT0 + 20 * (16 + 6));
}

// A loud burst must not leave its energy behind in the noise average: the
// squelch closes, relearns the true noise and opens again on a modest burst.
TEST(Squelch, LoudBurstLeavesNoResidue) {
    Squelch sq;
    // Batches stay below the input queue's depth: a writer that outruns the
    // worker by more than that loses samples.
    writeBlocks(sq, 0, 11, 0.001f);
    EXPECT_TRUE(drain(sq).empty());
    writeBlocks(sq, 11, 20, 1000.0f);
    EXPECT_EQ(drain(sq).size(), 20u);
    writeBlocks(sq, 31, 15, 0.001f);
    EXPECT_EQ(drain(sq).size(), 1u);
    writeBlocks(sq, 46, 15, 0.001f);
    EXPECT_TRUE(drain(sq).empty());
    EXPECT_NEAR(sq.getAvgLevel(), levelOf(0.001f), 0.05);
    EXPECT_NEAR(sq.getNoiseLevel(), levelOf(0.001f), 0.05);
    writeBlocks(sq, 61, 3, 0.01f);  // +40 in level units, well above the threshold
    writeBlocks(sq, 64, 3, 0.001f);
    EXPECT_EQ(drain(sq).size(), 4u);
}

// With a threshold far below the noise every block passes after learning,
// which shows the 20 ms cut and the per-block time stamps.
TEST(Squelch, RecutsIntoTwentyMillisecondBlocks) {
    Squelch sq;
    sq.setThreshold(-1000.0f);
    writeBlocks(sq, 0, 11, 0.01f);
    EXPECT_TRUE(drain(sq).empty());

    sq.write(makeBlock(4800, 0.5f, 5000).get());
    auto five = drain(sq);
    ASSERT_EQ(five.size(), 5u);
    for (int i = 0; i < 5; i++) EXPECT_EQ(five[i]->timestamp, 5000 + 20 * i);

    sq.write(makeBlock(1000, 0.5f, 6000).get());  // 40 samples stay behind
    auto one = drain(sq);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]->timestamp, 6000);
    sq.write(makeBlock(920, 0.5f, 7000).get());
    auto next = drain(sq);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0]->timestamp, 7000 - 1);  // its first 40 samples came 0.83 ms earlier
    EXPECT_EQ(next[0]->samplerate, kRate);
    EXPECT_EQ(next[0]->center_freq, 100000000);
}

TEST(Squelch, TwoChannelsStayTogether) {
    Squelch sq;
    sq.setThreshold(-1000.0f);
    for (int i = 0; i < 12; i++) sq.write(makeBlock(kBlock, 0.5f, kT0 + 20 * i, 1000, 2).get());
    auto passed = drain(sq);
    ASSERT_EQ(passed.size(), 1u);
    BlockPtr ref = makeBlock(kBlock, 0.5f, 0, 1000, 2);
    EXPECT_EQ(passed[0]->channels, 2);
    EXPECT_EQ(memcmp(passed[0]->data, ref->data, 2 * kBlock * sizeof(TYPECPX)), 0);
}

TEST(Squelch, RetuneRestartsLearningSilently) {
    Squelch sq;
    sq.setThreshold(-1000.0f);
    writeBlocks(sq, 0, 12, 0.01f);
    EXPECT_EQ(drain(sq).size(), 1u);
    testing::internal::CaptureStdout();
    writeBlocks(sq, 12, 1, 0.01f, 200000000);
    auto none = drain(sq);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(out.empty()) << out;
    EXPECT_EQ(sq.getState(), Squelch::ST_INIT);
    writeBlocks(sq, 13, 10, 0.01f, 200000000);  // the 11th block of the new stream
    EXPECT_TRUE(drain(sq).empty());
    writeBlocks(sq, 23, 1, 0.01f, 200000000);
    EXPECT_EQ(drain(sq).size(), 1u);

    sq.reset();
    writeBlocks(sq, 24, 11, 0.01f, 200000000);
    EXPECT_TRUE(drain(sq).empty());
    writeBlocks(sq, 35, 1, 0.01f, 200000000);
    EXPECT_EQ(drain(sq).size(), 1u);
}

// The writer is also the reader: a waiting read must come back when nothing is
// in flight, and a squelch whose worker idles must be destroyed promptly.
TEST(Squelch, WaitsAreBounded) {
    auto sq = std::make_unique<Squelch>();
    sq->write(makeBlock(kBlock, 0.01f, kT0).get());
    auto r = std::async(std::launch::async, [&sq] { return sq->read(true); });
    ASSERT_EQ(r.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(r.get(), nullptr);
    auto d = std::async(std::launch::async, [&sq] { sq.reset(); });
    EXPECT_EQ(d.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}
