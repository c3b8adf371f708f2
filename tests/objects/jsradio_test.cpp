// JSRadio as scripts use it: every method on an object without native part,
// on one without receiver and on one over a recording test receiver, with
// the exact receiver calls it makes; driver refusals, sample hand-over to
// the transmitter, the dump and pending kills.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "js/binding.h"
#include "js/jstask.h"
#include "objects/iqdata.h"
#include "objects/jsradio.h"
#include "radio/devices.h"
#include "dsp/change_detector.h"
#include "radio/nullradio.h"
#include "radio/streamhub.h"
#include "radio/streamhubs.h"
#include "tests/objects/script_eval.h"
#include "tests/testutil.h"

namespace {

using Calls = std::vector<std::string>;

// A task whose console lines the test reads; scripts run on the test's
// thread in the task's engine.
class ConsoleTask : public JSTask {
public:
    ConsoleTask() : JSTask("jsradio", {}, nullptr, 0) {}
    using JSTask::sendConsole;
    // The lock covers the append, so a line sent from another thread cannot collide with takeLines
    // moving the vector out.
    void sendConsole(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(text);
    }
    // The result is built by a move while the lock is still held, which leaves lines_ empty. A
    // second call therefore returns just the lines sent since the first, and a test that dumps
    // twice does not see the earlier dump again.
    std::vector<std::string> takeLines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(lines_);
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A NullRadio registered in Devices under "null:<serial>"; the registry
// keeps it for the process.
std::shared_ptr<NullRadio> registerRadio(const std::string& serial) {
    // The registry takes the raw pointer and hands back a shared one of the base type. The cast
    // returns to NullRadio, whose call record and settable answers the tests need; it yields null
    // if the device is of another type, which callers check.
    std::shared_ptr<RadioDevice> d = Devices::getInstance()->addDevice(new NullRadio(serial.c_str()), false);
    return std::dynamic_pointer_cast<NullRadio>(d);
}

// Globals of every script: u (unknown key: no native part), n (a native
// object without receiver, made by native code) and b (over the receiver).
class JSRadioTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The registry outlives the test, so the serial carries the test's name; each test then
        // works on a receiver that no other test has configured.
        const std::string serial = std::string("jsr-") + testing::UnitTest::GetInstance()->current_test_info()->name();
        radio = registerRadio(serial);
        ASSERT_TRUE(radio);
        key = "null:" + serial;
        task = std::make_unique<ConsoleTask>();
        ctx = task->getContext();
        ASSERT_TRUE(ctx);
        // The classes have to be registered before the first createonstack or new in a script.
        iq_binding = std::make_unique<jsbind::ClassBinding<IQData>>(task.get(), ctx);
        radio_binding = std::make_unique<jsbind::ClassBinding<JSRadio>>(task.get(), ctx);
        // createonstack leaves the new object on the stack and the put below pops it into the
        // global n. That global keeps the object reachable, so the raw pointer none stays usable
        // for as long as n is not reassigned.
        none = JSRadio::createonstack(ctx, task.get());
        ASSERT_TRUE(none);
        duk_put_global_string(ctx, "n");
        // The closing 1 makes the script's value a plain number to compare with, instead of the
        // JSON form of a JSRadio object.
        ASSERT_EQ(eval("u = new JSRadio('null:no-such-radio'); b = new JSRadio('" + key + "'); 1"), "1");
        // Whatever building b asked of the receiver is dropped, so each test starts with an empty
        // record.
        radio->clearCalls();
    }
    // The bindings were made with the task's pointer and context, so they go first and the task
    // last.
    void TearDown() override {
        radio_binding.reset();
        iq_binding.reset();
        task.reset();
    }

    // The answer is JSON text: a script string comes back with its quotes, which is why an empty
    // key is compared with two quote characters. An exception comes back as text that begins with
    // ERR:.
    std::string eval(const std::string& code) { return scripteval::asJson(ctx, code); }

    // Shared with the registry, so this is the same receiver that b works on, and changes made
    // here are seen by scripts.
    std::shared_ptr<NullRadio> radio;
    std::string key;
    std::unique_ptr<ConsoleTask> task;
    duk_context* ctx = nullptr;
    std::unique_ptr<jsbind::ClassBinding<IQData>> iq_binding;
    std::unique_ptr<jsbind::ClassBinding<JSRadio>> radio_binding;
    // Not owned here: it is the native part of the script global n.
    JSRadio* none = nullptr;
};

// Answers that tell a driver's number from a made-up one; setters answer
// without applying, so every case sees the same receiver.
NullRadio::Answers tableAnswers() {
    NullRadio::Answers a;
    // The integer setters count 1 as success, so these rows see true; other numbers are covered by
    // the refusal test.
    a.set_rx_sample_rate = 1;
    a.set_bandwidth = 1;
    a.set_rx_center_freq = 1;
    // No row of the table asks for a gain of 19.5, so a script that gets 19.5 back has the
    // driver's number and not its own argument.
    a.set_gain = 19.5;
    a.gain_stage_count = 3;
    a.min_gain = -5;
    a.max_gain = 49.5;
    a.agc_mode = true;
    a.external_clock_ref = true;
    a.set_tx_center_freq = 1;
    a.tx = true;
    a.tx_on = true;
    a.tx_queue_add_block = true;
    a.tx_off = true;
    a.set_tx_gain = true;
    a.tx_gain = 12.5;
    a.min_tx_gain = -10;
    a.max_tx_gain = 60;
    return a;
}

