// Script class "JSRadio": translates between scripts and a RadioDevice.
// Long only because the class has some forty methods (receive, transmit,
// captures); each body translates its arguments and nothing more.
#include "objects/jsradio.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/log_limit.h"
#include "js/jstask.h"
#include "objects/iqdata.h"
#include "objects/object_methods.h"
#include "js/script_values.h"
#include "radio/capture_blocks.h"
#include "radio/detector_receiver.h"
#include "radio/devices.h"
#include "radio/shared_stream.h"
#include "dsp/change_detector.h"

using RadioBinding = jsbind::ClassBinding<JSRadio>;

// Gives scripts a receiver: tuning, gain, transmit and captures, forwarded to the RadioDevice in
// radio_. The script functions in the second half convert arguments, call a JSRadio method and
// push its result; the JSRadio methods cope with a missing device and can be called natively too.
// A capture reads straight from an idle device, or through hub_rx_, a port on the hub of a running
// stream. Sample blocks are heap memory that changes owner on the way to the script, so error
// paths must free what they still hold.
TAVEX_BINDING(JSRadio, makeClassBinding<JSRadio>);

// Describes this task to the shared-stream helpers: its thread id, its own hub port and a way to
// print to its console. The lambda keeps the raw task pointer, so the reader must not outlive the
// task. Without a task, tid and say keep their defaults.
StreamReader taskReader(JSTask* task, const std::string& own_port) {
    StreamReader who;
    who.port = own_port;
    if (task) {
        who.tid = task->getTID();
        who.say = [task](const std::string& line) { task->sendConsole(line); };
    }
    return who;
}

// ---------------------------------------------------------------------------
// Set-up

JSRadio::JSRadio(duk_context* ctx, JSTask* task) : ctx_(ctx), task_(task) {}

JSRadio::~JSRadio() = default;

// Native callers get an object without a device and attach one through setRadio(). A script must
// pass the device key as a string; with another type or an unknown key no native object is made.
JSRadio* JSRadio::construct(duk_context* ctx, JSTask* task, bool from_native) {
    if (from_native) return new JSRadio(ctx, task);
    if (duk_get_top(ctx) < 1 || !duk_is_string(ctx, 0)) return nullptr;
    duk_size_t len = 0;
    const char* key = duk_get_lstring(ctx, 0, &len);
    // Built with the length Duktape reports, so a key holding a zero byte is looked up whole.
    std::shared_ptr<RadioDevice> radio = Devices::getInstance()->getDevice(std::string(key, len));
    if (!radio) return nullptr;
    JSRadio* obj = new JSRadio(ctx, task);
    obj->radio_ = std::move(radio);
    return obj;
}

JSRadio* JSRadio::createonstack(duk_context* ctx, JSTask* task) {
    return RadioBinding::createonstack(ctx, new JSRadio(ctx, task));
}

void JSRadio::setRadio(std::shared_ptr<RadioDevice> radio) {
    // The hub receiver was built on the previous device, so it goes first; the next
    // captureFromHub() makes one for the new device. Keeping it would go on delivering the old
    // device's samples.
    hub_rx_.reset();
    radio_ = std::move(radio);
}

// ---------------------------------------------------------------------------
// Dump

