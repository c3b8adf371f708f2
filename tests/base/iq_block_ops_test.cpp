// Block operations on a held block: conversions (checked against numpy),
// resize, copy, single samples, components, and the hand-over to a sample
// queue across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/iq_block_ops.h"
#include "base/iq_record.h"
#include "base/kill_signal.h"
#include "base/stop_query.h"
#include "peer_util.h"

namespace {

// A block of `length` samples per channel; sample i of channel c is
// (c * 1000 + i, -(c * 1000 + i)) in the block's own type.
CpxBlock* ramp(IQSampleType type, int channels, int length) {
    CpxBlock* b = CpxBlockAlloc(length, channels, type);
    b->length = uint32_t(length);
    b->samplerate = 1000000;
    b->center_freq = 433920000;
    b->timestamp = 1234;
    for (int c = 0; c < channels; c++)
        for (int i = 0; i < length; i++) {
            size_t k = size_t(c) * length + i;
            float v = float(c * 1000 + i);
            if (type == CF32) static_cast<TYPECPX*>(b->data)[k] = TYPECPX{v, -v};
            if (type == CS16T) static_cast<CS16*>(b->data)[k] = CS16{int16_t(v), int16_t(-v)};
            if (type == CS8T) static_cast<CS8b*>(b->data)[k] = CS8b{int8_t(c * 10 + i), int8_t(-(c * 10 + i))};
        }
    return b;
}

// A holder's slot with the calls IQData makes on it, so the cases read as
// a holder's would.
struct Held {
    CpxBlock* b = nullptr;
    Held() = default;
    Held(const Held&) = delete;
    ~Held() { CpxBlockFree(b); }
    void setIQData(CpxBlock* x) {
        if (x != b) CpxBlockFree(b);
        b = x;
    }
    CpxBlock* getDataRef(bool to_cf32) { return b && to_cf32 && !iqblock::toCF32(b, 0) ? nullptr : b; }
    uint32_t getLength() const { return b ? b->length : 0; }
    bool setLength(long n, int channels = 1) { return iqblock::setLength(b, n, channels); }
    void forceCS16() { iqblock::toCS16(b); }
    TYPECPX get(unsigned i, int ch) { return iqblock::getSample(b, i, ch); }
    void set(unsigned i, TYPECPX v, int ch) { iqblock::setSample(b, i, v, ch); }
    FloatBlock* getReal(int ch) { return iqblock::component(b, ch, false); }
    FloatBlock* getImag(int ch) { return iqblock::component(b, ch, true); }
    void setFromIQData(const CpxBlock* src, unsigned first, unsigned count, int s_ch, int d_ch) {
        iqblock::copyFrom(b, src, first, count, s_ch, d_ch);
    }
    bool transferToQueue(CpxSampleQueue* q, StopQuery* stop = nullptr) { return iqblock::enqueue(b, q, stop); }
};

const TYPECPX* cf32(Held& iq) { return static_cast<const TYPECPX*>(iq.getDataRef(false)->data); }

template <typename T>
std::vector<T> readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(f)), {});
    std::vector<T> out(raw.size() / sizeof(T));
    memcpy(out.data(), raw.data(), out.size() * sizeof(T));
    return out;
}

template <typename T>
void writeAll(const std::string& path, const T* data, size_t n) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data), std::streamsize(n * sizeof(T)));
}

// Random integer samples with both extremes first, also written to `path`.
template <typename T>
void fillRandom(CpxBlock* b, size_t values, std::mt19937& rng, const std::string& path) {
    auto* v = static_cast<T*>(b->data);
    for (size_t k = 0; k < values; k++) v[k] = T(rng());
    v[0] = std::numeric_limits<T>::min();
    v[1] = std::numeric_limits<T>::max();
    writeAll(path, v, values);
}

class NumpyPeer : public peer::TempDirTest {
protected:
    void python(const std::string& args) {
        int status;
        std::string out = peer::runScript("convert_peer.py", args, &status);
        ASSERT_EQ(status, 0) << out;
    }
};

} // namespace