TEST_F(JSRadioTest, EveryMethodUnboundWithoutReceiverAndBound) {
    // These settings come before setAnswers because a setter with a fixed answer no longer applies
    // its value. The later rows rely on them: getGain reads 7.5, getRxBandwidth reads 200000, and
    // the range limits read 24 and 1766 in MHz.
    radio->setFrequencyRange(24000000, 1766000000);
    radio->setBandwidth(200000);
    radio->setGain(7.5, 0);
    radio->setAnswers(tableAnswers());
    radio->clearCalls();

    // The texts are thrown for arguments of the wrong type. That check comes after the search for
    // the native part but before the search for the receiver: setRxSampleRate('x') answers false
    // on u, yet throws on n and b.
    const std::string kRate = "ERR:JSRadio::setRxSampleRate() error check parameters";
    const std::string kBandwidth = "ERR:JSRadio::setRxBandwidth() error check parameters";
    const std::string kAGC = "ERR:JSRadio::setAGC() error check parameters.";
    const std::string kGain = "ERR:JSRadio::setRxGain() error check parameters.";
    struct Case {
        // Unbound and without receiver are different states with different answers: getKey gives
        // an empty text against null, getChannelCount 0 against -1, and setAGC(true) false against
        // true.
        std::string call, unbound, no_receiver, bound;
        // The whole list is compared, so an empty one demands that the driver is not reached, and
        // an extra or repeated call fails the row.
        Calls calls;  // of the bound object
    };
    // Frequencies are given in MHz and reach the driver as whole Hz, cut towards zero: 433.9999999
    // becomes 433999999. Numbers too large for an integer target stop at its limit, so a stage of
    // 1e20 becomes 2147483647. Rates and bandwidths are in Hz, and zero or negative ones answer
    // false without a driver call. Flags count as true just for a real true, so setAGC(1) sends
    // false. The stage is read when exactly two arguments are given: setGain(20, 1, 5) goes to
    // stage 0.
    const Case cases[] = {
        {"getKey()", "\"\"", "null", "\"" + key + "\"", {"getUKey()"}},
        {"isValid()", "false", "false", "true", {"isValid()"}},
        {"isAvailable()", "false", "false", "true", {"getState()"}},
        {"getChannelCount()", "0", "-1", "1", {"getChannelCount()"}},

        {"setExternalClockRef(true, 10e6)", "false", "false", "true", {"setExternalClockRef(true,10000000)"}},
        {"setExternalClockRef(false, 10e6)", "false", "false", "true", {"setExternalClockRef(false,0)"}},
        {"setExternalClockRef(1, 10e6)", "false", "false", "true", {"setExternalClockRef(false,0)"}},
        {"setExternalClockRef(true)", "false", "false", "false", {}},
        {"setExternalClockRef()", "false", "false", "false", {}},
        {"setExternalClockRef(true, 1e300)", "false", "false", "true", {"setExternalClockRef(true,inf)"}},

        {"getRxSampleRate()", "0", "0", "1000000", {"getRxSampleRate()"}},
        {"setRxSampleRate(2.4e6)", "false", "false", "true", {"setRxSampleRate(2400000)"}},
        {"setRxSampleRate(2048000.9)", "false", "false", "true", {"setRxSampleRate(2048000)"}},
        {"setRxSampleRate(1e30)", "false", "false", "true", {"setRxSampleRate(18446744073709551615)"}},
        {"setRxSampleRate(-1)", "false", "false", "false", {}},
        {"setRxSampleRate(0)", "false", "false", "false", {}},
        {"setRxSampleRate(NaN)", "false", "false", "false", {}},
        {"setRxSampleRate('x')", "false", kRate, kRate, {}},
        {"setRxSampleRate()", "false", kRate, kRate, {}},
        {"setRxSampleRate({ valueOf: function () { return 5; } })", "false", kRate, kRate, {}},

        {"getRxBandwidth()", "0", "0", "200000", {"getBandwidth()"}},
        {"setRxBandwidth(1.5e6)", "false", "false", "true", {"setBandwidth(1500000)"}},
        {"setRxBandwidth(-3)", "false", "false", "false", {}},
        {"setRxBandwidth(0)", "false", "false", "false", {}},
        {"setRxBandwidth('x')", "false", kBandwidth, kBandwidth, {}},

        {"getRxCenterFreq()", "0", "0", "100", {"getRxCenterFreq()"}},
        {"setRxCenterFreq(100.5)", "0", "false", "true", {"setRxCenterFreq(100500000)"}},
        {"setRxCenterFreq(433.9999999)", "0", "false", "true", {"setRxCenterFreq(433999999)"}},
        {"setRxCenterFreq(-0.5)", "0", "false", "true", {"setRxCenterFreq(-500000)"}},
        {"setRxCenterFreq()", "0", "false", "true", {"setRxCenterFreq(0)"}},
        {"setRxCenterFreq(Infinity)", "0", "false", "true", {"setRxCenterFreq(9223372036854775807)"}},
        {"setRxCenterFreq(-1e300)", "0", "false", "true", {"setRxCenterFreq(-9223372036854775808)"}},
        {"setRxCenterFreq(Symbol('s'))", "0", "ERR:TypeError", "ERR:TypeError", {}},
        {"setTxCenterFreq(144.25)", "0", "false", "true", {"setTxCenterFreq(144250000)"}},
        {"setTxCenterFreq('x')", "0", "false", "true", {"setTxCenterFreq(0)"}},
        {"getMinRxFreq()", "0", "0", "24", {"getMinRx()"}},
        {"getMaxRxFreq()", "0", "0", "1766", {"getMaxRx()"}},

        {"getGainStageCount()", "0", "0", "3", {"getGainStageCount()"}},
        {"hasAGC()", "false", "false", "true", {"hasAGCMode()"}},
        {"setAGC(true)", "false", "true", "true", {"setAGC(true)"}},
        {"setAGC(1)", "false", "true", "true", {"setAGC(false)"}},
        {"setAGC(new Boolean(true))", "false", "true", "true", {"setAGC(false)"}},
        {"setAGC()", "false", kAGC, kAGC, {}},
        {"getMinGain()", "0", "0", "-5", {"getMinGain(0)"}},
        {"getMinGain(2)", "0", "0", "-5", {"getMinGain(2)"}},
        {"getMaxGain(2)", "0", "0", "49.5", {"getMaxGain(2)"}},
        {"getMaxGain(-1.7)", "0", "0", "49.5", {"getMaxGain(-1)"}},
        {"getGain()", "0", "0", "7.5", {"getGain(0)"}},
        {"getGain(1)", "0", "0", "7.5", {"getGain(1)"}},
        {"getGain(1e20)", "0", "0", "7.5", {"getGain(2147483647)"}},
        {"setGain(20)", "0", "0", "19.5", {"setGain(20,0)"}},
        {"setGain(20, 1)", "0", "0", "19.5", {"setGain(20,1)"}},
        {"setGain(20, 1, 5)", "0", "0", "19.5", {"setGain(20,0)"}},
        {"setGain(20, 2.9)", "0", "0", "19.5", {"setGain(20,2)"}},
        {"setGain(20.25, -2.9)", "0", "0", "19.5", {"setGain(20.25,-2)"}},
        {"setGain(NaN, NaN)", "0", "0", "19.5", {"setGain(0,0)"}},
        {"setGain()", "0", kGain, kGain, {}},
        {"setGain(Symbol('s'))", "0", "ERR:TypeError", "ERR:TypeError", {}},

        {"hasTX()", "false", "false", "true", {"hasTX()"}},
        {"txOn()", "false", "false", "false", {}},
        {"txOn(144.25)", "false", "false", "true", {"txOn(144250000,0,true)"}},
        {"txOn(144.25, 2e6)", "false", "false", "true", {"txOn(144250000,2000000,true)"}},
        {"txOn(144.25, 2e6, false)", "false", "false", "true", {"txOn(144250000,2000000,false)"}},
        {"txOn(144.25, 2e6, 1)", "false", "false", "true", {"txOn(144250000,2000000,false)"}},
        {"txOn(144.25, 2e6, true)", "false", "false", "true", {"txOn(144250000,2000000,true)"}},
        {"txOn('x', -1e20)", "false", "false", "true", {"txOn(0,-2147483648,true)"}},
        {"txOn(NaN, NaN)", "false", "false", "true", {"txOn(0,0,true)"}},
        {"txOff()", "false", "false", "true", {"txOff()"}},
        {"txData()", "false", "false", "false", {}},
        {"txData(5, 2)", "false", "false", "false", {}},
        {"txData(b)", "false", "false", "false", {}},
        {"setTxGain()", "false", "false", "false", {}},
        {"setTxGain(30)", "false", "false", "true", {"setTxGain(30)"}},
        {"setTxGain('x')", "false", "false", "true", {"setTxGain(0)"}},
        {"getTxGain()", "0", "0", "12.5", {"getTxGain()"}},
        {"getMinTXGain()", "0", "0", "-10", {"getMinTXGain()"}},
        {"getMaxTXGain()", "0", "0", "60", {"getMaxTXGain()"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(eval("u." + c.call), c.unbound) << "unbound " << c.call;
        EXPECT_EQ(eval("n." + c.call), c.no_receiver) << "no receiver " << c.call;
        // Clearing right before the bound call leaves its own receiver calls alone in the record.
        radio->clearCalls();
        EXPECT_EQ(eval("b." + c.call), c.bound) << "bound " << c.call;
        EXPECT_EQ(radio->calls(), c.calls) << "bound " << c.call;
    }
    // The prototype inherits the methods but has no native part, so it answers like u.
    EXPECT_EQ(eval("JSRadio.prototype.getKey()"), "\"\"");
    // Here the receiver of the call is a bare number. It has to give the unbound answer 0, not the
    // -1 of an object without receiver.
    EXPECT_EQ(eval("b.getChannelCount.call(5)"), "0");
}

// Only a text naming a registered receiver gives a native part; no other
// argument is ever taken for one.
TEST_F(JSRadioTest, ConstructionFromAKeyOnly) {
    // The args text is pasted between the parentheses of the constructor call, so an empty text
    // means a call without arguments. The row that adds a zero character checks that the key is
    // compared over its full length and not just up to the zero.
    struct Case {
        const char* args;
        bool bound;
    } cases[] = {
        {"KEY", true},
        {"'null:no-such-radio'", false},
        {"''", false},
        {"", false},
        {"KEY + '\\u0000'", false},
        {"new String(KEY)", false},
        {"{ toString: function () { return KEY; } }", false},
        {"n", false},
        {"b", false},
        {"new Duktape.Pointer(b)", false},
        {"5", false},
    };
    // Held as a script global so that rows can build on it, for instance by wrapping it in a
    // String object or returning it from toString.
    eval("KEY = '" + key + "'");
    for (const Case& c : cases) {
        // Without a native part getKey gives an empty text, so the two outcomes can be told apart
        // from the script alone.
        const std::string expected = c.bound ? "\"" + key + "\"" : "\"\"";
        ASSERT_EQ(eval(std::string("o = new JSRadio(") + c.args + "); o.getKey()"), expected) << c.args;
        duk_get_global_string(ctx, "o");
        // The native side has to agree with the script: isInstanceOf and popfromstack are both
        // checked against the same expectation.
        EXPECT_EQ(JSRadio::isInstanceOf(ctx, -1), c.bound) << c.args;
        JSRadio* o = JSRadio::popfromstack(ctx, -1);
        duk_pop(ctx);
        ASSERT_EQ(o != nullptr, c.bound) << c.args;
        if (o) {
            // The object must hold the very device that was registered, not a second one with the
            // same key.
            EXPECT_EQ(o->getRadioDevice(), radio);
        }
    }
    // Called without new, the constructor throws even for a valid key.
    EXPECT_EQ(eval("typeof JSRadio('" + key + "')"), "ERR:TypeError");
    EXPECT_EQ(eval("JSRadio.length"), "1");

    // The native side of the object made without receiver.
    duk_get_global_string(ctx, "n");
    EXPECT_EQ(JSRadio::popfromstack(ctx, -1), none);
    duk_pop(ctx);
    // A value that is no object at all must give null too.
    duk_push_int(ctx, 5);
    EXPECT_EQ(JSRadio::popfromstack(ctx, -1), nullptr);
    duk_pop(ctx);
    EXPECT_EQ(none->getRadioDevice(), nullptr);
    EXPECT_EQ(none->getKey(), nullptr);
    // A receiver can be attached and removed after creation, and the script sees the change on the
    // object it already has. After removal the channel count is -1 and not 0, because the native
    // part is still there.
    none->setRadio(radio);
    EXPECT_EQ(eval("n.getKey()"), "\"" + key + "\"");
    none->setRadio(nullptr);
    EXPECT_EQ(eval("n.getChannelCount()"), "-1");
}

// A key is hardware text: bytes the engine would read as a symbol or as
// broken text reach the script as plain text all the same.
TEST_F(JSRadioTest, KeysWithOddBytesReachTheScriptAsText) {
    // The inherited name was released with free, so its replacement comes from strdup, which uses
    // the same allocator.
    struct OddRadio : NullRadio {
        OddRadio() : NullRadio("odd\xff") {
            free(hardware_name);
            hardware_name = strdup("\x81" "sym");
        }
    };
    // The key is read from this device when n is asked for it, so the odd bytes pass through the
    // normal getKey path.
    std::shared_ptr<RadioDevice> odd = Devices::getInstance()->addDevice(new OddRadio, false);
    ASSERT_TRUE(odd);
    none->setRadio(odd);
    // The key has nine characters: one for the leading byte, sym, the colon, odd, and one for the
    // last byte. The last byte is not valid text and arrives as U+FFFD, whose three bytes are EF
    // BF BD. The slice leaves out the first character, so its exact replacement is not fixed here.
    EXPECT_EQ(eval("var k = n.getKey(); [typeof k, k.length, k.slice(1)]"), "[\"string\",9,\"sym:odd\xEF\xBF\xBD\"]");
    none->setRadio(nullptr);
}

// A driver's refusal reaches the script as false (or as its number): only
// an answer of 1 is success.
TEST_F(JSRadioTest, DriverRefusalsReachTheScript) {
    // Each row changes one answer through a lambda without captures, which converts to the plain
    // function pointer.
    struct Case {
        void (*answer)(NullRadio::Answers&);
        const char* call;
        const char* result;
        const char* recorded;
    } cases[] = {
        {[](NullRadio::Answers& a) { a.set_rx_center_freq = 0; }, "setRxCenterFreq(100.5)", "false",
         "setRxCenterFreq(100500000)"},
        {[](NullRadio::Answers& a) { a.set_rx_center_freq = 2; }, "setRxCenterFreq(100.5)", "false",
         "setRxCenterFreq(100500000)"},
        {[](NullRadio::Answers& a) { a.set_rx_center_freq = 1; }, "setRxCenterFreq(100.5)", "true",
         "setRxCenterFreq(100500000)"},
        {[](NullRadio::Answers& a) { a.set_rx_sample_rate = 0; }, "setRxSampleRate(1e6)", "false",
         "setRxSampleRate(1000000)"},
        {[](NullRadio::Answers& a) { a.set_rx_sample_rate = -1; }, "setRxSampleRate(1e6)", "false",
         "setRxSampleRate(1000000)"},
        {[](NullRadio::Answers& a) { a.set_bandwidth = -1; }, "setRxBandwidth(1e6)", "false",
         "setBandwidth(1000000)"},
        {[](NullRadio::Answers& a) { a.set_tx_center_freq = 0; }, "setTxCenterFreq(100)", "false",
         "setTxCenterFreq(100000000)"},
        {[](NullRadio::Answers& a) { a.set_gain = -3.25; }, "setGain(40, 1)", "-3.25", "setGain(40,1)"},
        {[](NullRadio::Answers& a) { a.external_clock_ref = false; }, "setExternalClockRef(true, 1e7)", "false",
         "setExternalClockRef(true,10000000)"},
        {[](NullRadio::Answers& a) { a.tx_on = false; }, "txOn(100)", "false", "txOn(100000000,0,true)"},
        {[](NullRadio::Answers& a) { a.tx_off = false; }, "txOff()", "false", "txOff()"},
        {[](NullRadio::Answers& a) { a.set_tx_gain = false; }, "setTxGain(1)", "false", "setTxGain(1)"},
        {[](NullRadio::Answers& a) { a.valid = false; }, "isValid()", "false", "isValid()"},
    };
    for (const auto& c : cases) {
        // Starting from fresh answers keeps the previous row's refusal from leaking into this one.
        NullRadio::Answers a;
        c.answer(a);
        radio->setAnswers(a);
        radio->clearCalls();
        EXPECT_EQ(eval(std::string("b.") + c.call), c.result) << c.call;
        // The record shows that the false came from the driver: the request did reach it, exactly
        // once and with converted values.
        EXPECT_EQ(radio->calls(), Calls{c.recorded}) << c.call;
    }
    // Without an answer the receiver validates: out of its range is false.
    radio->setAnswers(NullRadio::Answers{});
    // 3000 MHz is 3000000000 Hz and lies above the upper limit of 1766000000, so it is refused.
    // 433 lies inside and is applied, which the read that follows in the same array confirms,
    // since the elements are evaluated from left to right.
    radio->setFrequencyRange(24000000, 1766000000);
    EXPECT_EQ(eval("[b.setRxCenterFreq(3000), b.setRxCenterFreq(433), b.getRxCenterFreq()]"), "[false,true,433]");

    // A busy receiver is not available.
    radio->setState(DEVICE_BUSY);
    EXPECT_EQ(eval("b.isAvailable()"), "false");
    // Going back to idle checks that availability follows the current state and is not remembered
    // from the busy answer.
    radio->setState(DEVICE_IDLE);
    EXPECT_EQ(eval("b.isAvailable()"), "true");
}

// txData hands the object's block over, made CF32, whatever the driver
// answers; an object without samples keeps what it has.
TEST_F(JSRadioTest, TxDataHandsTheBlockOverOrKeepsIt) {
    // The second argument of txData is the channel. Zero, a negative number or a missing one gives
    // channel 1, and so does a call with three arguments: txData(iq, 3, 9) sends on channel 1, not
    // 3.
    struct Case {
        const char* setup;  // makes iq
        const char* call;
        // False and true give the same result for the object: once the driver was asked, the
        // samples are gone from it, so a script cannot send the same object again after a refusal.
        bool driver_takes;
        const char* result;
        Calls calls;
        // In the rows where nothing is sent it reads an attribute or a length that must have
        // survived the call.
        const char* after;  // an expression on iq afterwards
        const char* after_value;
    } cases[] = {
        {"iq.setLength(4)", "b.txData(iq)", true, "true", {"txQueueAddBlock(len=4,ch=1)"}, "iq.getLength()", "0"},
        {"iq.setLength(4)", "b.txData(iq)", false, "false", {"txQueueAddBlock(len=4,ch=1)"}, "iq.getLength()", "0"},
        {"iq.setLength(4)", "b.txData(iq, 0)", true, "true", {"txQueueAddBlock(len=4,ch=1)"}, "iq.getLength()", "0"},
        {"iq.setLength(4)", "b.txData(iq, -7)", true, "true", {"txQueueAddBlock(len=4,ch=1)"}, "iq.getLength()", "0"},
        {"iq.setLength(4)", "b.txData(iq, 3)", true, "true", {"txQueueAddBlock(len=4,ch=3)"}, "iq.getLength()", "0"},
        {"iq.setLength(4)", "b.txData(iq, 3, 9)", true, "true", {"txQueueAddBlock(len=4,ch=1)"}, "iq.getLength()",
         "0"},
        {"iq.setLength(6, 2)", "b.txData(iq, 2)", true, "true", {"txQueueAddBlock(len=6,ch=2)"},
         "iq.getChannelCount()", "1"},
        {"iq.setLength(5); iq.toCS16()", "b.txData(iq)", true, "true", {"txQueueAddBlock(len=5,ch=1)"},
         "iq.getLength()", "0"},
        // Nothing to send: the object is left as it was.
        {"", "b.txData(iq)", true, "false", {}, "iq.getLength()", "0"},
        {"iq.setAttribute({a: 1})", "b.txData(iq)", true, "false", {}, "iq.getAttribute().a", "1"},
        {"iq.setLength(4); iq.setLength(0); iq.setAttribute({a: 2})", "b.txData(iq)", true, "false", {},
         "iq.getAttribute().a", "2"},
        {"iq.setLength(4)", "n.txData(iq)", true, "false", {}, "iq.getLength()", "4"},
        {"iq.setLength(4)", "u.txData(iq)", true, "false", {}, "iq.getLength()", "4"},
    };
    for (const Case& c : cases) {
        NullRadio::Answers a;
        a.tx_queue_add_block = c.driver_takes;
        radio->setAnswers(a);
        // A new IQData per row is needed because the row before may have given its block away. An
        // empty setup leaves an empty statement, which is valid.
        ASSERT_EQ(eval(std::string("iq = new IQData(); ") + c.setup + "; 1"), "1") << c.setup;
        radio->clearCalls();
        EXPECT_EQ(eval(c.call), c.result) << c.setup << " / " << c.call;
        EXPECT_EQ(radio->calls(), c.calls) << c.setup << " / " << c.call;
        EXPECT_EQ(eval(c.after), c.after_value) << c.setup << " / " << c.call;
        // A recorded call means that a block reached the driver. The type is read from the block
        // it got, so the row that converts to CS16 first proves the conversion back.
        if (!c.calls.empty()) {
            EXPECT_EQ(radio->lastTxBlockType(), int(CF32)) << c.setup;
            duk_get_global_string(ctx, "iq");
            IQData* iq = IQData::popfromstack(ctx, -1);
            // The global iq still refers to the object after the pop, so the native pointer stays
            // valid.
            duk_pop(ctx);
            ASSERT_TRUE(iq);
            // A length of 0 could also come from an emptied block; null shows that the object
            // holds no block any more.
            EXPECT_EQ(iq->getDataRef(false), nullptr) << c.setup << " / " << c.call;
        }
    }
}

// A valueOf that releases the objects a call has already fetched: the call
// finishes on them, and they answer as unbound afterwards.
TEST_F(JSRadioTest, ObjectsReleasedDuringArgumentConversion) {
    // Duktape.fin(x) returns the finalizer and the second pair of parentheses runs it on the spot.
    // This happens inside valueOf, after the method has found its native objects and before it
    // uses them, so the method has to keep them alive itself until it ends.
    NullRadio::Answers a;
    a.tx_queue_add_block = true;
    a.set_gain = 4;
    radio->setAnswers(a);
    struct Case {
        const char* call;
        // The false of txOn and the 0 of getGain still come from the receiver, as the recorded
        // calls show; they are not the answers of an unbound object.
        const char* result;
        Calls calls;
        const char* after;
        const char* after_value;
    } cases[] = {
        {"o.txData(iq, { valueOf: function () { Duktape.fin(iq)(iq); return 2; } })", "true",
         {"txQueueAddBlock(len=8,ch=2)"}, "iq.getLength()", "undefined"},
        {"o.txData(iq, { valueOf: function () { Duktape.fin(o)(o); return 2; } })", "true",
         {"txQueueAddBlock(len=8,ch=2)"}, "o.txData(iq)", "false"},
        {"o.setGain({ valueOf: function () { Duktape.fin(o)(o); return 3; } }, 1)", "4", {"setGain(3,1)"},
         "o.getKey()", "\"\""},
        {"o.setRxCenterFreq({ valueOf: function () { Duktape.fin(o)(o); return 7; } })", "true",
         {"setRxCenterFreq(7000000)"}, "o.getChannelCount()", "0"},
        {"o.getGain({ valueOf: function () { Duktape.fin(Object.getPrototypeOf(o))(o); return 2; } })", "0",
         {"getGain(2)"}, "o.isValid()", "false"},
        {"o.txOn({ valueOf: function () { Duktape.fin(o)(o); return 1; } }, 5)", "false", {"txOn(1000000,5,true)"},
         "o.hasTX()", "false"},
    };
    for (const Case& c : cases) {
        // Both objects are made anew because the row before released one of them. Reassigning
        // drops the old references, and the engine then runs the finalizer once more on an object
        // that was already released by hand, so a second run must do no harm.
        ASSERT_EQ(eval("o = new JSRadio('" + key + "'); iq = new IQData(); iq.setLength(8)"), "8");
        radio->clearCalls();
        EXPECT_EQ(eval(c.call), c.result) << c.call;
        EXPECT_EQ(radio->calls(), c.calls) << c.call;
        // The record is emptied again so that the check after the next expression proves that a
        // released object no longer reaches the driver.
        radio->clearCalls();
        EXPECT_EQ(eval(c.after), c.after_value) << c.call;
        EXPECT_EQ(radio->calls(), Calls{}) << c.call;
    }
    // A forced collection frees what is left of the released objects. b shares the receiver with
    // them and has to work on afterwards.
    duk_gc(ctx, 0);
    EXPECT_EQ(eval("b.getKey()"), "\"" + key + "\"");
}

// The dump has two outlets: the dashed line goes to the standard output and the description goes
// to the task's console. An object without native part writes to neither, and one without receiver
// writes the dashes alone.
TEST_F(JSRadioTest, DumpWritesTheDashedLineAndTheReceiverOnTheConsole) {
    // Parentheses are needed here: with braces the string would hold two characters instead of
    // fifty dashes.
    const std::string dashes(50, '-');
    struct Case {
        const char* object;
        std::string out;
    } quiet[] = {{"u", ""}, {"n", dashes + "\n"}};
    for (const Case& c : quiet) {
        // Google Test allows one capture at a time, so each has to be fetched before the next one
        // starts.
        testing::internal::CaptureStdout();
        EXPECT_EQ(eval(std::string(c.object) + ".dump()"), "undefined");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.object;
        EXPECT_TRUE(task->takeLines().empty()) << c.object;
    }

    radio->setFrequencyRange(24000000, 1766000000);
    // A range with equal ends is printed as a single value, here 0.250 MSPS. The next one is
    // printed as from and to, with 900001 rounded to 0.900.
    radio->addSampleRateRange(250000, 250000);
    radio->addSampleRateRange(900001, 3200000);
    NullRadio::Answers a;
    a.min_gain = -1;
    a.max_gain = 49.6;
    radio->setAnswers(a);
    // The answers set above fix the gain limits but not the result of setGain, so the value is
    // applied and shows up in the dump as 20.7.
    radio->setGain(20.7, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(eval("b.dump()"), "undefined");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), dashes + "\n");
    const std::string sep = " ---------------------";
    // The list is compared as a whole, so order, spacing and number of decimals are all fixed. The
    // serial is the key without its first five characters, the prefix null: with its colon.
    const std::vector<std::string> expected = {
        "JSRadio object dump:",
        " Unique ID (UKEY) : " + key,
        " Hardware name : null",
        " Serial number : " + key.substr(5),
        " RX channels : 1",
        sep,
        " RX tunning ranges:",
        "\tRX from 24.000 MHz to 1766.000 MHz",
        sep,
        " RX sample rate features :",
        "\tSampling at 0.250 MSPS",
        "\tSampling from 0.900 MSPS to 3.200 MSPS",
        sep,
        " RX bandwidth features :",
        "\tNot specified.",
        sep,
        " Gain from -1.0 to 49.6",
        sep,
        "Current configuration:",
        " RX center freq : 100.000 MHz",
        " RX sample rate : 1.000 MSPS",
        " RX bandwidth   : 0.000 MHz",
        " RX gain (stage 0) : 20.7",
    };
    EXPECT_EQ(task->takeLines(), expected);

    // With ranges present the text Not specified gives way to one line per range, in the order
    // they were added.
    radio->addBandwidthRange(200000, 200000);
    radio->addBandwidthRange(300000, 8000000);
    radio->setBandwidth(300000);
    testing::internal::CaptureStdout();
    eval("b.dump()");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), dashes + "\n");
    // takeLines emptied the store after the first dump, so these lines belong to the second one
    // alone.
    const std::vector<std::string> lines = task->takeLines();
    const std::vector<std::string> bandwidth = {" RX bandwidth features :", "\tBandwidth of 0.200 MHz",
                                                "\tBandwidth from 0.300 MHz to 8.000 MHz", sep};
    // The section is searched by its heading, so the check does not depend on how many lines come
    // before it.
    auto at = std::find(lines.begin(), lines.end(), bandwidth[0]);
    ASSERT_NE(at, lines.end());
    // The slice below would read past the end if the dump stopped within the section, so the
    // length is asserted first.
    ASSERT_GE(size_t(lines.end() - at), bandwidth.size());
    EXPECT_EQ(std::vector<std::string>(at, at + bandwidth.size()), bandwidth);
    // The last line is the gain, so the bandwidth in use is the one before it.
    EXPECT_EQ(lines.at(lines.size() - 2), " RX bandwidth   : 0.300 MHz");
}