namespace {

const char* text(const char* s) { return s ? s : ""; }

// One dump line, formatted into 1024 bytes, on the task's console (standard
// output without a task).
void dumpLine(JSTask* task, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dumpLine(JSTask* task, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (task) {
        task->sendConsole(buf);
    } else {
        printf("%s\n", buf);
        fflush(stdout);
    }
}

} // namespace

// The dashed line goes to standard output, while the rest goes through dumpLine() to the task's
// console. Without a device the dashed line is all there is.
void JSRadio::dump() {
    printf("%s\n", std::string(50, '-').c_str());
    fflush(stdout);
    if (!radio_) return;
    RadioDevice& r = *radio_;
    const char* sep = " ---------------------";
    dumpLine(task_, "%s", "JSRadio object dump:");
    dumpLine(task_, " Unique ID (UKEY) : %s", text(r.getUKey()));
    dumpLine(task_, " Hardware name : %s", text(r.getHardwareName()));
    dumpLine(task_, " Serial number : %s", text(r.getSerialNumber()));
    dumpLine(task_, " RX channels : %d", r.getChannelCount());
    dumpLine(task_, "%s", sep);
    dumpLine(task_, "%s", " RX tunning ranges:");
    for (const DRange* d : r.rxFrequencyRanges())
        if (d) dumpLine(task_, "\tRX from %.3f MHz to %.3f MHz", double(d->min) / 1e6, double(d->max) / 1e6);
    dumpLine(task_, "%s", sep);
    dumpLine(task_, "%s", " RX sample rate features :");
    for (const DRange* d : r.sampleRateRanges()) {
        if (!d) continue;
        // A range with equal ends is a single fixed rate: 2400000 to 2400000 prints as "Sampling
        // at 2.400 MSPS".
        if (d->min == d->max)
            dumpLine(task_, "\tSampling at %.3f MSPS", double(d->min) / 1e6);
        else
            dumpLine(task_, "\tSampling from %.3f MSPS to %.3f MSPS", double(d->min) / 1e6, double(d->max) / 1e6);
    }
    dumpLine(task_, "%s", sep);
    dumpLine(task_, "%s", " RX bandwidth features :");
    if (r.bandwidthRanges().empty()) dumpLine(task_, "%s", "\tNot specified.");
    for (const DRange* d : r.bandwidthRanges()) {
        if (!d) continue;
        if (d->min == d->max)
            dumpLine(task_, "\tBandwidth of %.3f MHz", double(d->min) / 1e6);
        else
            dumpLine(task_, "\tBandwidth from %.3f MHz to %.3f MHz", double(d->min) / 1e6, double(d->max) / 1e6);
    }
    dumpLine(task_, "%s", sep);
    // The limits and the current gain below are those of stage 0; further stages are not listed.
    dumpLine(task_, " Gain from %.1f to %.1f", r.getMinGain(0), r.getMaxGain(0));
    dumpLine(task_, "%s", sep);
    dumpLine(task_, "%s", "Current configuration:");
    dumpLine(task_, " RX center freq : %.3f MHz", double(r.getRxCenterFreq()) / 1e6);
    dumpLine(task_, " RX sample rate : %.3f MSPS", double(r.getRxSampleRate()) / 1e6);
    dumpLine(task_, " RX bandwidth   : %.3f MHz", double(r.getBandwidth()) / 1e6);
    dumpLine(task_, " RX gain (stage 0) : %.1f", r.getGain(0));
}

// ---------------------------------------------------------------------------
// Forwarders

namespace {

// What a blocking receiver call first does: a pending kill ends it.
void markRunning(JSTask* task) {
    if (task) task->markState(DukThread::tsRunning);
}

} // namespace

const char* JSRadio::getKey() { return radio_ ? radio_->getUKey() : nullptr; }

// Answers -1 without a device, where the other number getters of this class fall back to 0.
int JSRadio::getChannelCount() { return radio_ ? radio_->getChannelCount() : -1; }

bool JSRadio::isValid() { return radio_ && radio_->isValid(); }

// Idle is the condition here, so a device that is streaming counts as not available even though
// capture() can still read from it through the hub.
bool JSRadio::isAvailable() { return radio_ && radio_->getState() == DEVICE_IDLE; }

bool JSRadio::setExternalClockRef(bool enable, float frequency) {
    return radio_ && radio_->setExternalClockRef(enable, frequency);
}

uint64_t JSRadio::getRxSampleRate() { return radio_ ? radio_->getRxSampleRate() : 0; }

// Changes the rate and tells the other readers of the stream about it. With no such readers the
// call goes straight to the device. Otherwise a message is due when the rate asked for differs
// from the old one and the change was either done, or failed while the device was streaming.
RadioResult JSRadio::setRxSampleRate(uint64_t rate_hz) {
    if (!radio_) return RADIO_FAILED;
    const StreamReader who = taskReader(task_, getPortUUID());
    const SharedStream shared = sharedStream(who, radio_);
    if (shared.readers == 0) return radio_->setRxSampleRate(rate_hz);
    // Old rate and streaming state are read before the change, since the call below may alter both
    // and the message needs the values from before.
    const uint64_t before = radio_->getRxSampleRate();
    const bool streaming = radio_->getState() != DEVICE_IDLE;
    const RadioResult result = radio_->setRxSampleRate(rate_hz);
    // Asking for the rate already set tells nobody: 2400000 on a device at 2400000 is skipped. A
    // failure on an idle device is left to the caller's result alone.
    if (rate_hz != before && (result == RADIO_DONE || (result == RADIO_FAILED && streaming)))
        tellSharedRate(who, *radio_, shared, rate_hz, before, result == RADIO_DONE);
    return result;
}

uint64_t JSRadio::getRXBandwidth() { return radio_ ? radio_->getBandwidth() : 0; }

RadioResult JSRadio::setRxBandwidth(uint64_t bandwidth_hz) {
    return radio_ ? radio_->setBandwidth(bandwidth_hz) : RADIO_FAILED;
}

int64_t JSRadio::getRxCenterFreq() {
    markRunning(task_);
    return radio_ ? radio_->getRxCenterFreq() : 0;
}

// Goes through the shared-stream helper with this task's identity, because retuning affects
// whoever else reads the same stream. The transmit frequency below has no such step and goes
// directly to the device.
RadioResult JSRadio::setRxCenterFreq(int64_t center_hz) {
    markRunning(task_);
    return radio_ ? setSharedRxCenterFreq(taskReader(task_, getPortUUID()), radio_, center_hz) : RADIO_FAILED;
}

RadioResult JSRadio::setTxCenterFreq(int64_t center_hz) {
    markRunning(task_);
    return radio_ ? radio_->setTxCenterFreq(center_hz) : RADIO_FAILED;
}

int64_t JSRadio::getMinRx() { return radio_ ? radio_->getMinRx() : 0; }

int64_t JSRadio::getMaxRx() { return radio_ ? radio_->getMaxRx() : 0; }

double JSRadio::getMinGain(int stage) { return radio_ ? radio_->getMinGain(stage) : 0.0; }

double JSRadio::getMaxGain(int stage) { return radio_ ? radio_->getMaxGain(stage) : 0.0; }

double JSRadio::setGain(double gain_db, int stage) {
    markRunning(task_);
    return radio_ ? radio_->setGain(gain_db, stage) : 0.0;
}

bool JSRadio::hasAGCMode() { return radio_ && radio_->hasAGCMode(); }

void JSRadio::setAGC(bool on) {
    if (radio_) radio_->setAGC(on);
}

int JSRadio::getGainStageCount() { return radio_ ? radio_->getGainStageCount() : 0; }

double JSRadio::getGain(int stage) { return radio_ ? radio_->getGain(stage) : 0.0; }

bool JSRadio::hasTX() { return radio_ && radio_->hasTX(); }

bool JSRadio::txOn(int64_t center_hz, int rate_hz, bool flag) {
    return radio_ && radio_->txOn(center_hz, rate_hz, flag);
}

bool JSRadio::txOff() { return radio_ && radio_->txOff(); }

bool JSRadio::getStreamStats(StreamStats* stats) {
    // On false, *stats is left untouched, so the caller must not read it.
    if (!radio_) return false;
    *stats = radio_->getStreamStats();
    return true;
}

bool JSRadio::setTxGain(double gain_db) { return radio_ && radio_->setTxGain(gain_db); }

double JSRadio::getTxGain() { return radio_ ? radio_->getTxGain() : 0.0; }

double JSRadio::getMinTXGain() { return radio_ ? radio_->getMinTXGain() : 0.0; }

double JSRadio::getMaxTXGain() { return radio_ ? radio_->getMaxTXGain() : 0.0; }

bool JSRadio::multiCaptureCS16(CS16SampleQueue* queue, tune_request* requests, int count) {
    return radio_ && radio_->multiCaptureCS16(queue, requests, count);
}

bool JSRadio::multiTXRX(txrx_capture_request* requests, int count) {
    return radio_ && radio_->multiTXRX(requests, count);
}

// Hands the samples of iq to the transmit queue. The checks for an empty block come first, so a
// refusal here leaves the samples in iq; after them iq is emptied and the result no longer says
// who owns the block. A count below 1 is sent as 1.
bool JSRadio::txQueueAddBlock(IQData* iq, int count) {
    if (!radio_ || !iq) return false;
    CpxBlock* block = iq->getDataRef(true);
    if (!block || !block->data || block->length == 0) return false;
    // The driver owns the block from here on, also when it refuses it.
    iq->clearIQData(false);
    return radio_->txQueueAddBlock(block, count < 1 ? 1 : count);
}

// ---------------------------------------------------------------------------
// Captures

void JSRadio::tell(const char* fmt, ...) {
    // Progress messages are for interactive tasks; others run silently. Lines are cut at 255
    // characters.
    if (!task_ || !task_->isInteractive()) return;
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    task_->sendConsole(buf);
}

// Null until captureFromHub() has created the receiver, and again after setRadio().
StreamHub* JSRadio::getHub() const { return hub_rx_ ? hub_rx_->getHub() : nullptr; }

// Empty before the first hub capture. taskReader() then describes a reader without a port of its
// own.
std::string JSRadio::getPortUUID() const { return hub_rx_ ? hub_rx_->getPortUUID() : std::string(); }

// Blocks until the samples are there and returns a block the caller must free, or null. The device
// state picks the source: a device that is not idle is already streaming, so its hub is tapped
// instead of starting a second capture on the driver. The task is marked waiting for the duration
// and running afterwards.
CpxBlock* JSRadio::capture(unsigned samples) {
    if (!radio_ || samples == 0) return nullptr;
    if (task_) task_->markState(DukThread::tsWaiting);
    // A kill ends the receiver's reads: the capture gives up.
    ThreadStopScope stop(task_);
    CpxBlock* block = nullptr;
    if (radio_->getState() != DEVICE_IDLE) {
        tell("Capture while streaming for %ld samples...", long(samples));
        block = captureFromHub(samples, 0);
    } else {
        tell("Capture starts for %ld samples...", long(samples));
        block = radio_->capture(samples);
    }
    // Marking the task running throws when a kill is pending. At that point the block belongs to
    // nobody else, so it is freed before the exception moves on.
    try {
        if (task_) task_->markState(DukThread::tsRunning);
    } catch (...) {
        CpxBlockFree(block);
        throw;
    }
    tell("Capture finished");
    return block;
}

CpxBlock* JSRadio::captureAllChannels(unsigned samples) {
    if (!radio_ || samples == 0) return nullptr;
    // A one-channel device takes the path of capture(), including its switch to the hub while
    // streaming. With other channel counts the driver is called directly, whatever the device
    // state.
    if (radio_->getChannelCount() == 1) return capture(samples);
    tell("captureAllChannels() for %ld samples...", long(samples));
    ThreadStopScope stop(task_);
    CpxBlock* block = radio_->captureAllChannels(samples);
    tell("captureAllChannels() finished");
    return block;
}

// Reads samples from the running stream through a port on its hub. The receiver, and with it the
// port, is created on first use and kept for later captures until setRadio() drops it. Returns
// null when no port could be had.
CpxBlock* JSRadio::captureFromHub(unsigned samples, uint64_t centre_hz) {
    static const char* kName = "CpxBlock* JSRadio::captureFromHub(uint32_t, uint64_t)";
    if (!radio_ || samples == 0) return nullptr;
    if (!hub_rx_) hub_rx_.reset(new RadioDetectorReceiver(radio_));
    // A missing port covers two cases, no hub and a hub that refused the port; the message below
    // tells them apart by getHub().
    if (!hub_rx_->portOutput()) {
        TAVEX_LOG_LIMITED(stdout, hub_rx_->getHub() ? "%s Could not add PORT to HUB\n" : "%s Could not get HUB\n", kName);
        fflush(stdout);
        return nullptr;
    }
    // A kill ends the wait between stream blocks.
    return hubCapture(*hub_rx_, centre_hz, samples, kCaptureIdleTimeoutMs, task_);
}

// Captures at a lower rate by whole-number decimation. D is the device rate divided by the wanted
// rate, rounded down, so the real rate R / D is never below the one asked for. At 2400000, asking
// for 48000 gives D = 50 and exactly 48000; asking for 1000000 gives D = 2 and 1200000, with a
// warning.
CpxBlock* JSRadio::captureSubBand(float offset_hz, int rate_hz, unsigned samples) {
    if (!radio_ || samples == 0) return nullptr;
    const uint64_t R = radio_->getRxSampleRate();
    // A rate of 0 or below gives D = 0 without dividing, and so ends in the same refusal as a rate
    // too close to the device's.
    const uint64_t D = rate_hz > 0 ? R / uint64_t(rate_hz) : 0;
    // D = 1 would mean no decimation at all: 1500000 on a device at 2400000 is refused, as is
    // anything above half the device rate.
    if (D <= 1) {
        TAVEX_LOG_LIMITED(stderr, "Error : in captureSubBand() : %ld Hz is not possible, device sample rate is %ld)\n",
                long(rate_hz), long(R));
        fflush(stderr);
        return nullptr;
    }
    // One hertz of rounding passes without a warning: 500000 from a device at 1000003 gives D = 2
    // and 500001, which is not above the limit of 500001.
    if (R / D > uint64_t(rate_hz) + 1) {
        TAVEX_LOG_LIMITED(stderr,
                "Warning : in captureSubBand() : %ld Hz is not possible, capture will be %ld Hz (using decimation by %d)\n",
                long(rate_hz), long(R / D), int(D));
        fflush(stderr);
    }
    // The device call takes D as an int, so larger factors are turned away before the cast could
    // wrap them.
    if (D > uint64_t(INT32_MAX)) return nullptr;
    return radio_->captureSubBand(offset_hz, samples, float(1.0 / double(D)), int(D));
}

// ---------------------------------------------------------------------------
// Script glue: each method reads its arguments, then makes one call.
//
// The object was fetched (and so pinned) before any argument conversion, so
// a valueOf that releases it cannot delete it under the call.

namespace {

using jsbind::argInt;

using objmethods::argc;

// Only the value true is true.
bool argStrictBool(duk_context* ctx, duk_idx_t idx) {
    // No conversion takes place: 1, "true" and a missing argument all read as false.
    return idx < argc(ctx) && duk_is_boolean(ctx, idx) && duk_get_boolean(ctx, idx);
}

// ToNumber of the argument; NaN reads as 0.
double argNumber(duk_context* ctx, duk_idx_t idx) {
    const double v = duk_to_number(ctx, idx);
    return std::isnan(v) ? 0.0 : v;
}

// A frequency in MHz as whole Hz, truncated toward zero; NaN is 0 Hz and
// values beyond the 64-bit range are clamped.
int64_t argMHzAsHz(duk_context* ctx, duk_idx_t idx) { return jsbind::toInt64(duk_to_number(ctx, idx) * 1e6); }

using objmethods::toUint64;

// Narrowed without leaving the float range.
float toFloat(double v) {
    // Converting a double outside the float range is undefined in C++, so infinities are put in by
    // hand: 1e39 becomes INFINITY. NaN fails both comparisons and stays NaN.
    if (v > double(FLT_MAX)) return INFINITY;
    if (v < -double(FLT_MAX)) return -INFINITY;
    return float(v);
}

void pushHz(duk_context* ctx, double hz) { duk_push_number(ctx, hz); }
// Scripts see frequencies in MHz but rates and bandwidths in Hz: 100500000 leaves here as 100.5,
// while pushHz() keeps the number as it is.
void pushMHz(duk_context* ctx, int64_t hz) { duk_push_number(ctx, double(hz) / 1e6); }

duk_ret_t getKey(duk_context* ctx, JSRadio& self) {
    const char* key = self.getKey();
    if (!key) {
        duk_push_null(ctx);
        return 1;
    }
    // Hardware texts: whatever bytes they hold reach the script as text.
    if (!tryPushOutsideText(ctx, key, strlen(key))) throw std::bad_alloc();
    return 1;
}

duk_ret_t isValid(duk_context* ctx, JSRadio& self) {
    duk_push_boolean(ctx, self.isValid());
    return 1;
}

duk_ret_t isAvailable(duk_context* ctx, JSRadio& self) {
    duk_push_boolean(ctx, self.isAvailable());
    return 1;
}

duk_ret_t getChannelCount(duk_context* ctx, JSRadio& self) {
    duk_push_int(ctx, self.getChannelCount());
    return 1;
}

// Switching the reference on needs a frequency, switching it off needs just the flag. So (true)
// alone gives false without reaching the device, (false) calls it with frequency 0, and (1, 10)
// also switches off, since 1 is not the value true.
duk_ret_t setExternalClockRef(duk_context* ctx, JSRadio& self) {
    const bool enable = argStrictBool(ctx, 0);
    if (argc(ctx) == 0 || (enable && argc(ctx) < 2)) {
        duk_push_false(ctx);
        return 1;
    }
    const float frequency = enable ? toFloat(argNumber(ctx, 1)) : 0.0f;
    duk_push_boolean(ctx, self.setExternalClockRef(enable, frequency));
    return 1;
}

duk_ret_t dump(duk_context*, JSRadio& self) {
    self.dump();
    return 0;
}

duk_ret_t getRxSampleRate(duk_context* ctx, JSRadio& self) {
    pushHz(ctx, double(self.getRxSampleRate()));
    return 1;
}

// setRxSampleRate and setRxBandwidth: only numbers; nothing at or below 0
// reaches the driver.
duk_ret_t setRate(duk_context* ctx, JSRadio& self, bool bandwidth) {
    // The type is tested without conversion, so a numeric string such as "2400000" raises the
    // error too.
    if (!duk_is_number(ctx, 0))
        throwScriptError("%s::%s() error check parameters", JSRadio::kScriptName,
                         bandwidth ? "setRxBandwidth" : "setRxSampleRate");
    const double v = duk_get_number(ctx, 0);
    // Written as a negated comparison so that NaN, which compares false with everything, is caught
    // along with zero and negatives.
    if (!(v > 0)) {
        duk_push_false(ctx);
        return 1;
    }
    const uint64_t hz = toUint64(v);
    // Scripts see one boolean: every result other than RADIO_DONE becomes false.
    duk_push_boolean(ctx, (bandwidth ? self.setRxBandwidth(hz) : self.setRxSampleRate(hz)) == RADIO_DONE);
    return 1;
}
duk_ret_t setRxSampleRate(duk_context* ctx, JSRadio& self) { return setRate(ctx, self, false); }
duk_ret_t setRxBandwidth(duk_context* ctx, JSRadio& self) { return setRate(ctx, self, true); }

duk_ret_t getRxBandwidth(duk_context* ctx, JSRadio& self) {
    pushHz(ctx, double(self.getRXBandwidth()));
    return 1;
}

duk_ret_t getRxCenterFreq(duk_context* ctx, JSRadio& self) {
    pushMHz(ctx, self.getRxCenterFreq());
    return 1;
}

duk_ret_t setRxCenterFreq(duk_context* ctx, JSRadio& self) {
    // The script passes MHz: 145.5 becomes 145500000 Hz.
    const int64_t hz = argMHzAsHz(ctx, 0);
    duk_push_boolean(ctx, self.setRxCenterFreq(hz) == RADIO_DONE);
    return 1;
}

duk_ret_t setTxCenterFreq(duk_context* ctx, JSRadio& self) {
    const int64_t hz = argMHzAsHz(ctx, 0);
    duk_push_boolean(ctx, self.setTxCenterFreq(hz) == RADIO_DONE);
    return 1;
}

duk_ret_t getMinRxFreq(duk_context* ctx, JSRadio& self) {
    pushMHz(ctx, self.getMinRx());
    return 1;
}

duk_ret_t getMaxRxFreq(duk_context* ctx, JSRadio& self) {
    pushMHz(ctx, self.getMaxRx());
    return 1;
}

duk_ret_t getGainStageCount(duk_context* ctx, JSRadio& self) {
    duk_push_int(ctx, self.getGainStageCount());
    return 1;
}

duk_ret_t hasAGC(duk_context* ctx, JSRadio& self) {
    duk_push_boolean(ctx, self.hasAGCMode());
    return 1;
}

duk_ret_t setAGC(duk_context* ctx, JSRadio& self) {
    if (argc(ctx) == 0) throwScriptError("%s::setAGC() error check parameters.", JSRadio::kScriptName);
    self.setAGC(argStrictBool(ctx, 0));
    // The setter gives no result, so true says the call was made, not that the device has or
    // accepted an AGC.
    duk_push_true(ctx);
    return 1;
}

// The optional gain stage of the getters: the first argument, default 0.
int argStage(duk_context* ctx) { return argc(ctx) >= 1 ? argInt(ctx, 0) : 0; }

duk_ret_t getMinGain(duk_context* ctx, JSRadio& self) {
    const int stage = argStage(ctx);
    duk_push_number(ctx, self.getMinGain(stage));
    return 1;
}

duk_ret_t getMaxGain(duk_context* ctx, JSRadio& self) {
    const int stage = argStage(ctx);
    duk_push_number(ctx, self.getMaxGain(stage));
    return 1;
}

duk_ret_t getGain(duk_context* ctx, JSRadio& self) {
    const int stage = argStage(ctx);
    duk_push_number(ctx, self.getGain(stage));
    return 1;
}

duk_ret_t setGain(duk_context* ctx, JSRadio& self) {
    if (argc(ctx) == 0) throwScriptError("%s::setRxGain() error check parameters.", JSRadio::kScriptName);
    const double gain = argNumber(ctx, 0);
    // The stage counts only in a call of exactly two arguments.
    const int stage = argc(ctx) == 2 ? argInt(ctx, 1) : 0;
    duk_push_number(ctx, self.setGain(gain, stage));
    return 1;
}

// { overflows, timeouts, errors, droppedBlocks, sinceMs } of the current or
// last stream; null without a receiver.
duk_ret_t getStreamStats(duk_context* ctx, JSRadio& self) {
    StreamStats s;
    if (!self.getStreamStats(&s)) {
        duk_push_null(ctx);
        return 1;
    }
    const std::pair<const char*, double> fields[] = {
        {"overflows", double(s.overflows)}, {"timeouts", double(s.timeouts)},
        {"errors", double(s.errors)},       {"droppedBlocks", double(s.dropped_blocks)},
        {"sinceMs", double(s.since_ms)},
    };
    // Putting a property pops its value again, so the object is back on top after each round and
    // sits at -2 once the next number is pushed.
    duk_push_object(ctx);
    for (const auto& f : fields) {
        duk_push_number(ctx, f.second);
        duk_put_prop_string(ctx, -2, f.first);
    }
    return 1;
}

duk_ret_t hasTX(duk_context* ctx, JSRadio& self) {
    duk_push_boolean(ctx, self.hasTX());
    return 1;
}

// Arguments are the frequency in MHz, the rate (0 if left out) and a flag that defaults to true.
// (145.5) calls the device with 145500000, 0 and true; a third argument must be the value true
// itself, so (145.5, 1000000, 1) passes false.
duk_ret_t txOn(duk_context* ctx, JSRadio& self) {
    const duk_idx_t n = argc(ctx);
    if (n == 0) {
        duk_push_false(ctx);
        return 1;
    }
    const int64_t hz = argMHzAsHz(ctx, 0);
    const int rate = n >= 2 ? argInt(ctx, 1) : 0;
    const bool flag = n <= 2 ? true : argStrictBool(ctx, 2);
    duk_push_boolean(ctx, self.txOn(hz, rate, flag));
    return 1;
}

duk_ret_t txOff(duk_context* ctx, JSRadio& self) {
    duk_push_boolean(ctx, self.txOff());
    return 1;
}

duk_ret_t txData(duk_context* ctx, JSRadio& self) {
    const duk_idx_t n = argc(ctx);
    if (n == 0) {
        duk_push_false(ctx);
        return 1;
    }
    // Fetched before the count's conversion: pinned for the call.
    IQData* iq = IQData::popfromstack(ctx, 0);
    const int count = n == 2 ? argInt(ctx, 1) : 1;
    // A call without a usable IQData is answered false by txQueueAddBlock(). Once the queue call
    // is made, the script's object has lost its samples even if the answer is false.
    duk_push_boolean(ctx, self.txQueueAddBlock(iq, count));
    return 1;
}

duk_ret_t setTxGain(duk_context* ctx, JSRadio& self) {
    if (argc(ctx) == 0) {
        duk_push_false(ctx);
        return 1;
    }
    const double gain = argNumber(ctx, 0);
    duk_push_boolean(ctx, self.setTxGain(gain));
    return 1;
}

duk_ret_t getTxGain(duk_context* ctx, JSRadio& self) {
    duk_push_number(ctx, self.getTxGain());
    return 1;
}

duk_ret_t getMinTXGain(duk_context* ctx, JSRadio& self) {
    duk_push_number(ctx, self.getMinTXGain());
    return 1;
}

duk_ret_t getMaxTXGain(duk_context* ctx, JSRadio& self) {
    duk_push_number(ctx, self.getMaxTXGain());
    return 1;
}

// ---- captures ----------------------------------------------------------------

// What every capture checks once its arguments are read: a pending kill
// ends it before anything reaches the driver.
void checkNotKilled(duk_context* ctx, JSRadio& self) {
    // The task of the calling context decides; the object's own task is asked only when the
    // context has none.
    JSTask* task = JSTask::fromContext(ctx);
    if (!task) task = self.getTask();
    if (task && task->hasKillPending()) {
        task->waitRefused(true);
        throwScriptError("Operation cancelled, task killed");
    }
}

// The block as a new IQData on the stack (undefined without one).
duk_ret_t pushBlock(duk_context* ctx, JSRadio& self, CpxBlock* block) {
    if (!block) return 0;
    // This function takes over the block whatever happens: it goes to the new IQData, or is freed
    // when that cannot be made. The return value counts the values pushed, which the list-building
    // callers use to tell whether there is something to store.
    IQData* iq = IQData::createonstack(ctx, self.getTask());
    if (!iq) {
        CpxBlockFree(block);
        return 0;
    }
    iq->setIQData(block);
    return 1;
}

// Capture and CaptureAllChannels: exactly one argument, checked before anything else.
template <bool All>
duk_ret_t captureMethod(duk_context* ctx) {
    if (argc(ctx) != 1)
        throwScriptError("%s::%s() error check parameters.", JSRadio::kScriptName,
                         All ? "CaptureAllChannels" : "Capture");
    // Fetched before the count is converted, so the object is held while a valueOf runs. Calling
    // without a native object answers 0, whereas a count below 1 or a missing device answers
    // undefined.
    JSRadio* self = RadioBinding::self(ctx);
    if (!self) {
        duk_push_int(ctx, 0);
        return 1;
    }
    const int count = argInt(ctx, 0);
    checkNotKilled(ctx, *self);
    if (count < 1 || !self->getRadioDevice()) return 0;
    return pushBlock(ctx, *self,
                     All ? self->captureAllChannels(unsigned(count)) : self->capture(unsigned(count)));
}

duk_ret_t captureSubBandMethod(duk_context* ctx, JSRadio& self) {
    const int count = argInt(ctx, 0);
    const float offset = toFloat(argNumber(ctx, 1));
    // Narrowed to float, then truncated into the int range.
    const int64_t r = jsbind::toInt64(double(toFloat(argNumber(ctx, 2))));
    // Clamped before the narrowing to int: 1e10 becomes 2147483647. captureSubBand() then refuses
    // rates that leave nothing to decimate.
    const int rate = int(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, r)));
    checkNotKilled(ctx, self);
    if (count < 1 || !self.getRadioDevice()) return 0;
    return pushBlock(ctx, self, self.captureSubBand(offset, rate, unsigned(count)));
}

