// Script classes "StatChangeDetector" and "PowerChangeDetector": translate
// between scripts and the spectrum change detectors.
#include "objects/change_detectors.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "js/jstask.h"
#include "objects/iqdata.h"
#include "objects/jsradio.h"
#include "objects/object_methods.h"
#include "js/script_values.h"
#include "radio/detector_receiver.h"

TAVEX_BINDING(StatChangeDetector, makeClassBinding<StatChangeDetector>);
TAVEX_BINDING(PowerChangeDetector, makeClassBinding<JPowerChangeDetector>);

namespace {

// The detector's own port on the radio's hub, asking the task "should I
// stop?" while a capture waits and telling it when a capture retunes a
// stream that other tasks read. False without detector or receiver; a
// detector attached before keeps its receiver.
bool attachRadio(ChangeDetector* detector, JSRadio* radio, JSTask* task) {
    // The detector is null for objects constructed from native code.
    if (!detector || !radio) return false;
    std::shared_ptr<RadioDevice> device = radio->getRadioDevice();
    if (!device) return false;
    // Tested after the device, so a radio without one gives false even when a receiver is
    // attached. A second radio gives true but changes nothing.
    if (detector->hasReceiver()) return true;
    auto rx = std::make_shared<RadioDetectorReceiver>(std::move(device));
    rx->setStopQuery(task);
    rx->portOutput();
    rx->setReader(taskReader(task, std::string()));
    // Handed over last, when the stop query, the port and the reader are in place, so the detector
    // does not see a half-prepared receiver.
    detector->setReceiver(std::move(rx));
    return true;
}

// Runs f with the task shown waiting; a kill request pending before or
// after throws "Task killed".
template <typename F>
int whileWaiting(JSTask* task, F&& f) {
    // Outside the try block: if a pending kill throws here, f has not started and there is no
    // state to restore.
    if (task) task->markState(DukThread::tsWaiting);
    int n;
    try {
        n = f();
    } catch (...) {
        // With a kill pending, markState would itself throw and replace the exception being passed
        // on, so the state is then left as it is.
        if (task && !task->hasKillPending()) task->markState(DukThread::tsRunning);
        throw;
    }
    // A kill that arrived while f ran throws here, and the result n is lost with it.
    if (task) task->markState(DukThread::tsRunning);
    return n;
}

// A copy of the block for the detector; null (nothing to push) for none,
// an empty one or when memory runs out.
CpxBlock* copyForDetector(IQData* iq) {
    CpxBlock* b = iq ? iq->getDataRef(true) : nullptr;
    if (!b || b->length == 0) return nullptr;
    // The detector takes ownership of what it accepts, so it gets a copy and the script's IQData
    // stays usable.
    return CpxBlockCopy(b);
}

} // namespace

// ---------------------------------------------------------------------------
// StatChangeDetector

StatChangeDetector::StatChangeDetector(duk_context* ctx, JSTask* task,
                                       std::unique_ptr<StatisticalChangeDetector> detector)
    : ctx_(ctx), task_(task), detector_(std::move(detector)) {}

StatChangeDetector* StatChangeDetector::construct(duk_context* ctx, JSTask* task, bool from_native) {
    // No detector in this case, which is why the methods below test detector_ before using it.
    if (from_native) return new StatChangeDetector(ctx, task, nullptr);
    if (duk_get_top(ctx) < 2) return nullptr;
    // The script gives the centre in MHz: 100.5 becomes 100500000 Hz.
    const int64_t centre = jsbind::toInt64(duk_to_number(ctx, 0) * 1e6);
    const int bands = jsbind::argInt(ctx, 1);
    // A null result leaves the script object without a native part, as too few arguments do;
    // neither throws.
    if (bands < 1 || bands > kMaxBands) return nullptr;
    return new StatChangeDetector(ctx, task, std::make_unique<StatisticalChangeDetector>(centre, bands));
}

bool StatChangeDetector::setRadio(JSRadio* radio) { return attachRadio(detector_.get(), radio, task_); }

// Consumes the block whatever the result: the detector keeps an accepted one and a refused one is
// freed here. The caller must not touch it afterwards.
bool StatChangeDetector::pushIQ(CpxBlock* block) {
    if (!block) return false;
    if (!detector_ || !detector_->addIQData(block)) {
        CpxBlockFree(block);
        return false;
    }
    return true;
}