// The four receiver calls that mark the task running fail with "Task
// killed" once a kill is pending and reach no driver; the others still
// answer.
TEST(JSRadioKill, PendingKillEndsTheMarkingCalls) {
    struct Case {
        const char* method;
        std::vector<double> args;
    } cases[] = {
        {"setGain", {20, 1}},
        {"setRxCenterFreq", {100}},
        {"setTxCenterFreq", {100}},
        {"getRxCenterFreq", {}},
    };
    // One receiver serves every row, which is why its record is cleared after each kill request
    // and before the calls.
    std::shared_ptr<NullRadio> radio = registerRadio("jsr-kill");
    ASSERT_TRUE(radio);
    // The request has to work the same whether it comes from the thread that runs the script or
    // from another one.
    for (bool other_thread : {false, true}) {
        for (const Case& c : cases) {
            // A new task per row starts without a kill pending, so no row depends on the one
            // before.
            ConsoleTask task;
            duk_context* ctx = task.getContext();
            ASSERT_TRUE(ctx);
            jsbind::ClassBinding<JSRadio> binding(&task, ctx);
            // The script runs before the kill request, as do all scripts here. In this test n is
            // made from a number and so has no native part, unlike the n of the fixture, which has
            // one without receiver.
            ASSERT_EQ(duk_peval_string(ctx, "b = new JSRadio('null:jsr-kill'); n = new JSRadio(5); 1"), 0);
            duk_pop(ctx);
            if (other_thread) {
                std::thread killer([&] { task.killRequest(); });
                // Joining at once makes sure that the request is pending before the first method
                // call.
                killer.join();
            } else {
                task.killRequest();
            }
            radio->clearCalls();
            // The method is called through the C interface because no script text may be evaluated
            // once the kill is pending. The protected call turns an exception into a return code.
            auto call = [&](const char* obj, const char* method, const std::vector<double>& args) {
                duk_get_global_string(ctx, obj);
                duk_push_string(ctx, method);
                for (double a : args) duk_push_number(ctx, a);
                // The object lies below the name and the arguments, so its index is -2 minus their
                // number: with two arguments it is at -4.
                const duk_int_t rc = duk_pcall_prop(ctx, -2 - duk_idx_t(args.size()), duk_idx_t(args.size()));
                std::string out = rc == 0 ? std::string("ok:") + duk_safe_to_string(ctx, -1)
                                          : duk_safe_to_string(ctx, -1);
                // The call replaces name and arguments with one result or error and leaves the
                // object beneath it, so two values are popped on either outcome.
                duk_pop_2(ctx);
                return out;
            };
            EXPECT_EQ(call("b", c.method, c.args), "Task killed") << c.method << " " << other_thread;
            EXPECT_EQ(radio->calls(), Calls{}) << c.method;
            // The kill is still pending, yet getGain does not mark the task running and so returns
            // the receiver's number.
            EXPECT_EQ(call("b", "getGain", {}), "ok:0") << c.method;
            // No native part: nothing to mark.
            EXPECT_EQ(call("n", c.method, c.args), "ok:0") << c.method;
        }
    }
}