// A key of the object at idx as |value| truncated; 0 when absent or not a number.
uint64_t absKey(duk_context* ctx, duk_idx_t idx, const char* key, double factor = 1.0) {
    if (!duk_is_object(ctx, idx)) return 0;
    uint64_t v = 0;
    if (duk_get_prop_string(ctx, idx, key)) {
        // The sign is dropped, so a center_freq_mhz of -145.5 with factor 1e6 reads as 145500000.
        const double d = std::fabs(argNumber(ctx, -1) * factor);
        v = toUint64(d);
    }
    // Duktape pushes a value even when the key is absent, so the pop belongs outside the
    // condition.
    duk_pop(ctx);
    return v;
}

// Like absKey() but for signed values: a negative gain keeps its sign.
int32_t intKey(duk_context* ctx, duk_idx_t idx, const char* key) {
    if (!duk_is_object(ctx, idx)) return 0;
    int32_t v = 0;
    if (duk_get_prop_string(ctx, idx, key)) v = argInt(ctx, -1);
    duk_pop(ctx);
    return v;
}

// Runs a list of tune-and-capture requests and returns an array of IQData. Every request is read
// first, then the object is fetched, then the device works through the list and fills a queue. An
// argument that is no array gives undefined; a missing object, a missing device or a failed run
// gives 0.
duk_ret_t multiCapture(duk_context* ctx) {
    if (argc(ctx) < 1 || !duk_is_array(ctx, 0)) return 0;
    // Entries past the first 100000 are ignored, which also bounds the allocation below.
    const duk_size_t n = std::min<duk_size_t>(duk_get_length(ctx, 0), 100000);
    std::vector<tune_request> requests(n);
    int valid = 0;
    for (duk_size_t i = 0; i < n; i++) {
        tune_request& r = requests[i];
        memset(&r, 0, sizeof r);
        duk_get_prop_index(ctx, 0, duk_uarridx_t(i));
        // An absolute index is needed because reading keys pushes further values, after which -1
        // would no longer be the entry.
        const duk_idx_t e = duk_normalize_index(ctx, -1);
        r.center_freq = absKey(ctx, e, "center_freq_mhz", 1e6);
        const uint64_t samples = absKey(ctx, e, "samples");
        // The field is signed, so larger counts are capped at INT64_MAX rather than turning
        // negative.
        r.samples = int64_t(std::min<uint64_t>(samples, uint64_t(INT64_MAX)));
        r.samplerate = int64_t(std::min<uint64_t>(absKey(ctx, e, "samplerate"), uint64_t(INT64_MAX)));
        duk_pop(ctx);
        r.index = uint64_t(i);
        // An entry without a frequency or samples stays in the list with type 0, so index still
        // matches the script's position, but it is not counted as valid. Of three entries with one
        // lacking samples, the device gets three requests and the queue is sized for two.
        r.type = r.center_freq == 0 || r.samples == 0 ? 0 : TR_TYPE_SETRXCENTER;
        if (r.type) valid++;
    }
    // Looked up after the entries are read: their getters run script code, and no pointer to the
    // object is held across it.
    JSRadio* self = RadioBinding::self(ctx);
    if (!self) {
        duk_push_int(ctx, 0);
        return 1;
    }
    checkNotKilled(ctx, *self);
    if (!self->getRadioDevice()) {
        duk_push_int(ctx, 0);
        return 1;
    }
    // At least 1, so a list without valid entries still makes a queue of nonzero size.
    CS16SampleQueue queue(std::max(valid, 1));
    const bool ok = self->multiCaptureCS16(&queue, requests.data(), int(n));
    if (!ok) {
        // A run that fails midway may have queued some blocks already; samples and header are
        // separate allocations and both are freed.
        while (CS16Block* c = queue.tryPop()) {
            free(c->data);
            free(c);
        }
        duk_push_int(ctx, 0);
        return 1;
    }
    duk_push_array(ctx);
    const duk_idx_t arr = duk_get_top_index(ctx);
    duk_uarridx_t k = 0;
    while (CS16Block* c = queue.tryPop()) {
        CpxBlock* b = captures::blockFromCapture(c);
        // The index moves on only when something was stored, so the array has no holes. It can be
        // shorter than the request list, and a position in it need not match the request's.
        if (pushBlock(ctx, *self, b)) duk_put_prop_index(ctx, arr, k++);
    }
    return 1;
}

