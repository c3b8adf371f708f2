// The SoapySDR transmit path on the test module's transmitter, whose sink
// records every write: ranges and gain, the lowest rate, turning on and off,
// what each block becomes on the air, refusals and write failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "radio/soapy_radio.h"
#include "radio/soapy_radio_parts.h"
#include "radio/tx_upsampler.h"
#include "tests/radio/soapy_fixture.h"

namespace {

// Samples per write to the transmitter. The expected sink sizes are multiples of this, doubled
// because each sample is two int16 values.
constexpr size_t kIO = SoapyRadio::kTxIOLength;

// One line of the sink's log: the write's number, counted from 1, the samples offered and the
// driver's return value, which is signed and may be smaller than the offer.
struct Write {
    long order;
    size_t given;
    int returned;
};

class SoapyTxTest : public soapytest::SoapyFixture {
protected:
    std::string sinkPath() const { return dir_.file("sink.bin"); }

    // The sink path comes first and extra follows after a comma, so extra may itself hold several
    // key=value pairs separated by commas. The check here does not stop the test: a failed open
    // still returns its pointer.
    std::shared_ptr<RadioDevice> openTx(const std::string& extra = "") {
        std::string args = "sink=" + sinkPath();
        if (!extra.empty()) args += "," + extra;
        std::shared_ptr<RadioDevice> r = open(query(args));
        EXPECT_TRUE(r && r->isValid());
        return r;
    }