// A capture asked while a kill is pending throws before anything reaches
// the driver, whatever the capture.
TEST(JSRadioKill, PendingKillCancelsEveryCaptureBeforeTheDriver) {
    // The arguments are written as one script array, evaluated beforehand and unpacked on the
    // stack afterwards, since they include objects that would be tedious to build by hand.
    struct Case {
        const char* method;
        const char* args;  // made before the kill: a killed engine runs no script
    } cases[] = {
        {"Capture", "[1000]"},
        {"CaptureAllChannels", "[1000]"},
        {"captureSubBand", "[1000, 0, 300000]"},
        {"multiCapture", "[[{center_freq_mhz: 100, samples: 1000}]]"},
        {"multiTXRX", "[[{rx_center_freq_mhz: 100, rx_samples: 1000}]]"},
    };
    std::shared_ptr<NullRadio> radio = registerRadio("jsr-capkill");
    ASSERT_TRUE(radio);
    for (const Case& c : cases) {
        ConsoleTask task;
        duk_context* ctx = task.getContext();
        ASSERT_TRUE(ctx);
        // IQData is registered here as well, because it is the class that captures hand to the
        // script.
        jsbind::ClassBinding<IQData> iq(&task, ctx);
        jsbind::ClassBinding<JSRadio> binding(&task, ctx);
        const std::string setup = std::string("b = new JSRadio('null:jsr-capkill'); args = ") + c.args + "; 1";
        ASSERT_EQ(duk_peval_string(ctx, setup.c_str()), 0);
        duk_pop(ctx);
        task.killRequest();
        radio->clearCalls();
        duk_get_global_string(ctx, "b");
        duk_push_string(ctx, c.method);
        duk_get_global_string(ctx, "args");
        const duk_idx_t n = duk_idx_t(duk_get_length(ctx, -1));
        // Every element pushed moves the array one place further down, hence the index -1 - i: the
        // array is at -1 for the first element and at -2 for the second.
        for (duk_idx_t i = 0; i < n; i++) duk_get_prop_index(ctx, -1 - i, duk_uarridx_t(i));
        // Taking the array out leaves object, name and arguments side by side, as the call needs
        // them. With three arguments the array is at -4, and after its removal the object is at
        // -5, which is -2 - n.
        duk_remove(ctx, -1 - n);
        ASSERT_NE(duk_pcall_prop(ctx, -2 - n, n), 0) << c.method;
        // The text differs from the Task killed of the marking calls: here the capture is refused
        // before it begins.
        EXPECT_STREQ(duk_safe_to_string(ctx, -1), "Operation cancelled, task killed") << c.method;
        duk_pop_2(ctx);
        // Not even a tuning call may have been made, so the receiver keeps the settings it had.
        EXPECT_EQ(radio->calls(), Calls{}) << c.method;
    }
}

