// The stream channelizer over a sample queue and over a receiver: channel
// contents against the bank driven directly, rates and centres, the input
// channel choice, two-channel output, end of stream, releases, and the waits
// that must never hang (full outputs nobody reads).
#include <gtest/gtest.h>

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/kill_signal.h"
#include "radio/nullradio.h"
#include "radio/stream_slicer.h"
#include "tests/radio/hub_util.h"
#include "tests/testutil.h"

namespace {

using testutil::waitUntil;
using testutil::within;

constexpr double kRate = 2400000.0;
constexpr unsigned kFFT = 32768;     // slicer block size (FFT size of the banks)
constexpr unsigned kInBlock = 40000; // input blocks: not a multiple of the FFT size
constexpr double kBandwidth = 50000.0;

const double kTones[3] = {-300000.0, 100000.0, 512500.0};

// One CF32 block of `channels` channels holding the three tones from sample
// n0 on, stamped ts; channel c is the tones times (c + 1).
CpxBlock* toneBlock(uint64_t n0, unsigned len, int channels, int64_t ts, int64_t centre = 0) {
    CpxBlock* b = CpxBlockAlloc(int(len), channels, CF32);
    b->length = len;
    b->samplerate = int64_t(kRate);
    b->timestamp = ts;
    b->center_freq = centre;
    b->gps_fix = 1;
    b->latitude = 48.5;
    TYPECPX* d = static_cast<TYPECPX*>(b->data);
    for (unsigned k = 0; k < len; k++) {
        std::complex<double> s = 0;
        for (double f : kTones) s += std::polar(0.3, 2 * M_PI * f * double(n0 + k) / kRate);
        for (int c = 0; c < channels; c++) d[size_t(c) * len + k] = {float(s.real() * (c + 1)), float(s.imag() * (c + 1))};
    }
    return b;
}

// Blocks of one output until `samples` samples were taken (or 10 s passed).
std::vector<TYPECPX> collect(SliceOuputQueue& q, size_t samples, std::vector<CpxBlock*>* keep = nullptr) {
    std::vector<TYPECPX> out;
    waitUntil(
        [&] {
            while (CpxBlock* b = q.dequeue(false)) {
                const TYPECPX* d = static_cast<const TYPECPX*>(b->data);
                out.insert(out.end(), d, d + b->length);
                if (keep) keep->push_back(b);
                else CpxBlockFree(b);
            }
            return out.size() >= samples;
        },
        10000);
    return out;
}

// Power spectrum peak at DC and the strongest other bin, in dB.
void dcAndSpur(const std::vector<TYPECPX>& x, size_t skip, double* dc, double* spur) {
    const size_t n = 4096;
    std::vector<std::complex<float>> in(n), out(n);
    for (size_t k = 0; k < n; k++) {
        // Hann window: keeps the leakage of the DC tone out of the spur search.
        const float w = float(0.5 - 0.5 * cos(2 * M_PI * double(k) / double(n)));
        in[k] = std::complex<float>(x[skip + k].re, x[skip + k].im) * w;
    }
    fftwf_plan p = fftwf_plan_dft_1d(int(n), reinterpret_cast<fftwf_complex*>(in.data()),
                                     reinterpret_cast<fftwf_complex*>(out.data()), FFTW_FORWARD, FFTW_ESTIMATE);
    fftwf_execute(p);
    fftwf_destroy_plan(p);
    *dc = 10 * log10(std::norm(out[0]));
    double best = -400;
    for (size_t k = 3; k < n - 2; k++) best = std::max(best, 10 * log10(std::norm(out[k]) + 1e-30));
    *spur = best;
}

struct Owner {
    int tag = 0;
};

class SlicerTest : public ::testing::Test {
protected:
    void TearDown() override {
        slicer.reset();
        while (CpxBlock* b = input.tryPop()) CpxBlockFree(b);
    }

    void make(int channels = 3, unsigned fft = kFFT) {
        slicer = std::make_unique<StreamSlicer>(SliceUser{&owner, 7}, &input, kRate, channels, fft, nullptr,
                                                [this](const void* who) { killed.push_back(who); });
    }

    // Feeds `blocks` input blocks of `channels` channels from a thread that
    // waits for room (the input queue holds 20).
    void feed(int blocks, int channels = 1, int64_t centre = 0) {
        for (int i = 0; i < blocks; i++) input.add(toneBlock(uint64_t(i) * kInBlock, kInBlock, channels, 1000 + i, centre));
    }