// ---------------------------------------------------------------------------
// Conversions

TEST(IQBlockConvert, ScaleBelowOneLeavesValuesUnscaled) {
    for (auto [scale, want] : {std::pair{127.0f, 1.0f}, std::pair{0.5f, 127.0f}}) {
        Held iq;
        CpxBlock* b = CpxBlockAlloc(1, 1, CS16T);
        b->length = 1;
        b->scale = scale;
        static_cast<CS16*>(b->data)[0] = CS16{127, -127};
        iq.setIQData(b);
        CpxBlock* f = iq.getDataRef(true);
        ASSERT_EQ(f->type, CF32);
        EXPECT_EQ(cf32(iq)[0].re, want);
        EXPECT_EQ(cf32(iq)[0].im, -want);
        EXPECT_EQ(f->scale, scale);  // scale and offset stay with the block
    }
}

TEST_F(NumpyPeer, IntegerBlocksConvertLikeNumpy) {
    struct Case {
        IQSampleType type;
        int channels, length;
        unsigned keep;
        float scale, offset;
    } cases[] = {
        {CS16T, 1, 4096, 0, 32767.0f, 0.0f}, {CS16T, 3, 1001, 0, 127.0f, 2.5f}, {CS16T, 2, 777, 100, 0.5f, -1.0f},
        {CS8T, 1, 5000, 0, 127.0f, 0.0f},    {CS8T, 4, 333, 333, 3.3f, 127.5f}, {CS8T, 2, 64, 10, 1.0f, -0.75f},
    };
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " ch " << c.channels << " keep " << c.keep);
        CpxBlock* b = CpxBlockAlloc(c.length, c.channels, c.type);
        b->length = uint32_t(c.length);
        b->scale = c.scale;
        b->offset = c.offset;
        size_t values = 2 * size_t(c.length) * c.channels;
        const std::string in = dir + "/in.raw", out = dir + "/out.raw";
        if (c.type == CS16T)
            fillRandom<int16_t>(b, values, rng, in);
        else
            fillRandom<int8_t>(b, values, rng, in);
        char args[512];
        snprintf(args, sizeof args, "tofloat %s %s %s %.9g %.9g %d %d %u", c.type == CS16T ? "cs16" : "cs8", in.c_str(),
                 out.c_str(), c.scale, c.offset, c.channels, c.length, c.keep);
        python(args);
        std::vector<float> want = readAll<float>(out);

        Held iq;
        iq.setIQData(b);
        CpxBlock* f = c.keep ? (iq.setLength(long(c.keep)), iq.getDataRef(false)) : iq.getDataRef(true);
        ASSERT_EQ(f->type, CF32);
        unsigned kept = c.keep ? c.keep : unsigned(c.length);
        ASSERT_EQ(f->length, kept);
        ASSERT_EQ(f->capacity, int32_t(kept));
        ASSERT_EQ(want.size(), 2 * size_t(kept) * c.channels);
        const float* got = static_cast<const float*>(f->data);
        for (size_t k = 0; k < want.size(); k++) ASSERT_EQ(got[k], want[k]) << "value " << k;
    }
}

TEST(IQBlockConvert, ToCS16ClipsAndCarriesFullScale) {
    Held iq;
    iq.setLength(5);
    // 1024.0 * 32767 lies beyond 2^24, where a branch-free limit would lose it.
    const TYPECPX in[5] = {{0.5f, -0.5f}, {1.5f, -2.0f}, {std::nanf(""), 1.0f}, {1e30f, -1e30f}, {1024.0f, -1024.0f}};
    for (unsigned i = 0; i < 5; i++) iq.set(i, in[i], 0);
    iq.forceCS16();
    CpxBlock* b = iq.getDataRef(false);
    ASSERT_EQ(b->type, CS16T);
    const CS16* v = static_cast<const CS16*>(b->data);
    const CS16 want[5] = {{16383, -16383}, {32767, -32767}, {0, 32767}, {32767, -32767}, {32767, -32767}};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(v[i].i, want[i].i) << i;
        EXPECT_EQ(v[i].q, want[i].q) << i;
    }
    // Full scale as a receiver's CS16 blocks carry it: back to CF32, the
    // original levels within one step.
    EXPECT_EQ(b->scale, 32767.0f);
    EXPECT_EQ(b->offset, 0.0f);
    EXPECT_NEAR(iq.get(0, 0).re, 0.5f, 1.0f / 32767);
    EXPECT_NEAR(iq.get(0, 0).im, -0.5f, 1.0f / 32767);
    EXPECT_EQ(iq.get(1, 0).re, 1.0f);
}