// The TX samples of a request: I and Q times 1500 as int16 at the start of
// each sample's 8 bytes; null without samples.
int16_t* txSamples(duk_context* ctx, duk_idx_t e, int32_t* count) {
    *count = 0;
    if (!duk_is_object(ctx, e)) return nullptr;
    int16_t* out = nullptr;
    duk_get_prop_string(ctx, e, "tx_data");
    if (IQData* iq = IQData::popfromstack(ctx, -1)) out = captures::txSamples(iq->getDataRef(true), count);
    duk_pop(ctx);
    return out;
}

// Runs combined transmit and receive requests and returns an array of the received blocks. The
// requests own their transmit buffers from the moment they are read until freeTx(), so both the
// reading and the device call are wrapped to free them on an exception. A failed run gives an
// empty array, unlike multiCapture().
duk_ret_t multiTXRX(duk_context* ctx) {
    if (argc(ctx) < 1 || !duk_is_array(ctx, 0)) return 0;
    const duk_size_t n = std::min<duk_size_t>(duk_get_length(ctx, 0), 100000);
    std::vector<txrx_capture_request> requests(n);
    // Safe to run at any stage: the vector starts zeroed, free() ignores null, and the pointers
    // are cleared afterwards.
    auto freeTx = [&requests] {
        for (auto& r : requests) {
            free(r.tx_samples);
            r.tx_samples = nullptr;
        }
    };
    // Reading keys can run script getters and conversions that throw halfway through the list,
    // when earlier entries already hold buffers.
    try {
        for (duk_size_t i = 0; i < n; i++) {
            txrx_capture_request& r = requests[i];
            memset(&r, 0, sizeof r);
            // Set ahead of the lookup below, so a missing tx_off_end means 1. If the key is there,
            // only the value true keeps it; the number 1 turns it into 0.
            r.tx_off_end = 1;
            duk_get_prop_index(ctx, 0, duk_uarridx_t(i));
            const duk_idx_t e = duk_normalize_index(ctx, -1);
            r.rx_center_freq = absKey(ctx, e, "rx_center_freq_mhz", 1e6);
            r.rx_samplerate = absKey(ctx, e, "rx_samplerate");
            if (duk_is_object(ctx, e)) {
                duk_get_prop_string(ctx, e, "all_channels");
                r.all_channels = argStrictBool(ctx, duk_normalize_index(ctx, -1));
                duk_pop(ctx);
                if (duk_get_prop_string(ctx, e, "tx_off_end")) r.tx_off_end = argStrictBool(ctx, duk_normalize_index(ctx, -1));
                duk_pop(ctx);
            }
            // Capped to fit 32 bits: 5000000000 becomes 4294967295 instead of wrapping to a small
            // count.
            r.rx_samples = uint32_t(std::min<uint64_t>(absKey(ctx, e, "rx_samples"), UINT32_MAX));
            r.rx_gain = intKey(ctx, e, "rx_gain");
            r.tx_center_freq = absKey(ctx, e, "tx_center_freq_mhz", 1e6);
            r.tx_samplerate = absKey(ctx, e, "tx_sample_rate");
            r.tx_samples = txSamples(ctx, e, &r.tx_sample_count);
            r.tx_gain = intKey(ctx, e, "tx_gain");
            duk_pop(ctx);
        }
    } catch (...) {
        freeTx();
        throw;
    }
    JSRadio* self = RadioBinding::self(ctx);
    bool ok = false;
    // The kill check throws as well, and by now all transmit buffers are allocated.
    try {
        if (self) checkNotKilled(ctx, *self);
        ok = self && self->getRadioDevice() && self->multiTXRX(requests.data(), int(n));
    } catch (...) {
        freeTx();
        throw;
    }
    // The device call has returned, so the transmit samples are no longer needed; the receive
    // buffers live on until they are freed or turned into blocks below.
    freeTx();
    duk_push_array(ctx);
    if (!ok) {
        // After a failure some requests may still carry received samples, which nobody will take
        // over.
        for (auto& r : requests) free(r.rx_result);
        return 1;
    }
    const duk_idx_t arr = duk_get_top_index(ctx);
    duk_uarridx_t k = 0;
    for (auto& r : requests) {
        // Requests that received nothing are left out, so the results close up: if only the second
        // of two has samples, its block lands at index 0.
        if (!r.rx_result && r.rx_result_count == 0) continue;
        CpxBlock* b = captures::blockFromTxRx(r);
        if (pushBlock(ctx, *self, b)) duk_put_prop_index(ctx, arr, k++);
    }
    return 1;
}