// Captures through the receiver's hub while someone else streams from it:
// exact counts out of larger stream blocks, one port kept for the object,
// and a kill that ends a wait on a stream that delivers nothing.
class JSRadioHubTest : public ::testing::Test {
protected:
    // The bindings are made from the task member's address; TearDown resets them while that member
    // still exists.
    void SetUp() override {
        serial = std::string("jsr-hub-") + testing::UnitTest::GetInstance()->current_test_info()->name();
        radio = registerRadio(serial);
        ASSERT_TRUE(radio);
        ctx = task.getContext();
        iq = std::make_unique<jsbind::ClassBinding<IQData>>(&task, ctx);
        binding = std::make_unique<jsbind::ClassBinding<JSRadio>>(&task, ctx);
    }
    // The order matters: the stop command is sent and given up to two seconds to be taken, then
    // the port leaves the hub, and then it is deleted. Deleting it while still plugged in would
    // leave the hub with a dangling pointer. Tests that never streamed have a null port and skip
    // all this.
    void TearDown() override {
        if (port) {
            port->sendStopCommand();
            testutil::waitUntil([&] { return !port->hasCommand(); }, 2000);
            hub->unplug(port->getUUID());
            delete port;
        }
        binding.reset();
        iq.reset();
    }
    // Another stream of the receiver, through a port of its hub.
    void streamElsewhere() {
        hub = StreamHubs::getInstance()->getDeviceFor(radio);
        ASSERT_TRUE(hub);
        port = hub->addPort(-1);
        // The command is handled by the hub in its own time, so the wait below is what guarantees
        // that the receiver has left the idle state before a test captures from it.
        port->sendStartCommand(0, 0, false);
        ASSERT_TRUE(testutil::waitUntil([&] { return radio->getState() != DEVICE_IDLE; }, 5000));
    }
    // Results here are plain text and not JSON as in the fixture above, so strings carry no
    // quotes. Both paths pop the value, which keeps the stack level over many calls.
    std::string eval(const std::string& code) {
        if (duk_peval_string(ctx, code.c_str()) != 0) {
            std::string e = std::string("ERR:") + duk_safe_to_string(ctx, -1);
            duk_pop(ctx);
            return e;
        }
        std::string out = duk_safe_to_string(ctx, -1);
        duk_pop(ctx);
        return out;
    }