int StatChangeDetector::runDetections() {
    if (!detector_) return 0;
    // A run may wait for a capture, so the task is shown as waiting for its duration.
    return whileWaiting(task_, [this] { return detector_->runDetector(); });
}

void StatChangeDetector::clearDetections() {
    if (detector_) detector_->clearDetections();
}

// The caller owns the returned activity and has to release it with free(), as pushDetectionObject
// does. Null means there is none.
DetectedActivity* StatChangeDetector::popDetection() { return detector_ ? detector_->popDetection() : nullptr; }

void StatChangeDetector::ignoreSpan(int64_t from_hz, int64_t to_hz) {
    if (detector_) detector_->ignoreSpan(from_hz, to_hz);
}

// ---------------------------------------------------------------------------
// JPowerChangeDetector

JPowerChangeDetector::JPowerChangeDetector(duk_context* ctx, JSTask* task,
                                           std::unique_ptr<SpectrumChangeDetector> detector)
    : ctx_(ctx), task_(task), detector_(std::move(detector)) {}

JPowerChangeDetector* JPowerChangeDetector::construct(duk_context* ctx, JSTask* task, bool from_native) {
    if (from_native) return new JPowerChangeDetector(ctx, task, nullptr);
    if (duk_get_top(ctx) < 2) return nullptr;
    const int64_t centre = jsbind::toInt64(duk_to_number(ctx, 0) * 1e6);
    const int bins = jsbind::argInt(ctx, 1);
    // Checked before the detector is built, so it is not created with zero, negative or excessive
    // bins.
    if (bins < 1 || bins > kMaxBins) return nullptr;
    return new JPowerChangeDetector(ctx, task, std::make_unique<SpectrumChangeDetector>(centre, bins, 0));
}

bool JPowerChangeDetector::setRadio(JSRadio* radio) { return attachRadio(detector_.get(), radio, task_); }

// Same ownership as StatChangeDetector::pushIQ: the block is gone for the caller even when the
// result is false.
bool JPowerChangeDetector::pushIQ(CpxBlock* block) {
    if (!block) return false;
    if (!detector_ || !detector_->addIQData(block, true)) {
        CpxBlockFree(block);
        return false;
    }
    return true;
}

int JPowerChangeDetector::runChangeDetector() {
    // powerRun reports a missing receiver before it gets here; for another caller the result is
    // simply 0.
    if (!isConfigured()) return 0;
    return whileWaiting(task_, [this] { return detector_->runDetector(); });
}

bool JPowerChangeDetector::updateReference() {
    if (!detector_) return false;
    // whileWaiting carries an int, so the detector's answer is turned back into a bool here.
    return whileWaiting(task_, [this] { return detector_->updateReference(); }) != 0;
}

void JPowerChangeDetector::clearDetections() {
    if (detector_) detector_->clearDetections();
}

DetectedActivity* JPowerChangeDetector::popDetection() { return detector_ ? detector_->popDetection() : nullptr; }

bool JPowerChangeDetector::ignoreSpan(int64_t from_hz, int64_t to_hz) {
    return detector_ && detector_->ignoreSpan(from_hz, to_hz) != 0;
}

// Returns a copy that the caller owns, since the capture itself stays with the detector. Null
// without a detector or a capture, or when the copy fails.
CpxBlock* JPowerChangeDetector::getLastCapture() {
    const CpxBlock* b = detector_ ? detector_->getLastCapture() : nullptr;
    return b ? CpxBlockCopy(b) : nullptr;
}

void JPowerChangeDetector::setPowerThreshold(double db) {
    if (detector_) detector_->setThreshold(db);
}

// 0.0 without a detector, which cannot be told apart from a threshold of 0.
double JPowerChangeDetector::getPowerThreshold() { return detector_ ? detector_->getThreshold() : 0.0; }

void JPowerChangeDetector::freezeFor(uint64_t activity_id, int64_t ms) {
    if (detector_) detector_->freezeFor(activity_id, ms);
}

void JPowerChangeDetector::setPolicy(int policy) {
    if (detector_) detector_->setPolicy(policy);
}

std::string JPowerChangeDetector::getStatus() { return detector_ ? detector_->getDetectionStatus() : std::string(); }

// ---------------------------------------------------------------------------
// Script glue