// A CF32 block that came from a receiver's integer one (scale and offset kept)
// and goes back to CS16 reads the same levels again, not the offset twice.
TEST(IQBlockConvert, ReceiverBlockRoundTripKeepsLevels) {
    Held iq;
    CpxBlock* b = CpxBlockAlloc(2, 1, CS8T);
    b->length = 2;
    b->scale = 127.0f;
    b->offset = 127.0f;
    auto* v = static_cast<CS8b*>(b->data);
    v[0] = {int8_t(127), int8_t(127)};  // (x - 127) / 127: 0, 0
    v[1] = {int8_t(63), int8_t(100)};   // -0.504, -0.213
    iq.setIQData(b);
    const TYPECPX first = iq.get(1, 0);
    iq.forceCS16();
    EXPECT_NEAR(iq.get(1, 0).re, first.re, 1.0f / 32767);
    EXPECT_NEAR(iq.get(1, 0).im, first.im, 1.0f / 32767);
    EXPECT_NEAR(iq.get(0, 0).re, 0.0f, 1.0f / 32767);
    EXPECT_NEAR(first.re, -64.0f / 127, 1e-6);
}

// Every kernel this CPU runs gives toCS16Value's result for every value,
// in every position of its vector steps and of the scalar tail, and writes
// nothing past the end.
// Runs a vectorised conversion over special and random values at lengths
// around its step sizes; each value must be the scalar rule's, and nothing
// past the length is written.
template <typename T, typename Fn, typename Scalar>
void expectLikeScalar(const char* name, Fn fn, Scalar scalar) {
    const float inf = std::numeric_limits<float>::infinity();
    const float special[] = {std::nanf(""), -std::nanf(""), inf, -inf, 1e30f, -1e30f, 1024.0f, -1024.0f,
                             1.5f, -1.5f, 1.0f, -1.0f, 1.00001f, -1.00001f, 0.99999f, -0.99999f,
                             0.5f, -0.5f, 0.25f, 0.0f, -0.0f, 1e-5f, -1e-5f, 2147483648.0f,
                             -2147483648.0f, 65536.0f, -65536.0f, 3.0517578e-05f, -3.0517578e-05f, 1e-40f};
    const size_t n_special = sizeof special / sizeof special[0];
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.1f, 1.1f);
    const size_t max_len = 200;
    std::vector<float> x(max_len);
    for (size_t shift = 0; shift < n_special; shift++) {
        for (size_t k = 0; k < max_len; k++) x[k] = (k + shift) % 3 == 0 ? special[(k + shift) % n_special] : u(rng);
        for (size_t len : {size_t(0), size_t(1), size_t(7), size_t(15), size_t(16), size_t(17), size_t(31),
                           size_t(32), size_t(33), size_t(63), size_t(64), size_t(65), max_len - 1, max_len}) {
            std::vector<T> got(max_len + 1, T(0x5a));
            fn(x.data(), len, got.data());
            for (size_t k = 0; k < len; k++)
                ASSERT_EQ(got[k], scalar(x[k])) << name << " length " << len << " value " << k << " x " << x[k];
            EXPECT_EQ(got[len], T(0x5a)) << name << " wrote past " << len;
        }
    }
}