    std::string serial;
    std::shared_ptr<NullRadio> radio;
    ConsoleTask task;
    duk_context* ctx = nullptr;
    std::unique_ptr<jsbind::ClassBinding<IQData>> iq;
    std::unique_ptr<jsbind::ClassBinding<JSRadio>> binding;
    // Set by streamElsewhere and not deleted here: it comes from StreamHubs. The port below is
    // different, since TearDown deletes it.
    StreamHub* hub = nullptr;
    StreamHubPort* port = nullptr;
};

TEST_F(JSRadioHubTest, CaptureWhileStreamingTakesExactCountsThroughOnePort) {
    radio->setRxSampleRate(2000000);
    radio->setRxCenterFreq(433920000);
    // The block size is chosen against the two counts: 120000 samples need two full blocks and
    // 20000 samples of a third, while 7 are a small part of one. Both must come out exact.
    radio->setBlockSamples(50000);
    streamElsewhere();
    ASSERT_EQ(eval("b = new JSRadio('null:" + serial + "'); 1"), "1");
    duk_get_global_string(ctx, "b");
    // The global b keeps the object alive, so this pointer can be used across the evaluations
    // below.
    JSRadio* native = JSRadio::popfromstack(ctx, -1);
    duk_pop(ctx);
    ASSERT_TRUE(native);
    std::string uuid;
    for (unsigned count : {120000u, 7u}) {
        SCOPED_TRACE(count);
        // Samples are stored as pairs, so f[2 * i] is the first value of sample i. The receiver's
        // signal rises by one per sample there, which means that a lost or repeated sample at a
        // block boundary would turn ok to false. Rate and frequency are read from the capture, the
        // latter in MHz.
        ASSERT_EQ(eval("var c = b.Capture(" + std::to_string(count) + "); var f = new Float32Array(2 * c.getLength());"
                       " c.getSamples(0, f); var ok = true;"
                       " for (var i = 1; i < c.getLength(); i++) ok = ok && f[2 * i] === f[2 * i - 2] + 1;"
                       " [c.getLength(), c.getSampleRate(), c.getCenterFrequency(), ok].join()"),
                  std::to_string(count) + ",2000000,433.92,true");
        // The first capture creates the port and the second must reuse it, so the identifier is
        // stored once and compared on each pass.
        if (uuid.empty()) uuid = native->getPortUUID();
        EXPECT_FALSE(uuid.empty());
        EXPECT_EQ(native->getPortUUID(), uuid);
    }
    // One port belongs to the test's own stream and one to the object, even after two captures.
    EXPECT_EQ(hub->getPortCount(), 2);
    // The other stream goes on.
    const uint64_t before = radio->blocksStreamed();
    // Waiting for at least three further blocks rules out that a block already under way is taken
    // for a running stream.
    EXPECT_TRUE(testutil::waitUntil([&] { return radio->blocksStreamed() > before + 2; }, 5000));
    // Blocks taken from the port's queue have to be freed by whoever takes them. The loop ends
    // when tryPop returns null, which means that the queue is empty at that moment.
    CpxBlock* b;
    while ((b = port->getOutput()->tryPop())) CpxBlockFree(b);
}