namespace {

using jsbind::Unbound;

using objmethods::argc;

// v x scale in single precision, truncated toward zero into the integer
// type I (clamped), divided by scale in double precision.
template <typename I>
double truncated(float v, float scale) {
    const float x = v * scale;
    double t;
    // NaN and values out of range must not reach the cast below, where converting them would be
    // undefined. float(INT32_MAX) rounds up to 2147483648, so the upper test has to be >= and not
    // >.
    if (!(x == x))
        t = 0;
    else if (x >= float(std::numeric_limits<I>::max()))
        t = double(std::numeric_limits<I>::max());
    else if (x <= float(std::numeric_limits<I>::min()))
        t = double(std::numeric_limits<I>::min());
    else
        t = double(I(x));
    // Dividing in double gives the double nearest to the short decimal: 12345 / 1000 reads as
    // 12.345 in the script, without the stray digits of a widened float.
    return t / double(scale);
}

// A state outside 1 to 3 gives an empty text; the script can still read the number in status_code.
const char* statusText(int state) {
    switch (state) {
    case 1: return "STARTED";
    case 2: return "UPDATE";
    case 3: return "ENDED";
    default: return "";
    }
}

} // namespace

// Takes ownership of d, which must not be null, and leaves the new object on top of the stack.
void pushDetectionObject(duk_context* ctx, DetectedActivity* d, bool power) {
    // Copied and freed before the first push: a push can throw, and d would then leak.
    const DetectedActivity a = *d;
    free(d);
    // Keeps five decimals for the power detector and three for the other.
    const float scale = power ? 100000.0f : 1000.0f;
    const float mhz = float(double(a.frequency_hz) / 1e6);
    duk_push_object(ctx);
    if (power) {
        duk_push_string(ctx, "activity");
        duk_put_prop_string(ctx, -2, "data_type");
    }
    // Script numbers are doubles, so ids are exact up to 2^53. For the power detector this is the
    // value a script hands back to freezeFor.
    putNumber(ctx, "id", double(uint64_t(a.activity_id)));
    if (power) {
        putNumber(ctx, "bin_start", a.from_bin);
        putNumber(ctx, "bin_stop", a.to_bin);
    }
    // At a scale of 100000 an int32_t would clamp from about 21474.8 MHz, hence int64_t for the
    // power detector. The float limits the precision too: 433123450 Hz becomes 433.12344 there and
    // 433.123 for the other detector.
    putNumber(ctx, "center", power ? truncated<int64_t>(mhz, scale) : truncated<int32_t>(mhz, scale));
    // Stays in Hz, unlike center, which is in MHz.
    putNumber(ctx, "bw", a.bandwidth_hz);
    putNumber(ctx, "power_level",
              power ? truncated<int64_t>(a.level_db, scale) : truncated<int32_t>(a.level_db, scale));
    putNumber(ctx, "snr", power ? truncated<int64_t>(a.snr_db, scale) : truncated<int32_t>(a.snr_db, scale));
    putNumber(ctx, "seen_start", double(a.start_ms));
    putNumber(ctx, "seen_stop", double(a.end_ms));
    putNumber(ctx, "status_code", a.state);
    duk_push_string(ctx, statusText(a.state));
    duk_put_prop_string(ctx, -2, "status_msg");
}