    Owner owner;
    CpxSampleQueue input{20, "slicer-test"};
    std::vector<const void*> killed;
    std::unique_ptr<StreamSlicer> slicer;
};

TEST_F(SlicerTest, ChannelsEqualTheBankAndIsolateTheirTone) {
    make();
    std::vector<std::shared_ptr<SliceOuputQueue>> outs;
    for (double f : kTones) outs.push_back(slicer->addDDCQueue(kBandwidth, f, 5000));
    for (auto& q : outs) ASSERT_TRUE(q && q->start());

    OverlapSaveMultichannel direct(kRate, 3, kFFT, kFFT);
    for (int k = 0; k < 3; k++) {
        ASSERT_EQ(direct.allocChannel(int(kBandwidth), 1), k);
        direct.setCenterOfWindow(k, kTones[k]);
        direct.enterActiveState(k);
    }
    std::vector<TYPECPX> want[3];
    const int blocks = 12;
    for (int i = 0; i < blocks; i++) {
        CpxBlock* b = toneBlock(uint64_t(i) * kInBlock, kInBlock, 1, 0);
        for (unsigned off = 0; off < b->length; off += kFFT) {
            const long piece = std::min<long>(kFFT, long(b->length - off));
            if (direct.put(static_cast<TYPECPX*>(b->data) + off, piece) != OverlapSaveMultichannel::INPUT_PROCESSED)
                continue;
            for (int k = 0; k < 3; k++)
                if (CpxBlock* o = direct.get(k, 0)) {
                    const TYPECPX* d = static_cast<const TYPECPX*>(o->data);
                    want[k].insert(want[k].end(), d, d + o->length);
                    CpxBlockFree(o);
                }
        }
        CpxBlockFree(b);
    }
    std::thread feeder([&] { feed(blocks); });
    // All three are read together: a channel nobody reads stalls the others.
    std::vector<TYPECPX> gotAll[3];
    std::vector<CpxBlock*> blocksAll[3];
    waitUntil(
        [&] {
            bool done = true;
            for (int k = 0; k < 3; k++) {
                while (CpxBlock* b = outs[k]->dequeue(false)) {
                    const TYPECPX* d = static_cast<const TYPECPX*>(b->data);
                    gotAll[k].insert(gotAll[k].end(), d, d + b->length);
                    blocksAll[k].push_back(b);
                }
                done = done && gotAll[k].size() >= want[k].size();
            }
            return done;
        },
        10000);
    feeder.join();
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(outs[k]->getSampleRate(), 50000);
        EXPECT_EQ(outs[k]->getCenterFrequency(), int64_t(kTones[k]));  // queue-fed: the offset alone
        std::vector<CpxBlock*>& blocksOut = blocksAll[k];
        std::vector<TYPECPX>& got = gotAll[k];
        ASSERT_EQ(got.size(), want[k].size());
        EXPECT_EQ(0, memcmp(got.data(), want[k].data(), got.size() * sizeof(TYPECPX)));
        for (CpxBlock* b : blocksOut) {
            EXPECT_EQ(b->channels, 1);
            EXPECT_EQ(b->samplerate, 50000);
            EXPECT_EQ(b->center_freq, int64_t(kTones[k]));
            EXPECT_GE(b->timestamp, 1000);
            EXPECT_EQ(b->gps_fix, 1);
            EXPECT_EQ(b->latitude, 48.5);
            CpxBlockFree(b);
        }
        double dc, spur;
        dcAndSpur(got, 2000, &dc, &spur);
        EXPECT_GT(dc - spur, 60.0) << "dc " << dc << " spur " << spur;
    }
}

