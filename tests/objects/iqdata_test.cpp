// IQData as a holder: its lock around lent blocks, the attribute text, and
// the task state around the hand-over to a sample queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "js/binding.h"
#include "js/jstask.h"
#include "objects/iqdata.h"
#include "objects/samples.h"

namespace {

// A CF32 block of `length` samples per channel; sample i of channel c is
// (c * 1000 + i, -(c * 1000 + i)).
CpxBlock* ramp(int channels, int length) {
    CpxBlock* b = CpxBlockAlloc(length, channels, CF32);
    b->length = uint32_t(length);
    for (int c = 0; c < channels; c++)
        for (int i = 0; i < length; i++) {
            float v = float(c * 1000 + i);
            static_cast<TYPECPX*>(b->data)[size_t(c) * length + i] = TYPECPX{v, -v};
        }
    return b;
}

} // namespace

TEST(IQDataAttributes, StoreMakesAnEmptyBlockWhenNeeded) {
    IQData iq;
    std::string text;
    EXPECT_FALSE(iq.loadJSON(text));
    EXPECT_TRUE(iq.storeJSON("{\"a\":1}"));
    CpxBlock* b = iq.getDataRef(false);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->length, 0u);
    EXPECT_EQ(b->channels, 1);
    EXPECT_EQ(b->data, nullptr);
    EXPECT_TRUE(iq.storeJSON("[2]"));
    ASSERT_TRUE(iq.loadJSON(text));
    EXPECT_EQ(text, "[2]");
    EXPECT_EQ(iq.getChannelCount(), 1);
    iq.clearIQData(true);
    EXPECT_EQ(iq.getChannelCount(), 1);
}


// A task waiting for room is shown as waiting, and a kill request ends the
// wait with "Task killed" while the object keeps its block.
TEST(IQDataQueue, TransferHonoursTheTaskState) {
    JSTask task("iq-transfer", {}, nullptr, 0);
    CpxSampleQueue queue(1, "full");
    queue.add(CpxBlockAlloc(1, 1, CF32));
    IQData iq(task.getContext(), &task);
    iq.setIQData(ramp(1, 4));
    CpxBlock* held = iq.getDataRef(false);

    std::atomic<int> seen{-1};
    std::thread drain([&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (task.getState() != DukThread::tsWaiting && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        seen = task.getState();
        CpxBlockFree(queue.popTimed(1000));
    });
    iq.transferToQueue(&queue);
    drain.join();
    EXPECT_EQ(seen.load(), int(DukThread::tsWaiting));
    EXPECT_EQ(task.getState(), DukThread::tsRunning);
    EXPECT_EQ(queue.popTimed(1000), held);
    CpxBlockFree(held);

    queue.add(CpxBlockAlloc(1, 1, CF32));
    iq.setIQData(ramp(1, 4));
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        task.killRequest();
    });
    std::string error;
    try {
        iq.transferToQueue(&queue);
    } catch (const ScriptError& e) {
        error = e.text;
    }
    killer.join();
    EXPECT_EQ(error, "Task killed");
    EXPECT_EQ(iq.getLength(), 4u);
    EXPECT_EQ(queue.size(), 1u);
    CpxBlockFree(queue.popTimed(1000));
}


// Lent blocks are read by another thread while the owner converts: the
// mutex keeps the conversion whole.
TEST(IQDataQueue, ConcurrentReadersSeeWholeBlocks) {
    IQData iq;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            uint32_t n = iq.getLength();
            int ch = iq.getChannelCount();
            EXPECT_GE(ch, 1);
            (void)n;
            TYPECPX v = iq.get(0, 0);
            EXPECT_TRUE(v.re == 0.0f || v.re == 1.0f || v.re == 2.0f) << v.re;
        }
    });
    for (int round = 0; round < 300; round++) {
        CpxBlock* b = CpxBlockAlloc(64, 2, CS16T);
        b->length = 64;
        b->scale = 0.5f;
        static_cast<CS16*>(b->data)[0] = CS16{int16_t(round % 2 + 1), 0};
        iq.setIQData(b);
        iq.getDataRef(true);
        iq.setLength(round % 3 ? 32 : 0);
    }
    stop = true;
    reader.join();
}