namespace {

// Both ends in MHz as Hz, truncated; false unless from < to.
bool spanArguments(duk_context* ctx, int64_t* from, int64_t* to) {
    const double f = duk_to_number(ctx, 0) * 1e6;
    const double t = duk_to_number(ctx, 1) * 1e6;
    // Written as a negation so that NaN, from an argument that is no number, also fails. The ends
    // are compared before truncation: 100.0000001 and 100.0000002 pass, and both become 100000000
    // Hz. On failure the outputs are left alone.
    if (!(f < t)) return false;
    *from = jsbind::toInt64(f);
    *to = jsbind::toInt64(t);
    return true;
}

// ---- StatChangeDetector ---------------------------------------------------

constexpr const char* kStat = StatChangeDetector::kScriptName;

// The pointer lets a wrong argument count throw even when there is no native object; a missing
// object by itself gives false.
duk_ret_t statSetRx(duk_context* ctx, StatChangeDetector* self) {
    if (argc(ctx) != 1) throwScriptError("%s::setRX( policy ) error check parameters.", kStat);
    duk_push_boolean(ctx, self && self->setRadio(JSRadio::popfromstack(ctx, 0)));
    return 1;
}

duk_ret_t statPushIQ(duk_context* ctx, StatChangeDetector* self) {
    if (argc(ctx) != 1) throwScriptError("%s::pushIQ( IQ ) error check parameters.", kStat);
    // Tested before copyForDetector, so no block is copied when there is no detector to take it.
    if (!self || !self->detector()) {
        duk_push_false(ctx);
        return 1;
    }
    // For a missing or empty block the copy is null, which pushIQ answers with false.
    duk_push_boolean(ctx, self->pushIQ(copyForDetector(IQData::popfromstack(ctx, 0))));
    return 1;
}

duk_ret_t statIgnore(duk_context* ctx, StatChangeDetector* self) {
    if (argc(ctx) != 2) throwScriptError("%s::ignore( from, to) error check parameters.", kStat);
    int64_t from = 0, to = 0;
    // The span comes first, so the arguments are converted even without a detector. True means a
    // valid span was passed on, as ignoreSpan returns nothing here.
    const bool ok = spanArguments(ctx, &from, &to) && self && self->detector();
    if (ok) self->ignoreSpan(from, to);
    duk_push_boolean(ctx, ok);
    return 1;
}

duk_ret_t statRun(duk_context* ctx, StatChangeDetector& self) {
    duk_push_int(ctx, self.runDetections());
    return 1;
}

duk_ret_t statClear(duk_context*, StatChangeDetector& self) {
    self.clearDetections();
    return 0;
}

duk_ret_t statPop(duk_context* ctx, StatChangeDetector& self) {
    // Comes before the pop: a pending kill throws here, while the detection is still with the
    // detector and cannot leak.
    if (JSTask* task = jsbind::taskOf(ctx)) task->markState(DukThread::tsRunning);
    DetectedActivity* d = self.popDetection();
    // The script gets undefined when there is nothing to pop, so it can loop until then.
    if (!d) return 0;
    pushDetectionObject(ctx, d, false);
    return 1;
}

// The argument is counted but not read; the answer is false for any policy.
duk_ret_t statSetPolicy(duk_context* ctx, StatChangeDetector*) {
    if (argc(ctx) != 1) throwScriptError("%s::setPolicy( policy ) error check parameters.", kStat);
    duk_push_false(ctx);
    return 1;
}

using S = StatChangeDetector;
// Handlers that take a pointer test for a missing native object themselves. Those that take a
// reference cannot, so the binding has to deal with it before the call.
const jsbind::Method kStatMethods[] = {
    S::method<statSetRx>("setRx"),
    S::method<statPushIQ>("pushIQ"),
    S::method<statIgnore>("ignore"),
    S::method<statRun, Unbound::Zero>("runDetections"),
    S::method<statClear>("clearDetections"),
    S::method<statPop>("popDetection"),
    S::method<statSetPolicy>("setPolicy"),
    {nullptr, nullptr, 0},
};

// ---- PowerChangeDetector --------------------------------------------------

constexpr const char* kPower = JPowerChangeDetector::kScriptName;

duk_ret_t powerSetRx(duk_context* ctx, JPowerChangeDetector& self) {
    duk_push_boolean(ctx, self.setRadio(JSRadio::popfromstack(ctx, 0)));
    return 1;
}

duk_ret_t powerPushIQ(duk_context* ctx, JPowerChangeDetector& self) {
    if (!self.detector()) {
        duk_push_false(ctx);
        return 1;
    }
    duk_push_boolean(ctx, self.pushIQ(copyForDetector(IQData::popfromstack(ctx, 0))));
    return 1;
}

duk_ret_t powerIgnore(duk_context* ctx, JPowerChangeDetector& self) {
    int64_t from = 0, to = 0;
    // A bad span stops before the detector is asked. Otherwise its own answer is returned, so
    // false can also mean that it refused the span.
    duk_push_boolean(ctx, spanArguments(ctx, &from, &to) && self.ignoreSpan(from, to));
    return 1;
}

duk_ret_t powerRun(duk_context* ctx, JPowerChangeDetector& self) {
    // The two unready cases differ: without a detector the result is 0, but a detector that is not
    // configured throws, so the script learns that setRx has to come first.
    if (!self.detector()) {
        duk_push_int(ctx, 0);
        return 1;
    }
    if (!self.isConfigured())
        throwScriptError("%s::runDetection() configuration not finished, set Receiver first", kPower);
    duk_push_int(ctx, self.runChangeDetector());
    return 1;
}

duk_ret_t powerUpdateReference(duk_context* ctx, JPowerChangeDetector& self) {
    duk_push_boolean(ctx, self.updateReference());
    return 1;
}

duk_ret_t powerClear(duk_context*, JPowerChangeDetector& self) {
    self.clearDetections();
    return 0;
}

duk_ret_t powerPop(duk_context* ctx, JPowerChangeDetector& self) {
    // Before the pop for the same reason as in statPop.
    if (JSTask* task = jsbind::taskOf(ctx)) task->markState(DukThread::tsRunning);
    DetectedActivity* d = self.popDetection();
    if (!d) return 0;
    pushDetectionObject(ctx, d, true);
    return 1;
}

duk_ret_t powerGetStatus(duk_context* ctx, JPowerChangeDetector& self) {
    pushOutsideText(ctx, self.getStatus());
    return 1;
}

duk_ret_t powerGetLastCapture(duk_context* ctx, JPowerChangeDetector& self) {
    JSTask* task = jsbind::taskOf(ctx);
    // The object exists before the capture is copied, so a failure to create it cannot leak the
    // copy.
    IQData* iq = IQData::createonstack(ctx, task);
    if (!iq) return 0;
    // Null when there is no capture; the script then still gets an IQData, but without a block.
    iq->setIQData(self.getLastCapture());
    return 1;
}

duk_ret_t powerGetThreshold(duk_context* ctx, JPowerChangeDetector& self) {
    duk_push_number(ctx, self.getPowerThreshold());
    return 1;
}

duk_ret_t powerSetThreshold(duk_context* ctx, JPowerChangeDetector& self) {
    const double db = duk_to_number(ctx, 0);
    self.setPowerThreshold(db);
    return 0;
}

using objmethods::toUint64;

duk_ret_t powerFreezeFor(duk_context* ctx, JPowerChangeDetector& self) {
    // Too few arguments are ignored without an error.
    if (argc(ctx) < 2) return 0;
    const uint64_t id = toUint64(duk_to_number(ctx, 0));
    const uint64_t ms = toUint64(duk_to_number(ctx, 1));
    // A duration above INT64_MAX would turn negative in the signed type, so it is capped first.
    self.freezeFor(id, int64_t(std::min<uint64_t>(ms, uint64_t(INT64_MAX))));
    return 0;
}

duk_ret_t powerSetPolicy(duk_context* ctx, JPowerChangeDetector& self) {
    // Acts on exactly one argument and otherwise does nothing, where statSetPolicy throws.
    if (argc(ctx) == 1) self.setPolicy(jsbind::argInt(ctx, 0));
    return 0;
}

using P = JPowerChangeDetector;
// Entries with a count have a fixed number of arguments, so their handlers read index 0 or 1
// without checking; a missing argument arrives as undefined. freezeFor and setPolicy have no count
// because they look at argc themselves. The null row ends the table.
const jsbind::Method kPowerMethods[] = {
    P::method<powerSetRx, Unbound::False>("setRx", 1),
    P::method<powerPushIQ, Unbound::False>("pushIQ", 1),
    P::method<powerIgnore, Unbound::False>("ignore", 2),
    P::method<powerRun, Unbound::Zero>("runDetections"),
    P::method<powerUpdateReference, Unbound::False>("updateReference", 0),
    P::method<powerClear>("clearDetections", 0),
    P::method<powerPop>("popDetection", 0),
    P::method<powerGetStatus>("getStatus", 0),
    P::method<powerGetLastCapture>("getLastCapture", 0),
    P::method<powerGetThreshold>("getPowerThreshold", 0),
    P::method<powerSetThreshold>("setPowerThreshold", 1),
    P::method<powerFreezeFor>("freezeFor"),
    P::method<powerSetPolicy>("setPolicy"),
    {nullptr, nullptr, 0},
};

} // namespace

// Both tables are static, so the returned pointers stay valid while scripts run.
const jsbind::Method* StatChangeDetector::methods() { return kStatMethods; }
const jsbind::Method* JPowerChangeDetector::methods() { return kPowerMethods; }
