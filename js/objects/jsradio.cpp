// Script class "JSRadio": translates between scripts and a RadioDevice.
#include "js/objects/jsradio.h"

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "js/jstask.h"
#include "js/objects/iqdata.h"
#include "js/script_values.h"
#include "radio/devices.h"

using RadioBinding = jsbind::ClassBinding<JSRadio>;

// ---------------------------------------------------------------------------
// Set-up

JSRadio::JSRadio(duk_context* ctx, JSTask* task) : ctx_(ctx), task_(task) {}

// Native code gets an object without a radio, to be bound later through setRadio. A script must
// pass a string key that Devices knows; a missing or non-string argument and an unknown key all
// give null, and onRadio holds the answers for an object without native part.
JSRadio* JSRadio::construct(duk_context* ctx, JSTask* task, bool from_native) {
    if (from_native) return new JSRadio(ctx, task);
    if (duk_get_top(ctx) < 1 || !duk_is_string(ctx, 0)) return nullptr;
    duk_size_t len = 0;
    const char* key = duk_get_lstring(ctx, 0, &len);
    // The key is built from pointer and length, so a zero byte inside the script string does not
    // cut it short.
    std::shared_ptr<RadioDevice> radio = Devices::getInstance()->getDevice(std::string(key, len));
    if (!radio) return nullptr;
    // The object is made only after the lookup has succeeded, so the refusals above have nothing
    // to free.
    JSRadio* obj = new JSRadio(ctx, task);
    obj->radio_ = std::move(radio);
    return obj;
}

// The new object has no radio yet: until setRadio is called the forwarders below answer with their
// neutral values.
JSRadio* JSRadio::createonstack(duk_context* ctx, JSTask* task) {
    return RadioBinding::createonstack(ctx, new JSRadio(ctx, task));
}

JSRadio* JSRadio::popfromstack(duk_context* ctx, duk_idx_t idx) { return RadioBinding::popfromstack(ctx, idx); }

bool JSRadio::isInstanceOf(duk_context* ctx, duk_idx_t idx) { return RadioBinding::isInstanceOf(ctx, idx); }

// Shares ownership of the device and drops the reference held before. A null pointer unbinds the
// object, and the forwarders fall back to their neutral values.
void JSRadio::setRadio(std::shared_ptr<RadioDevice> radio) { radio_ = std::move(radio); }

// ---------------------------------------------------------------------------
// Dump

namespace {

// Passing null to a %s conversion is undefined, so a text the device does not have is printed as
// empty.
const char* text(const char* s) { return s ? s : ""; }

// One dump line, formatted into 1024 bytes, on the task's console (standard
// output without a task).
void dumpLine(JSTask* task, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// vsnprintf ends the text with a zero within the buffer, so a longer line is cut to 1023
// characters instead of overrunning it. The format attribute on the declaration lets the compiler
// check the arguments against fmt.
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
        // Flushed per line, so the text shows up at once even when standard output is a pipe or a
        // file and therefore buffered.
        fflush(stdout);
    }
}

} // namespace