// What code that hands blocks in and out relies on: neutral answers without
// a block, the block's own values with one, and the lent block itself.
TEST(IQDataHolder, AccessorsWithAndWithoutBlock) {
    IQData iq;
    struct Want {
        uint32_t length;
        int channels;
        int64_t rate, centre, ts;
    };
    auto seen = [&] {
        return Want{iq.getLength(), iq.getChannelCount(), iq.getSampleRate(), iq.getCenterFrequency(),
                    iq.getDataTimestamp()};
    };
    auto same = [](const Want& a, const Want& b) {
        return a.length == b.length && a.channels == b.channels && a.rate == b.rate && a.centre == b.centre &&
               a.ts == b.ts;
    };
    EXPECT_TRUE(same(seen(), Want{0, 1, 0, 0, 0}));
    EXPECT_EQ(iq.getDataRef(false), nullptr);
    EXPECT_EQ(iq.getDataRef(true), nullptr);

    CpxBlock* b = ramp(3, 10);
    b->samplerate = 2048000;
    b->center_freq = 145800000;
    b->timestamp = 1700000000123;
    iq.setIQData(b);
    EXPECT_TRUE(same(seen(), Want{10, 3, 2048000, 145800000, 1700000000123}));
    EXPECT_EQ(iq.getDataRef(false), b);  // lent, not copied
    EXPECT_EQ(iq.getDataRef(true), b);

    iq.setIQData(nullptr);  // frees the held block (the sanitizer build checks)
    EXPECT_TRUE(same(seen(), Want{0, 1, 0, 0, 0}));

    iq.setName("first");
    iq.setName(nullptr);
    EXPECT_EQ(iq.getName(), "first");
    std::string name = "copied";
    iq.setName(name.c_str());
    name[0] = 'X';
    EXPECT_EQ(iq.getName(), "copied");
}

// getDataRef(true) turns the caller's integer block into CF32 in place: the
// same block, (value - offset) / scale, every channel.
TEST(IQDataHolder, DataRefConvertsIntegerBlocksInPlace) {
    struct Case {
        IQSampleType type;
        float scale, offset;
        int raw;  // first I value of channel 0; Q is -raw, channel 1 holds raw + 1
    };
    const Case cases[] = {
        {CS16T, 32768.0f, 0.0f, 16384},
        {CS16T, 2.0f, 4.0f, -100},
        {CS8T, 127.0f, 0.0f, -127},
        {CS8T, 128.0f, 1.0f, 65},
    };
    for (const Case& c : cases) {
        CpxBlock* b = CpxBlockAlloc(4, 2, c.type);
        b->length = 4;
        b->scale = c.scale;
        b->offset = c.offset;
        for (int ch = 0; ch < 2; ch++) {
            int v = c.raw + ch;
            if (c.type == CS16T)
                static_cast<CS16*>(channelData(b, size_t(ch)))[0] = CS16{int16_t(v), int16_t(-v)};
            else
                static_cast<CS8b*>(channelData(b, size_t(ch)))[0] = CS8b{int8_t(v), int8_t(-v)};
        }
        IQData iq;
        iq.setIQData(b);
        CpxBlock* got = iq.getDataRef(true);
        ASSERT_EQ(got, b) << c.raw;
        EXPECT_EQ(got->type, CF32);
        EXPECT_EQ(got->length, 4u);
        EXPECT_EQ(got->channels, 2);
        for (int ch = 0; ch < 2; ch++) {
            const TYPECPX s = static_cast<TYPECPX*>(channelData(got, size_t(ch)))[0];
            EXPECT_FLOAT_EQ(s.re, (float(c.raw + ch) - c.offset) / c.scale) << c.raw << " ch " << ch;
            EXPECT_FLOAT_EQ(s.im, (float(-(c.raw + ch)) - c.offset) / c.scale) << c.raw << " ch " << ch;
            const TYPECPX z = static_cast<TYPECPX*>(channelData(got, size_t(ch)))[3];
            EXPECT_FLOAT_EQ(z.re, -c.offset / c.scale);
        }
    }
}