    std::vector<int16_t> sink() const {
        std::ifstream in(sinkPath(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<int16_t> v(bytes.size() / 2);
        memcpy(v.data(), bytes.data(), v.size() * 2);
        return v;
    }

    // Reading stops at the first line that does not parse as three numbers, and a log that does
    // not exist gives an empty vector, so callers check the size before they index.
    std::vector<Write> writes() const {
        std::vector<Write> out;
        std::ifstream in(sinkPath() + ".log");
        Write w;
        while (in >> w.order >> w.given >> w.returned) out.push_back(w);
        return out;
    }

    // A CF32 block of n samples at rate: sample k = (a*cos, a*sin) of a slow turn.
    static CpxBlock* block(size_t n, int64_t rate, float a = 0.5f) {
        CpxBlock* b = CpxBlockAlloc(int(n), 1, CF32);
        TYPECPX* s = static_cast<TYPECPX*>(b->data);
        // Amplitudes stay below 1 so that the scaled value fits an int16: 0.9 * 32767 is about
        // 29490.
        for (size_t k = 0; k < n; k++) s[k] = TYPECPX{a * std::cos(0.01f * k), a * std::sin(0.01f * k)};
        b->length = uint32_t(n);
        b->samplerate = rate;
        return b;
    }
};

TEST_F(SoapyTxTest, TransmitterPresenceGainRangeAndGain) {
    std::shared_ptr<RadioDevice> r = openTx("tx_gain=3:47");
    EXPECT_TRUE(r->hasTX());
    // -1 is what the getter gives before any gain has been set.
    EXPECT_EQ(r->getTxGain(), -1.0);
    EXPECT_EQ(r->getMinTXGain(), 3.0);
    EXPECT_EQ(r->getMaxTXGain(), 47.0);
    EXPECT_TRUE(r->setTxGain(12.5));
    EXPECT_EQ(r->getTxGain(), 12.5);
    EXPECT_TRUE(r->setTxGain(99.0));  // passed on, in range or not
    EXPECT_EQ(countLog("setTxGain 12.5"), 1);
    EXPECT_EQ(countLog("setTxGain 99"), 1);

    clearLog();
    std::shared_ptr<RadioDevice> rx_only = open(query("tx=0"));
    EXPECT_FALSE(rx_only->hasTX());
    EXPECT_FALSE(rx_only->setTxGain(10.0));
    EXPECT_FALSE(rx_only->txOn(100000000, 1000000, true));
    // With no transmitter there is nothing to turn off, and that counts as success, while
    // setTxGain and txOn are refused.
    EXPECT_TRUE(rx_only->txOff());
}

// The lowest rate is not simply the smallest one listed: 100e3 is passed over for 600e3, while a
// range that starts at 200e3 is taken from its start. The floor therefore lies above 100000 and no
// higher than 200000.
TEST_F(SoapyTxTest, LowestTransmitRate) {
    struct Case {
        const char* ranges;
        int lowest;
    } cases[] = {
        {"1e6:10e6:0", 1000000},
        {"250e3:8e6:0", 250000},
        {"2.4e6:2.4e6", 2400000},
        {"100e3:100e3;600e3:600e3;2e6:2e6", 600000},
        {"200e3:400e3:0;1e6:2e6:0", 200000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ranges);
        std::shared_ptr<RadioDevice> r = open(query(std::string("tx_rate_ranges=") + c.ranges));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->getMinTxSampleRate(), c.lowest);
        EXPECT_EQ(r->getMinTxSampleRate(), c.lowest);  // kept
    }
}

// A second txOn while running returns true but keeps the first frequency and rate, so a caller who
// wants 868 MHz must call txOff first. The rate stays 1000000 although 2000000 was asked for.
TEST_F(SoapyTxTest, OnBelowTheLowestRateUsesItAndASecondOnChangesNothing) {
    std::shared_ptr<RadioDevice> r = openTx();
    auto* s = soapy(r);
    ASSERT_TRUE(r->txOn(433920000, 100000, true));
    EXPECT_EQ(s->getTxSampleRate(), 1000000);
    EXPECT_TRUE(s->isTxRunning());
    EXPECT_EQ(countLog("setTxFrequency 433920000"), 1);
    EXPECT_EQ(countLog("setupStream TX CS16"), 1);
    ASSERT_TRUE(r->txOn(868000000, 2000000, true));
    EXPECT_EQ(s->getTxSampleRate(), 1000000);
    EXPECT_EQ(countLog("setTxFrequency 868000000"), 0);
    EXPECT_TRUE(r->txOff());
    EXPECT_FALSE(s->isTxRunning());
    EXPECT_EQ(countLog("deactivateStream TX"), 1);
    EXPECT_EQ(countLog("closeStream TX"), 1);
    // Off already: nothing happens.
    EXPECT_TRUE(r->txOff());
    EXPECT_EQ(countLog("closeStream TX"), 1);
}

TEST_F(SoapyTxTest, EachBlockGoesOutScaledAndPaddedToWholeWritesThenTheClosingZeros) {
    std::shared_ptr<RadioDevice> r = openTx();
    ASSERT_TRUE(r->txOn(433920000, 1000000, true));
    CpxBlock* a = block(1000, 1000000);
    CpxBlock* b = block(200000, 1000000, 0.9f);
    // The expected samples are copied before queueing, because txQueueAddBlock takes the block
    // over and it must not be read afterwards.
    std::vector<TYPECPX> sa(static_cast<TYPECPX*>(a->data), static_cast<TYPECPX*>(a->data) + 1000);
    std::vector<TYPECPX> sb(static_cast<TYPECPX*>(b->data), static_cast<TYPECPX*>(b->data) + 200000);
    ASSERT_TRUE(r->txQueueAddBlock(a, 1));
    ASSERT_TRUE(r->txQueueAddBlock(b, 1));
    ASSERT_TRUE(r->txOff());

    // 1000 samples: one write; 200000: two; then one write of zeros.
    const std::vector<int16_t> got = sink();
    // Four writes of 131072 samples, two values each. The block rate equals the transmit rate, so
    // samples go out one for one and can be compared by index.
    ASSERT_EQ(got.size(), 2 * 4 * kIO);
    auto expectBurst = [&](const std::vector<TYPECPX>& x, size_t at) {
        for (size_t k = 0; k < x.size(); k++) {
            // The conversion cuts towards zero instead of rounding: 0.5 * 32767 = 16383.5 goes out
            // as 16383.
            ASSERT_EQ(got[2 * (at + k)], int16_t(x[k].re * 32767.0f)) << k;
            ASSERT_EQ(got[2 * (at + k) + 1], int16_t(x[k].im * 32767.0f)) << k;
        }
    };
    expectBurst(sa, 0);
    for (size_t k = 1000; k < kIO; k++) ASSERT_EQ(got[2 * k] | got[2 * k + 1], 0) << k;
    expectBurst(sb, kIO);
    // The second block ends at 131072 + 200000 = 331072. The zeros from there to 524288 are 62144
    // of padding in its second write and then the 131072 closing ones.
    for (size_t k = kIO + 200000; k < 4 * kIO; k++) ASSERT_EQ(got[2 * k] | got[2 * k + 1], 0) << k;
    const std::vector<Write> w = writes();
    ASSERT_EQ(w.size(), 4u);
    for (size_t i = 0; i < w.size(); i++) {
        EXPECT_EQ(w[i].order, long(i + 1));
        EXPECT_EQ(w[i].given, kIO);
        EXPECT_EQ(w[i].returned, int(kIO));
    }
}

// The device's full scale counts only when its native format is CS16; a CF32 device and one with
// no transmit options both get 32767.
TEST_F(SoapyTxTest, ScaleIsTheHardwaresFullScaleForCS16Else32767) {
    struct Case {
        const char* args;
        float scale;
    } cases[] = {{"tx_native=CS16,tx_full_scale=2047", 2047.0f}, {"tx_native=CF32", 32767.0f}, {"", 32767.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::shared_ptr<RadioDevice> r = open(query(c.args));
        ASSERT_TRUE(r->txOn(433920000, 1000000, true));
        EXPECT_EQ(soapy(r)->getTxScale(), c.scale);
        EXPECT_TRUE(r->txOff());
    }
}

TEST_F(SoapyTxTest, RefusedBlocksAreFreedAndSayWhy) {
    std::shared_ptr<RadioDevice> r = openTx("tx_rate_ranges=1e6:10e6:0");
    EXPECT_FALSE(r->txQueueAddBlock(block(100, 1000000), 1));  // off
    ASSERT_TRUE(r->txOn(433920000, 2000000, true));
    CpxBlock* cs16 = CpxBlockAlloc(100, 1, CS16T);
    cs16->length = 100;
    cs16->samplerate = 1000000;
    EXPECT_FALSE(r->txQueueAddBlock(cs16, 1));
    // Against a transmit rate of 2000000, zero and negative rates are refused, 3000000 is too
    // fast, and 600000 does not divide it evenly. The accepted rates below give whole factors: 4
    // for 500000 and 1 for 2000000.
    for (int64_t rate : {int64_t(0), int64_t(-5), int64_t(3000000), int64_t(600000)}) {
        SCOPED_TRACE(rate);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(r->txQueueAddBlock(block(100, rate), 1));
        const std::string err = testing::internal::GetCapturedStderr();
        // One refusal prints exactly one line, so a caller that keeps sending bad blocks gets one
        // message for each.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    EXPECT_TRUE(r->txQueueAddBlock(block(100, 500000), 1));
    EXPECT_TRUE(r->txQueueAddBlock(block(100, 2000000), 1));
    // Refused blocks are left out of the count.
    EXPECT_EQ(soapy(r)->getTxBlockCount(), 2);
    EXPECT_TRUE(r->txOff());
}

TEST_F(SoapyTxTest, PartialWritesAreContinuedUntilTheChunkIsOut) {
    std::shared_ptr<RadioDevice> r = openTx("tx_partial=1;2,tx_mtu=100000");
    ASSERT_TRUE(r->txOn(433920000, 1000000, true));
    ASSERT_TRUE(r->txQueueAddBlock(block(5000, 1000000), 1));
    ASSERT_TRUE(r->txOff());
    const std::vector<Write> w = writes();
    // 131072 given: half of the MTU taken, then half of the 81072 left, then the rest.
    ASSERT_GE(w.size(), 4u);
    EXPECT_EQ(w[0].given, kIO);
    EXPECT_EQ(w[0].returned, 50000);
    EXPECT_EQ(w[1].given, kIO - 50000);
    EXPECT_EQ(w[1].returned, 40536);
    EXPECT_EQ(w[2].given, 40536u);
    EXPECT_EQ(w[2].returned, 40536);
    // However the writes were split, the total is one padded chunk plus one chunk of closing
    // zeros, with nothing lost or sent twice.
    EXPECT_EQ(sink().size(), 2 * 2 * kIO);
}

TEST_F(SoapyTxTest, AFailedWriteTurnsLaterBlocksAwayAndOffSaysSoPromptly) {
    for (const char* fault : {"tx_error=1", "tx_zero=1"}) {
        SCOPED_TRACE(fault);
        std::shared_ptr<RadioDevice> r = open(query(std::string(fault) + ",sink=" + sinkPath()));
        ASSERT_TRUE(r->txOn(433920000, 1000000, true));
        ASSERT_TRUE(r->txQueueAddBlock(block(1000, 1000000), 1));
        // The write happens after txQueueAddBlock has returned true, so the failure shows only
        // later, when the running flag drops. Queueing the next block before that could still
        // succeed.
        ASSERT_TRUE(testutil::waitUntil([&] { return !soapy(r)->isTxRunning(); }, 5000));
        EXPECT_FALSE(r->txQueueAddBlock(block(1000, 1000000), 1));
        const auto t0 = std::chrono::steady_clock::now();
        // The first txOff after a failure returns false to report it and also clears it, so the
        // next one returns true.
        EXPECT_FALSE(r->txOff());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        EXPECT_TRUE(r->txOff());  // off now
        // On again after the failure: a fresh start.
        EXPECT_TRUE(r->txOn(433920000, 1000000, true));
        EXPECT_TRUE(r->txOff());
    }
}

// Whether setup or activation fails or the start takes 1500 ms, txOn returns false within the time
// limit and leaves the transmitter off. The txOff that follows returns true, unlike the one after
// a failed write.
TEST_F(SoapyTxTest, AStartThatFailsOrComesTooLateIsNoStart) {
    struct Case {
        const char* args;
    } cases[] = {{"tx_fail=activate"}, {"tx_fail=setup"}, {"tx_slow=1500"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::shared_ptr<RadioDevice> r = open(query(c.args));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(r->txOn(433920000, 1000000, true));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
        EXPECT_FALSE(soapy(r)->isTxRunning());
        EXPECT_FALSE(r->txQueueAddBlock(block(10, 1000000), 1));
        EXPECT_TRUE(r->txOff());
    }
}

TEST_F(SoapyTxTest, OffReturnsOnceThePacedSinkHasEverything) {
    std::shared_ptr<RadioDevice> r = openTx("tx_paced=1");
    ASSERT_TRUE(r->txOn(433920000, 4000000, true));
    for (int i = 0; i < 6; i++) ASSERT_TRUE(r->txQueueAddBlock(block(100000, 1000000), 1));
    // The sink is read straight after txOff with no wait, so txOff must not return before the last
    // write. Three writes hold only 393216 samples, hence four for each block and 25 in all.
    ASSERT_TRUE(r->txOff());
    // Each 100000-sample block at n = 4 is 400512 samples: 4 writes; then the closing zeros.
    EXPECT_EQ(sink().size(), 2 * (6 * 4 + 1) * kIO);
}

// txOff waits as long as the transmitter moves: a block that takes seconds
// to upsample on a slow board (or under an emulator) must show progress
// while it is made, not only once it is done, and counting it changes
// nothing of what goes out.
TEST(TxUpsamplerProgress, ABigBlockMovesTheCounterWhileItIsMade) {
    // Ten full runs of 4096 input samples and a short remainder of 7, so the end of an uneven
    // block is covered too.
    const size_t n = 10 * 4096 + 7;
    // make() only reads its input, which lets both upsamplers share this block; the test keeps
    // ownership and frees it.
    std::unique_ptr<CpxBlock, void (*)(CpxBlock*)> in(CpxBlockAlloc(int(n), 1, CF32), CpxBlockFree);
    TYPECPX* s = static_cast<TYPECPX*>(in->data);
    for (size_t k = 0; k < n; k++) s[k] = TYPECPX{0.5f * std::cos(0.01f * k), 0.5f * std::sin(0.01f * k)};
    in->length = uint32_t(n);
    in->samplerate = 1000000;
    // Two separate upsamplers, so neither result can depend on state left by the other's run.
    TxUpsampler counted{uint32_t{kIO}}, plain{uint32_t{kIO}};
    std::atomic<uint64_t> progress{0};
    CS16Block* a = counted.make(in.get(), 4, 32767.0f, &progress);
    CS16Block* b = plain.make(in.get(), 4, 32767.0f);
    ASSERT_TRUE(a && b);
    // At least one step for each full 4096 input samples; a counter moved once at the end would
    // reach only 1.
    EXPECT_GE(progress.load(), 10u);
    ASSERT_EQ(a->length, b->length);
    EXPECT_EQ(memcmp(a->data, b->data, size_t(a->length) * 4), 0);
    soapy_parts::freeRecord(a);
    soapy_parts::freeRecord(b);
}

}  // namespace