TEST_F(SlicerTest, ChannelTableAndReleases) {
    make(3);
    auto a = slicer->addDDCQueue(kBandwidth, -300000, 5000);
    auto b = slicer->addDDCQueue(25000, 100000, 2500);
    auto c = slicer->addDDCQueue(kBandwidth, 200000, 5000);
    ASSERT_TRUE(a && b && c);
    EXPECT_FALSE(slicer->hasSpareChannel());
    EXPECT_EQ(slicer->addDDCQueue(kBandwidth, 0, 5000), nullptr);
    EXPECT_EQ(b->getSampleRate(), 25000);
    EXPECT_EQ(b->getOutputBlockSize(), 2500);
    EXPECT_NE(a->getUUID(), b->getUUID());
    EXPECT_EQ(a->getQueue()->getName(), "DDCBankChannel#" + a->getUUID());
    auto* repo = SliceOuputQueueRepository::getInstance();
    EXPECT_EQ(repo->getQueue(b->getUUID()), b);

    EXPECT_TRUE(repo->delQueue(a->getUUID()));
    EXPECT_FALSE(repo->delQueue(a->getUUID()));
    EXPECT_EQ(repo->getQueue(a->getUUID()), nullptr);
    EXPECT_TRUE(a->isReleased());
    EXPECT_FALSE(a->start());
    EXPECT_EQ(a->getOwner(), nullptr);
    EXPECT_EQ(a->getCenterFrequency(), 0);

    auto slices = slicer->getSlices();
    ASSERT_EQ(slices.size(), 2u);
    EXPECT_EQ(slices[0].index, 0);
    EXPECT_EQ(slices[0].channel_id, 1);
    EXPECT_EQ(slices[0].uuid, b->getUUID());
    EXPECT_EQ(slices[0].offset, 100000.0f);
    EXPECT_EQ(slices[1].index, 1);
    EXPECT_EQ(slices[1].channel_id, 2);
    EXPECT_TRUE(slicer->hasSpareChannel());

    EXPECT_TRUE(b->tune(-50000.5f));
    EXPECT_EQ(b->getCenterFrequency(), -50000);
    EXPECT_EQ(slicer->getActiveChannelCount(), 0);
    EXPECT_TRUE(c->start());
    EXPECT_EQ(slicer->getActiveChannelCount(), 1);
    EXPECT_TRUE(c->stop());
    EXPECT_EQ(slicer->getActiveChannelCount(), 0);

    const std::string cu = c->getUUID();
    slicer.reset();  // every output goes with its slicer
    EXPECT_EQ(repo->getQueue(cu), nullptr);
    EXPECT_TRUE(c->isReleased());
}

TEST_F(SlicerTest, NotStartedOutputGivesNothingEvenWithBlocksQueued) {
    make(1);
    auto q = slicer->addDDCQueue(kBandwidth, 0, 5000);
    CpxBlock* b = CpxBlockAlloc(10, 1, CF32);
    b->length = 10;
    q->getQueue()->add(b);
    EXPECT_EQ(q->dequeue(false), nullptr);
    EXPECT_EQ(q->dequeue(true), nullptr);  // not running: no wait
    EXPECT_EQ(q->getQueue()->size(), 1u);
}

// Input channel choice on two-channel blocks: channel c carries the tones
// times (c + 1), so the level tells which channel went through.
TEST_F(SlicerTest, InputChannelChoice) {
    struct Case {
        int input_channel;
        int block_channels;
        int out_channels;
        float level;  // of the DC tone, relative to channel 0
    } cases[] = {
        {0, 2, 1, 1.0f}, {1, 2, 1, 2.0f}, {5, 2, 1, 1.0f}, {1, 1, 1, 1.0f}, {-1, 2, 2, 1.0f}, {-1, 1, 1, 1.0f},
    };
    float reference = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input_channel);
        SCOPED_TRACE(c.block_channels);
        make(1);
        slicer->setInputChannel(c.input_channel);
        auto q = slicer->addDDCQueue(kBandwidth, kTones[1], 5000);
        ASSERT_TRUE(q->start());
        std::thread feeder([&] { feed(6, c.block_channels); });
        std::vector<CpxBlock*> blocks;
        size_t total = 0;
        waitUntil([&] {
            while (CpxBlock* b = q->dequeue(false)) {
                blocks.push_back(b);
                total += b->length;
            }
            return total >= 4000;
        });
        feeder.join();
        ASSERT_FALSE(blocks.empty());
        const CpxBlock* last = blocks.back();
        EXPECT_EQ(last->channels, c.out_channels);
        const TYPECPX* d = static_cast<const TYPECPX*>(last->data);
        const float level = std::hypot(d[last->length - 1].re, d[last->length - 1].im);
        if (c.input_channel == 0 && c.block_channels == 2) reference = level;
        EXPECT_NEAR(level / reference, c.level, 0.01);
        if (c.out_channels == 2) {
            // Equal halves, the second from RF channel 1 (twice the level);
            // time stamps advance by the samples emitted.
            uint64_t emitted = 0;
            for (const CpxBlock* b : blocks) {
                EXPECT_EQ(b->timestamp, blocks[0]->timestamp + int64_t(emitted * 1000 / 50000));
                emitted += b->length;
                const TYPECPX* s = static_cast<const TYPECPX*>(b->data);
                const size_t k = b->length - 1;
                EXPECT_NEAR(std::hypot(s[b->length + k].re, s[b->length + k].im) / std::hypot(s[k].re, s[k].im),
                            2.0, 0.01);
            }
        }
        for (CpxBlock* b : blocks) CpxBlockFree(b);
        slicer.reset();
        while (CpxBlock* b = input.tryPop()) CpxBlockFree(b);
    }
}

