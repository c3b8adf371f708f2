// The test receiver's call record: what callers did, not what the device
// did to itself while streaming, and bounded however long it runs.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "radio/nullradio.h"

namespace {

using Calls = std::vector<std::string>;

TEST(NullRadioRecord, StreamRequestsAreAppliedButNotRecorded) {
    NullRadio radio("record-stream");
    radio.setRealTime(false);
    radio.setBlockSamples(16);
    CpxSampleQueue samples(4, "samples");
    StreamControlQueue commands(8, "commands");
    tune_request* start = makeTuneRequest(TR_TYPE_START_RX);
    start->samplerate = 2000000;
    start->center_freq = 433000000;
    commands.add(start);
    tune_request* gain = makeTuneRequest(TR_TYPE_SETGAINV);
    gain->gain_value = 12;
    commands.add(gain);
    commands.add(makeTuneRequest(TR_TYPE_SHUTDOWN));

    bool streamed = false;
    std::thread t([&] { streamed = radio.streamTo(&samples, &commands, 10); });
    // The stream stops by itself at the stop request; drain so it never waits long.
    while (CpxBlock* b = samples.popTimed(200)) CpxBlockFree(b);
    t.join();
    while (CpxBlock* b = samples.tryPop()) CpxBlockFree(b);
    EXPECT_TRUE(streamed);
    EXPECT_EQ(radio.takenRequests().size(), 3u);
    EXPECT_EQ(radio.calls(), Calls{});
    EXPECT_EQ(radio.getRxSampleRate(), 2000000u);
    EXPECT_EQ(radio.getRxCenterFreq(), 433000000);
    EXPECT_EQ(radio.getGain(0), 12.0);
    EXPECT_EQ(radio.calls(), (Calls{"getRxSampleRate()", "getRxCenterFreq()", "getGain(0)"}));
}

TEST(NullRadioRecord, AnswersReplaceTheDevicesOwnAndTheRecordStaysBounded) {
    NullRadio radio("record-answers");
    radio.setFrequencyRange(24000000, 1766000000);
    EXPECT_EQ(radio.setRxCenterFreq(10), 0);  // validated: out of range
    NullRadio::Answers a;
    a.set_rx_center_freq = 1;
    a.set_gain = -2;
    radio.setAnswers(a);
    EXPECT_EQ(radio.setRxCenterFreq(10), 1);
    EXPECT_EQ(radio.setGain(30, 2), -2.0);
    EXPECT_EQ(radio.getRxCenterFreq(), 100000000);  // answered, not applied
    EXPECT_EQ(radio.getGain(2), 0.0);
    EXPECT_EQ(radio.calls(), (Calls{"setRxCenterFreq(10)", "setRxCenterFreq(10)", "setGain(30,2)",
                                    "getRxCenterFreq()", "getGain(2)"}));

    radio.clearCalls();
    for (size_t i = 0; i < NullRadio::kMaxCalls + 5; i++) radio.getMinGain(int(i));
    const Calls calls = radio.calls();
    ASSERT_EQ(calls.size(), NullRadio::kMaxCalls);
    EXPECT_EQ(calls.front(), "getMinGain(5)");
    EXPECT_EQ(calls.back(), "getMinGain(" + std::to_string(NullRadio::kMaxCalls + 4) + ")");

    // The transmitter takes every block, also when it refuses it.
    radio.clearCalls();
    for (bool take : {true, false}) {
        a.tx_queue_add_block = take;
        radio.setAnswers(a);
        CpxBlock* b = CpxBlockAlloc(7, 2, CF32);
        b->length = 7;
        EXPECT_EQ(radio.txQueueAddBlock(b, 2), take);
    }
    EXPECT_FALSE(radio.txQueueAddBlock(nullptr, 0));
    EXPECT_EQ(radio.calls(),
              (Calls{"txQueueAddBlock(len=7,ch=2)", "txQueueAddBlock(len=7,ch=2)", "txQueueAddBlock(null,ch=0)"}));
}

} // namespace