using jsbind::Unbound;

// Connects script names to the functions above. The Unbound choice sets the answer for a call
// without a native object; the capture functions registered without one fetch the object
// themselves. Entries with a number read that many arguments without testing argc(), while the
// other functions that take arguments test it first. Keep the number in step with the function
// when changing either. The null entry ends the table.
const jsbind::Method kRadioMethods[] = {
    JSRadio::method<getKey, Unbound::EmptyText>("getKey"),
    JSRadio::method<isValid, Unbound::False>("isValid"),
    JSRadio::method<isAvailable, Unbound::False>("isAvailable"),
    JSRadio::method<getChannelCount, Unbound::Zero>("getChannelCount"),
    JSRadio::method<setExternalClockRef, Unbound::False>("setExternalClockRef"),
    JSRadio::method<dump>("dump"),
    JSRadio::method<getRxSampleRate, Unbound::Zero>("getRxSampleRate"),
    JSRadio::method<setRxSampleRate, Unbound::False>("setRxSampleRate", 1),
    JSRadio::method<getRxBandwidth, Unbound::Zero>("getRxBandwidth"),
    JSRadio::method<setRxBandwidth, Unbound::False>("setRxBandwidth", 1),
    JSRadio::method<getRxCenterFreq, Unbound::Zero>("getRxCenterFreq"),
    JSRadio::method<setRxCenterFreq, Unbound::Zero>("setRxCenterFreq", 1),
    JSRadio::method<setTxCenterFreq, Unbound::Zero>("setTxCenterFreq", 1),
    JSRadio::method<getMinRxFreq, Unbound::Zero>("getMinRxFreq"),
    JSRadio::method<getMaxRxFreq, Unbound::Zero>("getMaxRxFreq"),
    JSRadio::method<getGainStageCount, Unbound::Zero>("getGainStageCount"),
    JSRadio::method<hasAGC, Unbound::False>("hasAGC"),
    JSRadio::method<setAGC, Unbound::False>("setAGC"),
    JSRadio::method<getMinGain, Unbound::Zero>("getMinGain"),
    JSRadio::method<getMaxGain, Unbound::Zero>("getMaxGain"),
    JSRadio::method<setGain, Unbound::Zero>("setGain"),
    JSRadio::method<getGain, Unbound::Zero>("getGain"),
    JSRadio::method<getStreamStats>("getStreamStats"),
    JSRadio::method<hasTX, Unbound::False>("hasTX"),
    JSRadio::method<txOn, Unbound::False>("txOn"),
    JSRadio::method<txOff, Unbound::False>("txOff"),
    JSRadio::method<txData, Unbound::False>("txData"),
    JSRadio::method<setTxGain, Unbound::False>("setTxGain"),
    JSRadio::method<getTxGain, Unbound::Zero>("getTxGain"),
    JSRadio::method<getMinTXGain, Unbound::Zero>("getMinTXGain"),
    JSRadio::method<getMaxTXGain, Unbound::Zero>("getMaxTXGain"),
    JSRadio::method<captureMethod<false>>("Capture"),
    JSRadio::method<captureMethod<true>>("CaptureAllChannels"),
    JSRadio::method<captureSubBandMethod, Unbound::Zero>("captureSubBand", 3),
    JSRadio::method<multiCapture>("multiCapture"),
    JSRadio::method<multiTXRX>("multiTXRX"),
    {nullptr, nullptr, 0},
};

} // namespace

const jsbind::Method* JSRadio::methods() { return kRadioMethods; }