void JSRadio::dump() {
    printf("%s\n", std::string(50, '-').c_str());
    fflush(stdout);
    // Without a radio the dump ends here, with the rule of 50 dashes as its whole output.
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
    // The limits are divided by 1e6 for display, so 88500000 prints as 88.500 MHz. Null entries in
    // the list are skipped.
    for (const DRange* d : r.rxFrequencyRanges())
        if (d) dumpLine(task_, "\tRX from %.3f MHz to %.3f MHz", double(d->min) / 1e6, double(d->max) / 1e6);
    dumpLine(task_, "%s", sep);
    dumpLine(task_, "%s", " RX sample rate features :");
    for (const DRange* d : r.sampleRateRanges()) {
        if (!d) continue;
        // Equal limits mean one fixed rate and print as a single value: 2400000 twice gives
        // "Sampling at 2.400 MSPS", while 1000000 and 2400000 give a from-to line.
        if (d->min == d->max)
            dumpLine(task_, "\tSampling at %.3f MSPS", double(d->min) / 1e6);
        else
            dumpLine(task_, "\tSampling from %.3f MSPS to %.3f MSPS", double(d->min) / 1e6, double(d->max) / 1e6);
    }
    dumpLine(task_, "%s", sep);
    dumpLine(task_, "%s", " RX bandwidth features :");
    // An empty list gets a line of its own, as the loop below would print nothing under the
    // heading.
    if (r.bandwidthRanges().empty()) dumpLine(task_, "%s", "\tNot specified.");
    for (const DRange* d : r.bandwidthRanges()) {
        if (!d) continue;
        if (d->min == d->max)
            dumpLine(task_, "\tBandwidth of %.3f MHz", double(d->min) / 1e6);
        else
            dumpLine(task_, "\tBandwidth from %.3f MHz to %.3f MHz", double(d->min) / 1e6, double(d->max) / 1e6);
    }
    dumpLine(task_, "%s", sep);
    // Both gain figures, here and at the end of the dump, are for stage 0 alone; further stages
    // are not listed.
    dumpLine(task_, " Gain from %.1f to %.1f", r.getMinGain(0), r.getMaxGain(0));
    dumpLine(task_, "%s", sep);
    dumpLine(task_, "%s", "Current configuration:");
    // The current settings are read from the device directly, not through the forwarders below, so
    // markRunning is not involved here.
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
    // An object made without a task has no state to mark and goes straight on to the device.
    if (task) task->markState(DukThread::tsRunning);
}

} // namespace

// The text is passed on without a copy, and null stands for no radio; the script method getKey
// turns null into the script's null.
const char* JSRadio::getKey() { return radio_ ? radio_->getUKey() : nullptr; }

// Without a radio the count is -1, not 0, so a script can tell this case from an object without
// native part, for which the method table answers 0.
int JSRadio::getChannelCount() { return radio_ ? radio_->getChannelCount() : -1; }

bool JSRadio::isValid() { return radio_ && radio_->isValid(); }

// True only while the device reports the idle state. It is a snapshot that reserves nothing: the
// state may have changed by the time the caller acts on it.
bool JSRadio::isAvailable() { return radio_ && radio_->getState() == DEVICE_IDLE; }

bool JSRadio::setExternalClockRef(bool enable, float frequency) {
    return radio_ && radio_->setExternalClockRef(enable, frequency);
}

uint64_t JSRadio::getRxSampleRate() { return radio_ ? radio_->getRxSampleRate() : 0; }

// The int is a status of which the script glue accepts only 1 as success, so the 0 given without a
// radio reaches scripts as false. The bandwidth and centre frequency setters follow the same rule.
int JSRadio::setRxSampleRate(uint64_t rate_hz) { return radio_ ? radio_->setRxSampleRate(rate_hz) : 0; }

uint64_t JSRadio::getRXBandwidth() { return radio_ ? radio_->getBandwidth() : 0; }

int JSRadio::setRxBandwidth(uint64_t bandwidth_hz) { return radio_ ? radio_->setBandwidth(bandwidth_hz) : 0; }

int64_t JSRadio::getRxCenterFreq() {
    // Called before the radio is looked at, so a kill takes effect before any device call is
    // started, and also on an object without radio. The two centre frequency setters and setGain
    // keep this order.
    markRunning(task_);
    return radio_ ? radio_->getRxCenterFreq() : 0;
}

int JSRadio::setRxCenterFreq(int64_t center_hz) {
    markRunning(task_);
    return radio_ ? radio_->setRxCenterFreq(center_hz) : 0;
}

int JSRadio::setTxCenterFreq(int64_t center_hz) {
    markRunning(task_);
    return radio_ ? radio_->setTxCenterFreq(center_hz) : 0;
}

int64_t JSRadio::getMinRx() { return radio_ ? radio_->getMinRx() : 0; }