TEST_F(JSRadioHubTest, KillEndsAWaitOnAStalledStream) {
    // One block every ten seconds: nothing comes within the wait.
    radio->setRxSampleRate(100000);
    // 1000000 samples at 100000 per second take ten seconds to fill one block.
    radio->setBlockSamples(1000000);
    streamElsewhere();
    ASSERT_EQ(eval("b = new JSRadio('null:" + serial + "'); 1"), "1");
    // The pause of 300 milliseconds lets the capture get as far as its wait, so the kill meets it
    // there and not at the check made before a capture starts.
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        task.killRequest();
    });
    // A steady clock is used because a change of the system time must not alter the measured wait.
    const auto t0 = std::chrono::steady_clock::now();
    // Task killed, and not Operation cancelled, is the text for a kill that arrives once the
    // capture is under way.
    EXPECT_EQ(eval("b.Capture(1000)"), "ERR:Task killed");
    const auto waited = std::chrono::steady_clock::now() - t0;
    // The thread has to be joined before it goes out of scope, since destroying a joinable thread
    // ends the whole process. The time was taken before, so the join does not count towards it.
    killer.join();
    // Far below the capture's idle time-out.
    EXPECT_LT(waited, std::chrono::milliseconds(kCaptureIdleTimeoutMs - 500));
}

} // namespace