// Native code makes result objects for a task through the registered
// classes: an empty object named "no_name" left on the stack, found again
// from its script value, and nothing when the class is not registered.
TEST(IQDataHolder, ResultObjectsMadeOnTheStack) {
    JSTask task("results", {}, nullptr, 0);
    duk_context* ctx = task.getContext();
    ASSERT_TRUE(ctx);
    {
        const duk_idx_t top = duk_get_top(ctx);
        EXPECT_EQ(IQData::createonstack(ctx, &task), nullptr);  // not registered yet
        EXPECT_EQ(Samples::createonstack(ctx, &task), nullptr);
        EXPECT_EQ(duk_get_top(ctx), top);
    }
    jsbind::ClassBinding<IQData> iq_binding(&task, ctx);
    jsbind::ClassBinding<Samples> fd_binding(&task, ctx);

    IQData* iq = IQData::createonstack(ctx, &task);
    ASSERT_NE(iq, nullptr);
    EXPECT_EQ(iq->getName(), "no_name");
    EXPECT_EQ(iq->getTask(), &task);
    EXPECT_EQ(iq->getLength(), 0u);
    Samples* fd = Samples::createonstack(ctx, &task);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->getName(), "no_name");
    EXPECT_EQ(fd->getLength(), 0);
    duk_push_object(ctx);
    duk_push_int(ctx, 3);
    duk_push_undefined(ctx);

    struct Case {
        duk_idx_t idx;
        const char* what;
        IQData* iq;
        Samples* fd;
    };
    const Case cases[] = {
        {-5, "IQData", iq, nullptr},
        {-4, "FloatData", nullptr, fd},
        {-3, "plain object", nullptr, nullptr},
        {-2, "number", nullptr, nullptr},
        {-1, "undefined", nullptr, nullptr},
        {100, "beyond the stack", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IQData::popfromstack(ctx, c.idx), c.iq) << c.what;
        EXPECT_EQ(IQData::isInstanceOf(ctx, c.idx), c.iq != nullptr) << c.what;
        EXPECT_EQ(Samples::popfromstack(ctx, c.idx), c.fd) << c.what;
        EXPECT_EQ(Samples::isInstanceOf(ctx, c.idx), c.fd != nullptr) << c.what;
    }
    duk_pop_n(ctx, 5);
}

// FloatData as native producers fill it: a block made to length, grown and
// shrunk with its samples kept, and setters that ignore what is out of reach.
TEST(FloatDataHolder, LengthRateAndSamples) {
    Samples fd;
    EXPECT_EQ(fd.getLength(), 0);
    fd.setSampleRate(48000.0f);  // no block: nothing
    fd.set(0, 1.0f);
    EXPECT_EQ(fd.getSampleRate(), 0.0f);
    EXPECT_EQ(fd.getFloatData(), nullptr);

    ASSERT_TRUE(fd.setLength(4));  // a new block of zeros at rate 0
    EXPECT_EQ(fd.getLength(), 4);
    EXPECT_EQ(fd.getSampleRate(), 0.0f);
    fd.setSampleRate(48000.0f);
    EXPECT_EQ(fd.getSampleRate(), 48000.0f);
    for (unsigned i = 0; i < 5; i++) fd.set(i, float(i + 1));  // index 4 is past the end
    struct Step {
        long length;
        std::vector<float> want;
    };
    const Step steps[] = {
        {4, {1, 2, 3, 4}},
        {6, {1, 2, 3, 4, 0, 0}},
        {2, {1, 2}},
        {5, {1, 2, 0, 0, 0}},  // grown again: zeros, not the old samples
        {0, {}},
    };
    for (const Step& s : steps) {
        ASSERT_TRUE(fd.setLength(s.length)) << s.length;
        ASSERT_EQ(fd.getLength(), int(s.want.size())) << s.length;
        for (size_t i = 0; i < s.want.size(); i++) EXPECT_EQ(fd.get(unsigned(i)), s.want[i]) << s.length << "@" << i;
        EXPECT_EQ(fd.getSampleRate(), 48000.0f);
    }
    EXPECT_FALSE(fd.setLength(-1));
    EXPECT_EQ(fd.getLength(), 0);

    FloatBlock* own = FloatBlockAlloc(3);
    own->length = 3;
    own->data[2] = 7.5f;
    own->samplerate = 8000;
    fd.setFloatData(own);  // the old block is freed (the sanitizer build checks)
    EXPECT_EQ(fd.getFloatData(), own);
    EXPECT_EQ(fd.get(2), 7.5f);
    EXPECT_EQ(fd.getSampleRate(), 8000.0f);
    fd.setFloatData(nullptr);
    EXPECT_EQ(fd.getLength(), 0);
}