TEST(IQBlockConvert, EveryCS16KernelMatchesTheScalarConversion) {
    ASSERT_FALSE(iqblock::cs16Kernels().empty());
    for (const iqblock::CS16Kernel& kernel : iqblock::cs16Kernels())
        expectLikeScalar<int16_t>(kernel.name, kernel.fn, iqblock::toCS16Value);
    expectLikeScalar<int8_t>("CS8", iqblock::toCS8Values, iqblock::toCS8Value);
}

TEST_F(NumpyPeer, ToCS16MatchesNumpy) {
    const int n = 20000;
    Held iq;
    iq.setLength(n, 2);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.2f, 1.2f);  // some beyond full scale
    std::vector<float> x(4 * size_t(n));
    for (float& v : x) v = u(rng);
    for (size_t k = 0; k < x.size(); k += 97) x[k] *= 1e5f;  // far beyond, into float's coarse range
    memcpy(iq.getDataRef(false)->data, x.data(), x.size() * sizeof(float));
    const std::string in = dir + "/x.f32", out = dir + "/y.s16";
    writeAll(in, x.data(), x.size());
    python("tocs16 " + in + " " + out);
    std::vector<int16_t> want = readAll<int16_t>(out);
    iq.forceCS16();
    const int16_t* got = static_cast<const int16_t*>(iq.getDataRef(false)->data);
    ASSERT_EQ(want.size(), x.size());
    for (size_t k = 0; k < want.size(); k++) ASSERT_EQ(got[k], want[k]) << "value " << k << " x " << x[k];
}

// ---------------------------------------------------------------------------
// Resize

TEST(IQBlockResize, NewBlockShrinkGrowAndFree) {
    Held iq;
    int64_t before = 0;
    {
        auto now = std::chrono::system_clock::now().time_since_epoch();
        before = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    }
    ASSERT_TRUE(iq.setLength(4096, 2));
    CpxBlock* b = iq.getDataRef(false);
    EXPECT_EQ(b->length, 4096u);
    EXPECT_EQ(b->channels, 2);
    EXPECT_EQ(b->type, CF32);
    EXPECT_GE(b->timestamp, before);
    for (size_t k = 0; k < 2 * 4096; k++) ASSERT_EQ(cf32(iq)[k].re, 0.0f);
    EXPECT_TRUE(iq.setLength(0));
    EXPECT_EQ(iq.getDataRef(false), nullptr);
    EXPECT_EQ(iq.getLength(), 0u);

    // Two channels of 1000, cut to 100: channel 1 now starts at element 100.
    iq.setIQData(ramp(CF32, 2, 1000));
    ASSERT_TRUE(iq.setLength(100));
    EXPECT_EQ(iq.getLength(), 100u);
    EXPECT_EQ(iq.getDataRef(false)->capacity, 1000);
    EXPECT_EQ(cf32(iq)[99].re, 99.0f);
    EXPECT_EQ(cf32(iq)[100].re, 1000.0f);
    EXPECT_EQ(cf32(iq)[199].re, 1099.0f);
    // Grown again: each channel keeps its samples, zeros after them.
    ASSERT_TRUE(iq.setLength(150));
    EXPECT_EQ(iq.getDataRef(false)->capacity, 150);
    EXPECT_EQ(cf32(iq)[150].re, 1000.0f);
    EXPECT_EQ(cf32(iq)[249].re, 1099.0f);
    EXPECT_EQ(cf32(iq)[250].re, 0.0f);
    EXPECT_EQ(cf32(iq)[149].re, 0.0f);

    // Integer blocks convert and are never grown.
    iq.setIQData(ramp(CS16T, 1, 1000));
    ASSERT_TRUE(iq.setLength(2000));
    EXPECT_EQ(iq.getDataRef(false)->type, CF32);
    EXPECT_EQ(iq.getLength(), 1000u);
}

TEST(IQBlockResize, RefusedRequestsChangeNothing) {
    Held iq;
    EXPECT_FALSE(iq.setLength(-5));
    EXPECT_FALSE(iq.setLength(10, 0));
    EXPECT_FALSE(iq.setLength(10, 17));
    if (sizeof(long) > 4) {
        EXPECT_FALSE(iq.setLength(long(int64_t(INT32_MAX) + 1)));
    }
    EXPECT_EQ(iq.getDataRef(false), nullptr);
    iq.setIQData(ramp(CF32, 1, 10));
    EXPECT_FALSE(iq.setLength(-1));
    EXPECT_EQ(iq.getLength(), 10u);
}