int64_t JSRadio::getMaxRx() { return radio_ ? radio_->getMaxRx() : 0; }

double JSRadio::getMinGain(int stage) { return radio_ ? radio_->getMinGain(stage) : 0.0; }

double JSRadio::getMaxGain(int stage) { return radio_ ? radio_->getMaxGain(stage) : 0.0; }

// Gives back the driver's double rather than a status. The 0.0 returned without a radio may also
// be a real gain, so it does not prove a failure.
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

// Hands the object's block to the transmit queue without copying the samples. The block is
// converted to CF32 in place, checked, detached from the object and only then passed on. Once
// detached it is gone from iq whatever the driver answers, so a caller that wants to send again
// must fill the object anew.
bool JSRadio::txQueueAddBlock(IQData* iq, int count) {
    if (!radio_ || !iq) return false;
    CpxBlock* block = iq->getDataRef(true);
    // These refusals come before the detach, so the block still belongs to iq and is freed by it.
    // An integer block may already have become CF32 by then.
    if (!block || !block->data || block->length == 0) return false;
    // The driver owns the block from here on, also when it refuses it.
    iq->clearIQData(false);
    // A count below 1 is raised to 1: 0 and -5 both give 1, while 3 stays 3.
    return radio_->txQueueAddBlock(block, count < 1 ? 1 : count);
}

// ---------------------------------------------------------------------------
// Script glue: each method reads its arguments, then makes one call.
//
// The object was fetched (and so pinned) before any argument conversion, so
// a valueOf that releases it cannot delete it under the call.