TEST_F(SlicerTest, StopLeavesAnEndBlockAndAStartRunsAgain) {
    make(2);
    auto a = slicer->addDDCQueue(kBandwidth, kTones[0], 5000);
    auto b = slicer->addDDCQueue(kBandwidth, kTones[1], 5000);
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());
    feed(3);
    ASSERT_TRUE(waitUntil([&] { return a->getQueue()->size() > 0 && b->getQueue()->size() > 0; }));
    EXPECT_TRUE(slicer->stopSlicer());
    EXPECT_FALSE(slicer->isThreadRunning());
    for (auto& q : {a, b}) {
        // What is queued is still handed out, the end block last; no wait.
        CpxBlock* last = nullptr;
        while (CpxBlock* x = q->dequeue(true)) {
            if (last) CpxBlockFree(last);
            last = x;
        }
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->length, 0u);
        EXPECT_EQ(last->capacity, 0);
        CpxBlockFree(last);
    }
    ASSERT_TRUE(a->start());
    EXPECT_TRUE(slicer->isThreadRunning());
    feed(3);
    std::vector<TYPECPX> more = collect(*a, 100);
    EXPECT_GE(more.size(), 100u);
}

// Nobody reads: the slicer thread waits for room in a full output. Stopping,
// releasing that output and destroying the slicer all return at once.
TEST_F(SlicerTest, FullUnreadOutputsNeverHang) {
    enum class How { Stop, Release, Destroy };
    for (How how : {How::Stop, How::Release, How::Destroy}) {
        SCOPED_TRACE(int(how));
        make(2, 8192);  // small blocks: the outputs fill fast
        auto full = slicer->addDDCQueue(kBandwidth, kTones[0], 5000);
        auto other = slicer->addDDCQueue(kBandwidth, kTones[1], 5000);
        ASSERT_TRUE(full->start());
        ASSERT_TRUE(other->start());
        std::atomic<bool> feeding{true};
        std::thread feeder([&] {
            for (int i = 0; feeding && i < 400; i++) {
                CpxBlock* blk = toneBlock(uint64_t(i) * 8000, 8000, 1, i);
                if (!input.addTimed(blk, 20)) CpxBlockFree(blk);
            }
        });
        ASSERT_TRUE(waitUntil([&] { return full->getQueue()->isFull() && input.isFull(); }));
        const std::string uuid = full->getUUID();
        within(2000, "slicer end", [&] {
            if (how == How::Stop) {
                slicer->stopSlicer();
                // The end block took the oldest one's place.
                EXPECT_TRUE(full->getQueue()->isFull());
            } else if (how == How::Release) {
                SliceOuputQueueRepository::getInstance()->delQueue(uuid);
                // The thread goes on with the other output.
                size_t before = 0;
                EXPECT_TRUE(waitUntil([&] {
                    while (CpxBlock* x = other->dequeue(false)) {
                        before += x->length;
                        CpxBlockFree(x);
                    }
                    return before > 2000;
                }));
            } else {
                slicer.reset();
            }
        });
        if (how == How::Stop) {
            CpxBlock* last = nullptr;
            while (CpxBlock* x = full->dequeue(false)) {
                if (last) CpxBlockFree(last);
                last = x;
            }
            ASSERT_NE(last, nullptr);
            EXPECT_EQ(last->length, 0u);
            CpxBlockFree(last);
        }
        feeding = false;
        while (CpxBlock* x = input.tryPop()) CpxBlockFree(x);
        feeder.join();
        within(2000, "slicer destroyed", [&] { slicer.reset(); });
        while (CpxBlock* x = input.tryPop()) CpxBlockFree(x);
    }
}