// ---------------------------------------------------------------------------
// Copy

TEST(IQBlockCopy, IntoEmptyObjects) {
    CpxBlock* src = ramp(CS16T, 3, 50);
    src->gps_fix = 1;
    src->latitude = 1.5;
    src->scale = 127;
    src->attributes = strdup("{\"n\":3}");
    {
        Held iq;  // every channel, samples 10..14
        iq.setFromIQData(src, 10, 5, 0, 0);
        CpxBlock* b = iq.getDataRef(false);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->channels, 3);
        EXPECT_EQ(b->length, 5u);
        EXPECT_EQ(b->type, CS16T);
        EXPECT_EQ(b->center_freq, src->center_freq);
        EXPECT_EQ(b->samplerate, src->samplerate);
        EXPECT_EQ(b->timestamp, src->timestamp);
        EXPECT_EQ(b->gps_fix, 1);
        EXPECT_EQ(b->latitude, 1.5);
        EXPECT_EQ(b->scale, 127.0f);
        EXPECT_STREQ(b->attributes, "{\"n\":3}");
        EXPECT_NE(b->attributes, src->attributes);
        const CS16* v = static_cast<const CS16*>(b->data);
        for (int c = 0; c < 3; c++)
            for (int i = 0; i < 5; i++) ASSERT_EQ(v[c * 5 + i].i, c * 1000 + 10 + i);
    }
    {
        Held iq;  // channel 2 alone
        iq.setFromIQData(src, 48, 5, 2, 0);
        CpxBlock* b = iq.getDataRef(false);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->channels, 1);
        EXPECT_EQ(b->length, 2u);  // only two samples are left after 48
        EXPECT_EQ(static_cast<const CS16*>(b->data)[1].i, 2049);
    }
    {
        Held iq;  // sources that give nothing
        iq.setFromIQData(src, 51, 1, 0, 0);
        iq.setFromIQData(src, 0, 5, 3, 0);
        iq.setFromIQData(nullptr, 0, 5, 0, 0);
        EXPECT_EQ(iq.getDataRef(false), nullptr);
    }
    CpxBlockFree(src);
}

TEST(IQBlockCopy, IntoAHeldBlock) {
    CpxBlock* src = ramp(CS16T, 1, 20);
    src->scale = 2.0f;
    Held iq;
    iq.setIQData(ramp(CF32, 2, 8));
    iq.setFromIQData(src, 4, 8, 0, 1);  // fits: channel 1 overwritten, read as CF32
    EXPECT_EQ(iq.getLength(), 8u);
    EXPECT_EQ(cf32(iq)[0].re, 0.0f);
    EXPECT_EQ(cf32(iq)[8].re, 2.0f);
    EXPECT_EQ(cf32(iq)[15].re, 5.5f);
    iq.setFromIQData(src, 0, 12, 0, 5);  // no such target channel
    EXPECT_EQ(iq.getLength(), 8u);
    iq.setFromIQData(src, 0, 12, 0, 0);  // too long for the block: new buffer
    EXPECT_EQ(iq.getLength(), 12u);
    EXPECT_EQ(iq.getDataRef(false)->capacity, 12);
    EXPECT_EQ(cf32(iq)[11].re, 5.5f);
    EXPECT_EQ(cf32(iq)[12].re, 0.0f);  // channel 1 was dropped
    // The held block as its own source: channel 0 copied into channel 1.
    iq.setFromIQData(iq.getDataRef(false), 0, 12, 0, 1);
    EXPECT_EQ(cf32(iq)[23].re, 5.5f);
    CpxBlockFree(src);
}

// ---------------------------------------------------------------------------
// Single samples and components