namespace {

using jsbind::argInt;

// What a method answers for an object without native part.
enum class Unbound { Undefined, False, Zero, EmptyText };

// Adapts a method body to the plain function pointer Duktape calls. F and U are template
// arguments, so each pair becomes a function of its own and needs no state at run time. The return
// value follows Duktape's convention: 0 means undefined, 1 means the value on top of the stack.
template <duk_ret_t (*F)(duk_context*, JSRadio&), Unbound U>
duk_ret_t onRadio(duk_context* ctx) {
    if (JSRadio* self = RadioBinding::self(ctx)) return F(ctx, *self);
    switch (U) {
    case Unbound::Undefined: return 0;
    case Unbound::False: duk_push_false(ctx); break;
    case Unbound::Zero: duk_push_int(ctx, 0); break;
    case Unbound::EmptyText: duk_push_string(ctx, ""); break;
    }
    return 1;
}

template <duk_ret_t (*F)(duk_context*, JSRadio&), Unbound U>
constexpr jsbind::Method method(const char* name, duk_idx_t nargs = DUK_VARARGS) {
    // With DUK_VARARGS the stack holds exactly the arguments passed, which is what argc relies on.
    // With a fixed count of 1 Duktape fills a missing argument with undefined and drops extra
    // ones, so index 0 can be read there without a check.
    return jsbind::Method{name, &jsbind::guard<&onRadio<F, U>>, nargs};
}

// The stack top equals the number of arguments only until a method pushes something, so it must be
// read before any result is pushed. Conversions such as duk_to_number work in place and do not
// change it.
duk_idx_t argc(duk_context* ctx) { return duk_get_top(ctx); }

// Only the value true is true.
bool argStrictBool(duk_context* ctx, duk_idx_t idx) {
    // No conversion takes place: 1, "true" and a missing argument all read as false.
    return idx < argc(ctx) && duk_is_boolean(ctx, idx) && duk_get_boolean(ctx, idx);
}

// ToNumber of the argument; NaN reads as 0.
double argNumber(duk_context* ctx, duk_idx_t idx) {
    // ToNumber replaces the argument in place and may run a script's valueOf, which can throw.
    // Undefined and text such as "abc" become NaN and hence 0.
    const double v = duk_to_number(ctx, idx);
    return std::isnan(v) ? 0.0 : v;
}

// A frequency in MHz as whole Hz, truncated toward zero; NaN is 0 Hz and
// values beyond the 64-bit range are clamped.
int64_t argMHzAsHz(duk_context* ctx, duk_idx_t idx) { return jsbind::toInt64(duk_to_number(ctx, idx) * 1e6); }

// Truncated to an unsigned 64-bit count, clamped; v > 0.
uint64_t toUint64(double v) { return v >= 18446744073709551616.0 ? UINT64_MAX : uint64_t(v); }

// Narrowed without leaving the float range.
float toFloat(double v) {
    // Converting a double outside the float range is undefined in C++, so such values are turned
    // into infinities before the cast.
    if (v > double(FLT_MAX)) return INFINITY;
    if (v < -double(FLT_MAX)) return -INFINITY;
    return float(v);
}

// Sample rates and bandwidths go to scripts in Hz, centre frequencies in MHz through pushMHz. A
// double holds whole Hz exactly up to 2^53.
void pushHz(duk_context* ctx, double hz) { duk_push_number(ctx, hz); }
// Floating division keeps the fraction: 100500000 Hz is pushed as 100.5.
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

duk_ret_t setExternalClockRef(duk_context* ctx, JSRadio& self) {
    const bool enable = argStrictBool(ctx, 0);
    // Enabling needs a frequency as second argument, so a lone true is refused without reaching
    // the device. Any first argument other than true counts as disabling, even 1, and passes the
    // frequency 0.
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
    // There is no conversion here: the text "2400000" raises a script error, and so does a call
    // without arguments, whose first argument is undefined.
    if (!duk_is_number(ctx, 0))
        throwScriptError("%s::%s() error check parameters", JSRadio::kScriptName,
                         bandwidth ? "setRxBandwidth" : "setRxSampleRate");
    const double v = duk_get_number(ctx, 0);
    // Written as a negated comparison so that NaN is refused too; v <= 0 would let it through to
    // an integer conversion that is undefined for it.
    if (!(v > 0)) {
        duk_push_false(ctx);
        return 1;
    }
    const uint64_t hz = toUint64(v);
    // Only the status 1 counts as success; any other value from the driver reads as false.
    duk_push_boolean(ctx, (bandwidth ? self.setRxBandwidth(hz) : self.setRxSampleRate(hz)) == 1);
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
    // The argument is in MHz: 100.5 becomes 100500000 Hz. A call without arguments reads
    // undefined, hence NaN, and asks the driver for 0 Hz.
    const int64_t hz = argMHzAsHz(ctx, 0);
    duk_push_boolean(ctx, self.setRxCenterFreq(hz) == 1);
    return 1;
}

duk_ret_t setTxCenterFreq(duk_context* ctx, JSRadio& self) {
    const int64_t hz = argMHzAsHz(ctx, 0);
    duk_push_boolean(ctx, self.setTxCenterFreq(hz) == 1);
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
    // Only the value true switches the gain control on; setAGC(1) switches it off.
    self.setAGC(argStrictBool(ctx, 0));
    duk_push_true(ctx);
    return 1;
}

// The optional gain stage of the getters: the first argument, default 0.
int argStage(duk_context* ctx) { return argc(ctx) >= 1 ? argInt(ctx, 0) : 0; }

duk_ret_t getMinGain(duk_context* ctx, JSRadio& self) {
    // The stage is optional, and it is handed on as given, without a comparison with
    // getGainStageCount.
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
    // The script receives the number the driver returned, not a success flag as from setTxGain.
    duk_push_number(ctx, self.setGain(gain, stage));
    return 1;
}

duk_ret_t hasTX(duk_context* ctx, JSRadio& self) {
    duk_push_boolean(ctx, self.hasTX());
    return 1;
}

// Only the frequency is required. It is scaled from MHz while the rate is passed on unscaled, so
// txOn(433.5, 2000000) calls the device with 433500000, 2000000 and true.
duk_ret_t txOn(duk_context* ctx, JSRadio& self) {
    const duk_idx_t n = argc(ctx);
    if (n == 0) {
        duk_push_false(ctx);
        return 1;
    }
    const int64_t hz = argMHzAsHz(ctx, 0);
    const int rate = n >= 2 ? argInt(ctx, 1) : 0;
    // The flag defaults to true with one or two arguments; once a third is given, nothing but the
    // value true sets it.
    const bool flag = n <= 2 ? true : argStrictBool(ctx, 2);
    duk_push_boolean(ctx, self.txOn(hz, rate, flag));
    return 1;
}

duk_ret_t txOff(duk_context* ctx, JSRadio& self) {
    duk_push_boolean(ctx, self.txOff());
    return 1;
}

// Queues the block of an IQData for sending. After a successful call the script's IQData is empty,
// because its block has moved to the driver.
duk_ret_t txData(duk_context* ctx, JSRadio& self) {
    const duk_idx_t n = argc(ctx);
    if (n == 0) {
        duk_push_false(ctx);
        return 1;
    }
    // Fetched before the count's conversion: pinned for the call.
    IQData* iq = IQData::popfromstack(ctx, 0);
    // The count is read only in a call of exactly two arguments; otherwise the block is queued
    // with a count of 1.
    const int count = n == 2 ? argInt(ctx, 1) : 1;
    // When the first argument is not an IQData, iq is null and txQueueAddBlock answers false.
    duk_push_boolean(ctx, self.txQueueAddBlock(iq, count));
    return 1;
}

duk_ret_t setTxGain(duk_context* ctx, JSRadio& self) {
    // A missing gain gives false here, while setGain raises a script error for it.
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

using U = Unbound;

// The second template argument is the answer for an object without native part, so it should suit
// the type the method normally returns. The null entry at the end has to stay last: methods()
// hands out a bare pointer without a count.
const jsbind::Method kMethods[] = {
    method<getKey, U::EmptyText>("getKey"),
    method<isValid, U::False>("isValid"),
    method<isAvailable, U::False>("isAvailable"),
    method<getChannelCount, U::Zero>("getChannelCount"),
    method<setExternalClockRef, U::False>("setExternalClockRef"),
    method<dump, U::Undefined>("dump"),
    method<getRxSampleRate, U::Zero>("getRxSampleRate"),
    method<setRxSampleRate, U::False>("setRxSampleRate", 1),
    method<getRxBandwidth, U::Zero>("getRxBandwidth"),
    method<setRxBandwidth, U::False>("setRxBandwidth", 1),
    method<getRxCenterFreq, U::Zero>("getRxCenterFreq"),
    method<setRxCenterFreq, U::Zero>("setRxCenterFreq", 1),
    method<setTxCenterFreq, U::Zero>("setTxCenterFreq", 1),
    method<getMinRxFreq, U::Zero>("getMinRxFreq"),
    method<getMaxRxFreq, U::Zero>("getMaxRxFreq"),
    method<getGainStageCount, U::Zero>("getGainStageCount"),
    method<hasAGC, U::False>("hasAGC"),
    method<setAGC, U::False>("setAGC"),
    method<getMinGain, U::Zero>("getMinGain"),
    method<getMaxGain, U::Zero>("getMaxGain"),
    method<setGain, U::Zero>("setGain"),
    method<getGain, U::Zero>("getGain"),
    method<hasTX, U::False>("hasTX"),
    method<txOn, U::False>("txOn"),
    method<txOff, U::False>("txOff"),
    method<txData, U::False>("txData"),
    method<setTxGain, U::False>("setTxGain"),
    method<getTxGain, U::Zero>("getTxGain"),
    method<getMinTXGain, U::Zero>("getMinTXGain"),
    method<getMaxTXGain, U::Zero>("getMaxTXGain"),
    {nullptr, nullptr, 0},
};

} // namespace

// The table is constant and static, so the pointer stays valid for the whole run and is shared by
// all objects of the class.
const jsbind::Method* JSRadio::methods() { return kMethods; }