TEST_F(SlicerTest, WaitingReaderWakesOnStopReleaseAndGiveUp) {
    make(1);
    auto q = slicer->addDDCQueue(kBandwidth, 0, 5000);
    ASSERT_TRUE(q->start());
    // A reader with a kill signal gives up when killed.
    struct Killable : StopQuery {
        KillSignal signal;
        bool shouldStop() const override { return signal.killed(); }
        KillSignal* stopSignal() override { return &signal; }
    } reader;
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reader.signal.kill();
    });
    within(2000, "killed reader", [&] { EXPECT_EQ(q->dequeue(true, &reader), nullptr); });
    killer.join();
    // A channel stop, and a release, end a wait without a stop query.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        q->stop();
    });
    within(2000, "stopped channel", [&] { EXPECT_EQ(q->dequeue(true), nullptr); });
    stopper.join();
    ASSERT_TRUE(q->start());
    const std::string uuid = q->getUUID();
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        SliceOuputQueueRepository::getInstance()->delQueue(uuid);
    });
    within(2000, "released channel", [&] { EXPECT_EQ(q->dequeue(true), nullptr); });
    releaser.join();
}

TEST_F(SlicerTest, DestroyingEndsReadersInOtherTasksOnly) {
    make(3);
    Owner other, third;
    auto a = slicer->addDDCQueue(kBandwidth, 0, 5000);
    auto b = slicer->addDDCQueue(kBandwidth, 1000, 5000);
    auto c = slicer->addDDCQueue(kBandwidth, 2000, 5000);
    a->configureUserTask(SliceUser{&owner, 7});
    b->configureUserTask(SliceUser{&other, 8});
    c->configureUserTask(SliceUser{&third, 9});
    EXPECT_EQ(slicer->getSlices()[1].consumer_tid, 8);
    // A reader that ended is forgotten: it is not killed later.
    SliceOuputQueueRepository::getInstance()->forgetUser(&third);
    EXPECT_EQ(c->getUserTask().who, nullptr);
    EXPECT_EQ(slicer->getSlices()[2].consumer_tid, -1);
    slicer.reset();
    EXPECT_EQ(killed, std::vector<const void*>{&other});
}

// Over a receiver: a port of the receiver's hub, the start request with the
// all-channels flag, blocks centred on the receiver's centre plus the offset.
TEST(SlicerOverReceiver, HubPortRequestsAndCentres) {
    auto radio = std::make_shared<NullRadio>("slicer", NullRadio::TONE, CF32);
    radio->setRxSampleRate(uint64_t(kRate));
    radio->setRxCenterFreq(100000000);
    radio->setTones({{250000.0, 0.5f}});
    radio->setChannels(2);
    radio->setBlockSamples(24000);
    Owner owner;
    {
        StreamSlicer slicer(SliceUser{&owner, 1}, radio, 2, kFFT);
        EXPECT_TRUE(slicer.hasDevice());
        EXPECT_EQ(slicer.getMaxOffset(), kRate / 2);
        slicer.setInputChannel(1);
        auto q = slicer.addDDCQueue(kBandwidth, 250000, 5000);
        EXPECT_EQ(q->getCenterFrequency(), 100250000);
        ASSERT_TRUE(q->start());
        std::vector<CpxBlock*> blocks;
        collect(*q, 2000, &blocks);
        ASSERT_FALSE(blocks.empty());
        EXPECT_EQ(blocks.back()->center_freq, 100250000);
        EXPECT_EQ(blocks.back()->channels, 1);
        // Channel 1 carries the tone negated: still a tone at DC.
        const TYPECPX* d = static_cast<const TYPECPX*>(blocks.back()->data);
        EXPECT_NEAR(std::hypot(d[0].re, d[0].im), 0.5 * 0.975, 0.05);
        for (CpxBlock* b : blocks) CpxBlockFree(b);
        slicer.stopSlicer();
    }
    ASSERT_TRUE(waitUntil([&] { return countTypes(radio->takenRequests(), TR_TYPE_SHUTDOWN) >= 1; }));
    auto reqs = radio->takenRequests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].type, TR_TYPE_START_RX);
    EXPECT_EQ(reqs[0].all_channels, 1);
}

}  // namespace