TEST(IQBlockSamples, OutOfRangeGivesZeroAndWritesNothing) {
    Held iq;
    EXPECT_EQ(iq.get(0, 0).re, 0.0f);
    EXPECT_EQ(iq.getReal(0), nullptr);
    iq.setIQData(ramp(CF32, 2, 10));
    EXPECT_EQ(iq.get(5, 1).re, 1005.0f);
    EXPECT_EQ(iq.get(5, -3).re, 5.0f);
    EXPECT_EQ(iq.get(5, 3).re, 0.0f);
    EXPECT_EQ(iq.get(10, 0).re, 0.0f);
    iq.set(10, TYPECPX{-77, -77}, 0);
    iq.set(0, TYPECPX{-77, -77}, 2);
    iq.set(UINT32_MAX, TYPECPX{-77, -77}, 1);
    iq.set(3, TYPECPX{7, 8}, 1);
    EXPECT_EQ(iq.get(3, 1).im, 8.0f);
    for (unsigned i = 0; i < 10; i++) EXPECT_NE(iq.get(i, 0).re, -77.0f);
    EXPECT_EQ(iq.getReal(2), nullptr);

    FloatBlock* re = iq.getReal(1);
    FloatBlock* im = iq.getImag(1);
    ASSERT_TRUE(re && im);
    EXPECT_EQ(re->length, 10u);
    EXPECT_EQ(re->id, iq.getDataRef(false)->id);
    EXPECT_EQ(re->samplerate, 1000000.0);
    EXPECT_EQ(re->timestamp, 1234);
    EXPECT_EQ(re->data[9], 1009.0f);
    EXPECT_EQ(im->data[9], -1009.0f);
    FloatBlockFree(re);
    FloatBlockFree(im);
}

TEST(IQBlockSamples, IntegerBlocksAreReadAsFloat) {
    Held iq;
    CpxBlock* b = ramp(CS8T, 2, 4);
    b->scale = 2.0f;
    iq.setIQData(b);
    EXPECT_EQ(iq.get(1, 1).re, 5.5f);
    EXPECT_EQ(iq.getDataRef(false)->type, CF32);
}

// A block with no channel (possible only from outside) is never operated on.
TEST(IQBlockSamples, ChannellessBlocksAreLeftAlone) {
    Held iq;
    CpxBlock* b = ramp(CS16T, 1, 8);
    b->channels = 0;
    iq.setIQData(b);
    EXPECT_FALSE(iq.setLength(4));
    EXPECT_EQ(iq.get(0, 0).re, 0.0f);
    EXPECT_EQ(iq.getReal(0), nullptr);
    iq.forceCS16();
    EXPECT_EQ(iq.getDataRef(true), nullptr);  // cannot be read as CF32
    EXPECT_EQ(iq.getDataRef(false)->type, CS16T);
    EXPECT_EQ(serializeBlock(b), nullptr);
    CpxBlock* src = ramp(CF32, 1, 8);
    iq.setFromIQData(src, 0, 4, 0, 0);
    EXPECT_EQ(iq.getDataRef(false)->length, 8u);
    CpxBlockFree(src);
}

// ---------------------------------------------------------------------------
// Hand-over to a sample queue

TEST(IQBlockQueue, TransferWaitsForRoomThenEmptiesTheObject) {
    CpxSampleQueue queue(2, "test");
    queue.add(CpxBlockAlloc(1, 1, CF32));
    queue.add(CpxBlockAlloc(1, 1, CF32));
    Held iq;
    iq.transferToQueue(&queue);  // nothing held: returns at once
    iq.setIQData(ramp(CF32, 1, 16));
    CpxBlock* held = iq.getDataRef(false);
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_FALSE(done.load());
        CpxBlockFree(queue.popTimed(2000));
    });
    iq.transferToQueue(&queue);
    done = true;
    consumer.join();
    EXPECT_EQ(iq.getDataRef(false), nullptr);
    EXPECT_EQ(queue.size(), 2u);
    CpxBlockFree(queue.popTimed(1000));
    CpxBlock* last = queue.popTimed(1000);
    EXPECT_EQ(last, held);
    CpxBlockFree(last);
    // The object is usable again at once.
    EXPECT_TRUE(iq.setLength(8));
}


