// IQData as a holder: its lock around lent blocks, the attribute text, and
// the task state around the hand-over to a sample queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "js/jstask.h"
#include "js/objects/iqdata.h"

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