namespace {

// A stop query that counts how often it is asked; with a signal the wait
// must block on that and never ask.
class CountingStop : public StopQuery {
public:
    explicit CountingStop(KillSignal* signal) : signal_(signal) {}
    bool shouldStop() const override {
        asked++;
        return stop.load();
    }
    KillSignal* stopSignal() override { return signal_; }
    std::atomic<bool> stop{false};
    mutable std::atomic<int> asked{0};

private:
    KillSignal* signal_;
};

} // namespace

// With a stop signal the wait ends by room, by a kill or by the queue's
// closing, and never polls.
TEST(IQBlockQueue, TransferBlocksOnTheStopSignal) {
    enum class End { Room, Kill, Close };
    for (End end : {End::Room, End::Kill, End::Close}) {
        SCOPED_TRACE(end == End::Room ? "room made" : end == End::Kill ? "killed" : "closed");
        const bool refused = end != End::Room;
        KillSignal signal;
        CountingStop stop(&signal);
        CpxSampleQueue queue(1, "full");
        CpxBlock* first = CpxBlockAlloc(1, 1, CF32);
        queue.add(first);
        Held iq;
        iq.setIQData(ramp(CF32, 1, 4));
        CpxBlock* held = iq.getDataRef(false);
        std::thread other([&] {
            if (end == End::Kill)
                signal.kill();
            else if (end == End::Close)
                queue.close();
            else
                CpxBlockFree(queue.popTimed(5000));
        });
        const bool added = iq.transferToQueue(&queue, &stop);
        other.join();
        EXPECT_EQ(stop.asked.load(), 0);
        EXPECT_EQ(added, !refused);
        EXPECT_EQ(iq.getDataRef(false), refused ? held : nullptr);
        CpxBlock* left = queue.tryPop();
        EXPECT_EQ(left, refused ? first : held);
        CpxBlockFree(left);
    }
}

// A closed queue refuses every later block at once, with or without a
// signal, and keeps what it holds to be taken.
TEST(IQBlockQueue, ClosedQueueRefusesAtOnce) {
    CpxSampleQueue queue(2, "closed");
    CpxBlock* kept = CpxBlockAlloc(1, 1, CF32);
    ASSERT_TRUE(queue.tryAdd(kept));
    queue.close();
    CpxBlock* other = CpxBlockAlloc(1, 1, CF32);
    EXPECT_FALSE(queue.tryAdd(other));
    EXPECT_FALSE(queue.addTimed(other, 5000));  // at once, though there is room
    Held iq;
    iq.setIQData(ramp(CF32, 1, 4));
    EXPECT_FALSE(iq.transferToQueue(&queue, nullptr));
    EXPECT_EQ(iq.getLength(), 4u);
    EXPECT_EQ(queue.tryPop(), kept);
    CpxBlockFree(kept);
    CpxBlockFree(other);
}

// Without a signal the wait asks between bounded steps; a null query waits
// for room alone.
TEST(IQBlockQueue, TransferWithoutSignalAsksBetweenSteps) {
    CountingStop stop(nullptr);
    CpxSampleQueue queue(1, "full");
    queue.add(CpxBlockAlloc(1, 1, CF32));
    Held iq;
    iq.setIQData(ramp(CF32, 1, 4));
    std::thread stopper([&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (stop.asked.load() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop.stop = true;
    });
    EXPECT_FALSE(iq.transferToQueue(&queue, &stop));
    stopper.join();
    EXPECT_GE(stop.asked.load(), 1);
    EXPECT_EQ(iq.getLength(), 4u);

    std::thread consumer([&] { CpxBlockFree(queue.popTimed(5000)); });
    EXPECT_TRUE(iq.transferToQueue(&queue, nullptr));
    consumer.join();
    EXPECT_EQ(iq.getDataRef(false), nullptr);
    CpxBlockFree(queue.tryPop());
}
