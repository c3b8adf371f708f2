// Script classes "DDCBank" and "DDCBankChannel": argument translation over
// StreamSlicer and the slice repository.
#include "objects/ddcbank.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

#include "base/log_limit.h"
#include "js/jstask.h"
#include "objects/iqdata.h"
#include "objects/iqqueue.h"
#include "objects/jsradio.h"
#include "objects/object_methods.h"
#include "js/script_values.h"

// Lets scripts split one wide-band input into channels and read each as IQData. A DDCBank owns one
// StreamSlicer, built by configure from a radio or an IQ queue, and createChannel asks it for an
// output queue and returns a DDCBankChannel for that queue. A channel object stores just the UUID
// and looks the queue up in the shared repository through attached() at each use, so a queue
// deleted elsewhere is simply not found. Another object can reach the same queue by being
// constructed from that UUID. Once a kill is pending for the task, the lookup gives nothing.
TAVEX_BINDING(DDCBank, makeClassBinding<DDCBank>);

using ChannelBinding = jsbind::ClassBinding<DDCBankChannel>;

// Uses its own makeBinding instead of the general one, because the binding has to be the subclass
// that drops the task's reader records when it is destroyed.
TAVEX_BINDING(DDCBankChannel, DDCBankChannel::makeBinding);

namespace {

// A task that is about to be killed is not named as a user: the queue gets an empty SliceUser, the
// same as for no task at all.
SliceUser userOf(JSTask* task) {
    if (!task || task->hasKillPending()) return SliceUser{};
    return SliceUser{task, task->getTID()};
}

// Readers are tasks; the repository calls this under its lock, and a task
// forgets its records (under the same lock) before it is deleted.
void killReader(const void* who) { static_cast<JSTask*>(const_cast<void*>(who))->killRequest(); }

// Whether the value at idx is an object of script class T, with or without
// its native part: its prototype is the class's own.
template <typename T>
bool madeByClass(duk_context* ctx, duk_idx_t idx) {
    if (!duk_is_object(ctx, idx)) return false;
    duk_get_prototype(ctx, idx);
    void* proto = duk_get_heapptr(ctx, -1);
    duk_push_heap_stash(ctx);
    duk_get_prop_string(ctx, -1, jsbind::ClassBinding<T>::protoKey().c_str());
    // The null test matters: an object without a prototype and a missing stash key both give a
    // null pointer, and two nulls must not count as a match.
    const bool same = proto && duk_get_heapptr(ctx, -1) == proto;
    // Removes the prototype, the stash and the stored prototype, leaving the stack as it was
    // found.
    duk_pop_3(ctx);
    return same;
}

// 0 is what the constructor passes when the script names no block size. Other sizes must exceed
// twice the filter kernel plus one and be at most 4194304. The test runs on 64 bits, before the
// cast to unsigned, so negative or huge numbers cannot wrap into range.
bool blockSizeValid(int64_t b) { return b == 0 || (b > 2 * OverlapSaveChannel::FILTER_KERNEL_SIZE + 1 && b <= (1 << 22)); }

} // namespace

// ---------------------------------------------------------------------------
// DDCBank

DDCBank::DDCBank(duk_context* ctx, JSTask* task) : ctx_(ctx), task_(task) {}

DDCBank::~DDCBank() = default;

// Works once: with a slicer in place a further call gives false and changes nothing. Errors from
// the StreamSlicer constructor arrive as exceptions and are turned into a log line and false,
// leaving slicer_ empty.
bool DDCBank::configure(std::shared_ptr<RadioDevice> radio, int channels, unsigned int blockSize) {
    if (slicer_ || !radio) return false;
    try {
        slicer_.reset(new StreamSlicer(SliceUser{task_, task_ ? task_->getTID() : -1}, std::move(radio), channels,
                                       blockSize, killReader));
    } catch (const std::exception& e) {
        TAVEX_LOG_LIMITED(stderr, "DDCBank::configure() %s\n", e.what());
        return false;
    }
    return true;
}

bool DDCBank::configure(std::shared_ptr<IQQueue> queue, double sampleRate, int channels, unsigned int blockSize) {
    if (slicer_ || !queue) return false;
    // Fetched before the call below, which moves queue away; arguments are evaluated in no fixed
    // order, so reading it there could find an empty pointer. The shared pointer goes along so
    // that the slicer can keep the raw queue alive.
    CpxSampleQueue* input = queue->getQueue();
    try {
        slicer_.reset(new StreamSlicer(SliceUser{task_, task_ ? task_->getTID() : -1}, input, sampleRate, channels,
                                       blockSize, std::move(queue), killReader));
    } catch (const std::exception& e) {
        TAVEX_LOG_LIMITED(stderr, "DDCBank::configure() %s\n", e.what());
        return false;
    }
    return true;
}

// Null until configure has succeeded, which createChannel passes to the script as false. The
// division is on integers: a rate of 48000 gives 4800 as the last argument.
std::shared_ptr<SliceOuputQueue> DDCBank::addDDCQueue(int sampleRate) {
    if (!slicer_) return nullptr;
    return slicer_->addDDCQueue(sampleRate, 0, sampleRate / 10);
}

// True says that there is a slicer to pass the number to, not that the slicer accepted it.
bool DDCBank::setInputChannel(int channel) {
    if (!slicer_) return false;
    slicer_->setInputChannel(channel);
    return true;
}

// A bank without a slicer answers these calls like one with no channels: false, 0 or an empty
// list, with no error.
bool DDCBank::hasSpareChannel() { return slicer_ && slicer_->hasSpareChannel(); }
int DDCBank::getActiveChannelCount() { return slicer_ ? slicer_->getActiveChannelCount() : 0; }
bool DDCBank::stopSlicer() { return slicer_ && slicer_->stopSlicer(); }

std::vector<SliceOuputQueueDescriptor> DDCBank::getSlices() {
    return slicer_ ? slicer_->getSlices() : std::vector<SliceOuputQueueDescriptor>{};
}

// Takes (radio, channels, block size) or (queue, sample rate, channels, block size), the last two
// being optional in both. A first argument of neither kind gives null.
DDCBank* DDCBank::construct(duk_context* ctx, JSTask* task, bool from_native) {
    const char* cls = kScriptName;
    if (from_native) return new DDCBank(ctx, task);
    const duk_idx_t n = duk_get_top(ctx);
    if (n < 1) throwScriptError("Class %s : constructor expects arguments ", cls);
    // Numbers are read before any C++ object lives: a valueOf may throw.
    if (madeByClass<JSRadio>(ctx, 0) || JSRadio::isInstanceOf(ctx, 0)) {
        const int64_t channels = n >= 2 ? jsbind::argInt64(ctx, 1) : kDefaultChannels;
        const int64_t block = n >= 3 ? jsbind::argInt64(ctx, 2) : 0;
        JSRadio* radio = JSRadio::popfromstack(ctx, 0);  // again: a valueOf may have released it
        std::shared_ptr<RadioDevice> device = radio ? radio->getRadioDevice() : nullptr;
        // A radio object that has lost its native part still enters this branch through
        // madeByClass, so it ends in this message instead of the silent null at the end.
        if (!device) throwScriptError("Class %s : constructor expects a valid JSRadio as first argument", cls);
        // Created after the last throw of this branch, so an error cannot leak it.
        DDCBank* bank = new DDCBank(ctx, task);
        // Checked as 64-bit values before the casts. With numbers out of range, such as 0
        // channels, the script still gets a bank, but one without a slicer.
        if (channels >= 1 && channels <= kMaxChannels && blockSizeValid(block))
            bank->configure(device, int(channels), unsigned(block));
        return bank;
    }
    if (madeByClass<JSIQQueue>(ctx, 0) || JSIQQueue::isInstanceOf(ctx, 0)) {
        // A first look, before the other arguments are read, so that a bad queue is reported ahead
        // of a missing sample rate.
        JSIQQueue* q = JSIQQueue::popfromstack(ctx, 0);
        if (!q || !q->getIQQueue())
            throwScriptError("Class %s : constructor expects a valid JSIQQueue as first argument", cls);
        if (n < 2) throwScriptError("Class %s : constructor with JSIQQueue requires sample rate to be provided", cls);
        const double rate = duk_to_number(ctx, 1);
        const int64_t channels = n >= 3 ? jsbind::argInt64(ctx, 2) : kDefaultChannels;
        const int64_t block = n >= 4 ? jsbind::argInt64(ctx, 3) : 0;
        // Written as a negation so that NaN, for which the comparison is false, is refused too.
        // 0.5 and infinity throw; the sign is not tested, so -48000 passes.
        if (!(std::fabs(rate) >= 1) || !std::isfinite(rate)) throwScriptError("Class %s : sample rate not valid", cls);
        // Looked up again because converting the numbers may have run script code that released
        // the queue.
        q = JSIQQueue::popfromstack(ctx, 0);
        std::shared_ptr<IQQueue> queue = q ? q->getIQQueue() : nullptr;
        if (!queue) throwScriptError("Class %s : constructor expects a valid JSIQQueue as first argument", cls);
        DDCBank* bank = new DDCBank(ctx, task);
        if (channels >= 1 && channels <= kMaxChannels && blockSizeValid(block))
            bank->configure(queue, rate, int(channels), unsigned(block));
        return bank;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// DDCBankChannel

namespace {

// Drops the task's reader records when its bindings end.
class ChannelBindingOfTask : public ChannelBinding {
public:
    using ChannelBinding::ChannelBinding;
    // The repository keeps task pointers that killReader casts back to JSTask, so they have to go
    // while the task still exists.
    ~ChannelBindingOfTask() override { SliceOuputQueueRepository::getInstance()->forgetUser(task()); }
};

} // namespace

DDCBankChannel::DDCBankChannel(duk_context* ctx, JSTask* task) : ctx_(ctx), task_(task) {}

std::unique_ptr<jsbind::Binding> DDCBankChannel::makeBinding(JSTask* task, duk_context* ctx) {
    return std::make_unique<ChannelBindingOfTask>(task, ctx);
}

DDCBankChannel* DDCBankChannel::construct(duk_context* ctx, JSTask* task, bool from_native) {
    const char* cls = kScriptName;
    if (from_native) return new DDCBankChannel(ctx, task);
    if (duk_get_top(ctx) < 1) throwScriptError("Class %s : constructor expects arguments ", cls);
    std::string uuid;
    if (!scriptText(ctx, 0, &uuid)) return nullptr;
    // Cuts the text at its first NUL, so "ab\0cd" becomes "ab". Without a NUL, find gives npos and
    // the whole text is kept.
    uuid = uuid.substr(0, uuid.find('\0'));
    auto* obj = new DDCBankChannel(ctx, task);
    if ((task && task->hasKillPending()) || !obj->setUUID(uuid)) {
        // Nothing else owns the object yet, so it is deleted before the throw. A pending kill ends
        // in the same error as an unknown UUID.
        delete obj;
        throwScriptError("Class %s : key [%s] is not valid ", cls, uuid.c_str());
    }
    return obj;
}

// The new object has no UUID yet and finds no queue until the caller runs configure on it.
DDCBankChannel* DDCBankChannel::createonstack(duk_context* ctx, JSTask* task) {
    return ChannelBinding::createonstack(ctx, new DDCBankChannel(ctx, task));
}

void DDCBankChannel::configure(const std::shared_ptr<SliceOuputQueue>& output) {
    // An object that already has a live queue keeps it. This check must come before the lock
    // below, since attached() takes the same mutex and std::mutex cannot be locked twice by one
    // thread.
    if (!output || attached()) return;
    {
        std::lock_guard<std::mutex> lock(uuidLock_);
        uuid_ = output->getUUID();
    }
    output->configureUserTask(userOf(task_));
}

// The result tells whether the object has a queue afterwards. One that was already attached keeps
// its earlier queue and still gives true.
bool DDCBankChannel::setUUID(const std::string& uuid) {
    std::shared_ptr<SliceOuputQueue> q = SliceOuputQueueRepository::getInstance()->getQueue(uuid);
    if (!q) return false;
    configure(q);
    return attached() != nullptr;
}

// The single way from the stored UUID to the queue. The returned shared pointer keeps the queue
// alive while the caller uses it, even if another task deletes it from the repository meanwhile.
// The repository is called with uuidLock_ held, so code running under the repository's lock must
// not take uuidLock_.
std::shared_ptr<SliceOuputQueue> DDCBankChannel::attached() {
    if (task_ && task_->hasKillPending()) return nullptr;
    std::lock_guard<std::mutex> lock(uuidLock_);
    if (uuid_.empty()) return nullptr;
    std::shared_ptr<SliceOuputQueue> q = SliceOuputQueueRepository::getInstance()->getQueue(uuid_);
    // The queue is gone for good: forgetting the UUID saves later lookups and lets configure
    // attach a new queue. A pending kill returns earlier and leaves the UUID in place.
    if (!q) uuid_.clear();
    return q;
}

// Native callers get the queue just while it is stopped; a running one gives null, the same as no
// channel. getSlice keeps the same rule.
std::shared_ptr<CpxSampleQueue> DDCBankChannel::getOutput() {
    std::shared_ptr<SliceOuputQueue> q = attached();
    if (!q || q->isRunning()) return nullptr;
    return q->getSharedQueue();
}

std::shared_ptr<SliceOuputQueue> DDCBankChannel::getSlice() {
    std::shared_ptr<SliceOuputQueue> q = attached();
    if (!q || q->isRunning()) return nullptr;
    return q;
}

// Goes through the lookup instead of returning uuid_, so a deleted queue gives an empty text and
// not a stale key.
std::string DDCBankChannel::getUUID() {
    std::shared_ptr<SliceOuputQueue> q = attached();
    return q ? q->getUUID() : std::string();
}

// 0 also stands for "no channel" here and in the two getters below; callers that must tell them
// apart need attached().
int64_t DDCBankChannel::getCenterFrequency() {
    std::shared_ptr<SliceOuputQueue> q = attached();
    return q ? q->getCenterFrequency() : 0;
}

float DDCBankChannel::getOffset() {
    std::shared_ptr<SliceOuputQueue> q = attached();
    return q ? float(q->getOffset()) : 0.0f;
}

int64_t DDCBankChannel::getSampleRate() {
    std::shared_ptr<SliceOuputQueue> q = attached();
    return q ? int64_t(q->getSampleRate()) : 0;
}

bool DDCBankChannel::isRunning() {
    std::shared_ptr<SliceOuputQueue> q = attached();
    return q && q->isRunning();
}

// Tunes directly. The band limit that scripts meet is applied in tuneInBand, not here.
bool DDCBankChannel::setOffset(float hz) {
    std::shared_ptr<SliceOuputQueue> q = attached();
    return q && q->tune(hz);
}

// ---------------------------------------------------------------------------
// Script glue

namespace {

const char* const kBank = DDCBank::kScriptName;
const char* const kChannel = DDCBankChannel::kScriptName;

using objmethods::pushBool;

// ---- DDCBank

duk_ret_t bank_createChannel(duk_context* ctx, DDCBank& self) {
    if (duk_get_top(ctx) < 1)
        throwScriptError("Runtime Error %s::createChannel( samplerate missing) needs samplerate parameter", kBank);
    const double v = duk_to_number(ctx, 0);
    const int64_t rate = jsbind::toInt64(v);
    // The comparison is false for NaN, so NaN throws together with zero and negative rates.
    if (!(v > 0) || rate <= 0) throwScriptError("Runtime Error %s::createChannel(samplerate) samplerate must be > 0", kBank);
    // Capped before the cast to int: 3000000000 asks for 2147483647.
    std::shared_ptr<SliceOuputQueue> q = self.addDDCQueue(int(std::min<int64_t>(rate, INT_MAX)));
    if (!q) return pushBool(ctx, false);
    DDCBankChannel* ch = DDCBankChannel::createonstack(ctx, self.getTask());
    if (!ch) {
        // No script object came of it, so the queue is taken out of the repository again;
        // otherwise the failed call would leave it registered.
        SliceOuputQueueRepository::getInstance()->delQueue(q->getUUID());
        return pushBool(ctx, false);
    }
    ch->configure(q);
    return 1;
}

duk_ret_t bank_getChannels(duk_context* ctx, DDCBank& self) {
    // Works on a list of descriptors, not on the queues themselves, so channels changed during the
    // loop do not disturb it. No channels give an empty array.
    const std::vector<SliceOuputQueueDescriptor> slices = self.getSlices();
    duk_push_array(ctx);
    for (size_t i = 0; i < slices.size(); i++) {
        const SliceOuputQueueDescriptor& d = slices[i];
        duk_push_object(ctx);
        duk_push_string(ctx, "ddc_channel");
        duk_put_prop_string(ctx, -2, "data_type");
        duk_push_lstring(ctx, d.uuid.data(), d.uuid.size());
        duk_put_prop_string(ctx, -2, "uuid");
        duk_push_int(ctx, d.index);
        duk_put_prop_string(ctx, -2, "ddc_channel_id");
        // The script key "bandwidth" carries the channel's sample rate.
        duk_push_int(ctx, d.sample_rate);
        duk_put_prop_string(ctx, -2, "bandwidth");
        duk_push_number(ctx, double(d.offset));
        duk_put_prop_string(ctx, -2, "offset");
        duk_put_prop_index(ctx, -2, duk_uarridx_t(i));
    }
    return 1;
}

duk_ret_t bank_getActiveChannelCount(duk_context* ctx, DDCBank& self) {
    duk_push_int(ctx, self.getActiveChannelCount());
    return 1;
}

duk_ret_t bank_hasSpareChannel(duk_context* ctx, DDCBank& self) { return pushBool(ctx, self.hasSpareChannel()); }

// The stopped slicer stays in the bank, so configure goes on refusing a new input afterwards.
duk_ret_t bank_shutdown(duk_context* ctx, DDCBank& self) { return pushBool(ctx, self.stopSlicer()); }

duk_ret_t bank_setRFInputChannel(duk_context* ctx, DDCBank& self) {
    if (duk_get_top(ctx) != 1)
        throwScriptError("Runtime Error %s::setInputChannel( channel ) needs channel parameter", kBank);
    const int channel = jsbind::argInt(ctx, 0);
    return pushBool(ctx, self.setInputChannel(channel));
}

// ---- DDCBankChannel: every method throws its own text without a native
// part; the channel is looked up after the arguments are read.

template <duk_ret_t (*F)(duk_context*, DDCBankChannel&), const char* const* Name>
duk_ret_t onChannel(duk_context* ctx, DDCBankChannel* self) {
    if (!self) throwScriptError("%s.%s() cannot find object ", kChannel, *Name);
    return F(ctx, *self);
}

// The frequency argument of setOffset and setCenterFrequency.
double frequencyArg(duk_context* ctx, const char* fn) {
    if (duk_get_top(ctx) < 1) throwScriptError("%s.%s() frequency missing ", kChannel, fn);
    const double v = duk_to_number(ctx, 0);
    // Only NaN is stopped here; infinities go on to tuneInBand.
    if (std::isnan(v)) throwScriptError("%s.%s() frequency number not valid, check value (NaN) ", kChannel, fn);
    return v;
}

duk_ret_t chGetUUID(duk_context* ctx, DDCBankChannel& self) {
    std::shared_ptr<SliceOuputQueue> q = self.attached();
    const std::string uuid = q ? q->getUUID() : std::string();
    duk_push_lstring(ctx, uuid.data(), uuid.size());
    return 1;
}

duk_ret_t chGetID(duk_context* ctx, DDCBankChannel& self) {
    // -1 marks a missing channel.
    std::shared_ptr<SliceOuputQueue> q = self.attached();
    duk_push_int(ctx, q ? q->getChannelID() : -1);
    return 1;
}

float offsetValue(double hz) {
    // Converting a double beyond the float range is undefined, so values are held at 3.0e38, a
    // little below the largest float: 1e300 becomes 3.0e38.
    if (hz > 3.0e38) return 3.0e38f;
    if (hz < -3.0e38) return -3.0e38f;
    return float(hz);
}

// Tunes q to the offset; one that would put the channel past the input's
// band is refused with a line, the channel left where it was.
bool tuneInBand(SliceOuputQueue& q, double hz, const char* fn) {
    const double limit = q.maxOffset();
    // A negative limit switches the check off. With a limit of 900000, an offset of -900000 is
    // tuned and 1000000 is refused; the negated comparison refuses NaN as well.
    if (limit >= 0 && !(std::fabs(hz) <= limit)) {
        TAVEX_LOG_LIMITED(stderr,
                          "%s.%s() offset %.0f Hz puts the %ld Hz channel outside the input's band (at most "
                          "%.0f Hz either side of its centre): not moved\n",
                          kChannel, fn, hz, q.getSampleRate(), limit);
        return false;
    }
    return q.tune(offsetValue(hz));
}

duk_ret_t chSetOffset(duk_context* ctx, DDCBankChannel& self) {
    // Read first, since converting the argument can run script code that releases the channel.
    const double hz = frequencyArg(ctx, "setOffset");
    std::shared_ptr<SliceOuputQueue> q = self.attached();
    return pushBool(ctx, q && tuneInBand(*q, hz, "setOffset"));
}

duk_ret_t chSetCenterFrequency(duk_context* ctx, DDCBankChannel& self) {
    const double mhz = frequencyArg(ctx, "setCenterFrequency");
    std::shared_ptr<SliceOuputQueue> q = self.attached();
    if (!q) return pushBool(ctx, false);
    StreamSlicer* s = q->getOwner();
    std::shared_ptr<RadioDevice> radio = s ? s->getDevice() : nullptr;
    // The argument is in MHz and the offset in Hz from the radio's centre: 100.5 with a centre of
    // 100000000 gives 500000. Without a radio the centre counts as 0, so 0.5 also gives 500000.
    const double centre = radio ? double(radio->getRxCenterFreq()) : 0.0;
    return pushBool(ctx, tuneInBand(*q, mhz * 1e6 - centre, "setCenterFrequency"));
}

duk_ret_t chGetCenterFrequency(duk_context* ctx, DDCBankChannel& self) {
    std::shared_ptr<SliceOuputQueue> q = self.attached();
    // Handed out as the queue gives it, without converting to the MHz that setCenterFrequency
    // takes.
    duk_push_number(ctx, q ? double(q->getCenterFrequency()) : 0.0);
    return 1;
}

duk_ret_t chGetCenterOffset(duk_context* ctx, DDCBankChannel& self) {
    std::shared_ptr<SliceOuputQueue> q = self.attached();
    duk_push_number(ctx, q ? q->getOffset() : 0.0);
    return 1;
}

duk_ret_t chGetSampleRate(duk_context* ctx, DDCBankChannel& self) {
    std::shared_ptr<SliceOuputQueue> q = self.attached();
    duk_push_number(ctx, q ? double(q->getSampleRate()) : 0.0);
    return 1;
}

duk_ret_t chStart(duk_context* ctx, DDCBankChannel& self) {
    std::shared_ptr<SliceOuputQueue> q = self.attached();
    return pushBool(ctx, q && q->start());
}

duk_ret_t chStop(duk_context* ctx, DDCBankChannel& self) {
    std::shared_ptr<SliceOuputQueue> q = self.attached();
    return pushBool(ctx, q && q->stop());
}

duk_ret_t chIsRunning(duk_context* ctx, DDCBankChannel& self) {
    std::shared_ptr<SliceOuputQueue> q = self.attached();
    return pushBool(ctx, q && q->isRunning());
}

duk_ret_t chGetIQ(duk_context* ctx, DDCBankChannel& self) {
    const bool wait = duk_get_top(ctx) >= 1 && duk_to_boolean(ctx, 0);
    JSTask* task = self.getTask();
    // Checked before the lookup, which would give no queue under a pending kill: the script then
    // gets an error and not an empty IQData.
    if (task && task->hasKillPending()) {
        task->waitRefused(true);
        throwScriptError("%s.getIQ() task killed ", kChannel);
    }
    CpxBlock* b = nullptr;
    {
        // The inner block lets go of the queue before the IQData object is created.
        std::shared_ptr<SliceOuputQueue> q = self.attached();
        if (q) {
            // The task counts as waiting for the whole dequeue, also when wait is false, and is
            // set back to running straight after it.
            if (task) task->markState(DukThread::tsWaiting);
            b = q->dequeue(wait, task);
            if (task) {
                try {
                    task->markState(DukThread::tsRunning);
                } catch (...) {
                    // markState can throw, and at this point b is a bare pointer that nothing else
                    // would free.
                    CpxBlockFree(b);
                    throw;
                }
            }
        }
    }
    IQData* iq = IQData::createonstack(ctx, task);
    if (!iq) {
        // Until setIQData takes it, the block belongs to this function.
        CpxBlockFree(b);
        return 0;
    }
    // With no block or no channel the script still receives an IQData object, just without data
    // set by this call.
    if (b) iq->setIQData(b);
    return 1;
}

duk_ret_t chRelease(duk_context* ctx, DDCBankChannel& self) {
    std::shared_ptr<SliceOuputQueue> q = self.attached();
    if (!q) return pushBool(ctx, false);
    // Removes the queue from the shared repository, so other objects holding the same UUID find
    // nothing at their next lookup either.
    SliceOuputQueueRepository::getInstance()->delQueue(q->getUUID());
    self.attached();  // forgets the UUID
    return pushBool(ctx, true);
}

// Named constants because a string literal cannot be a template argument. onChannel takes their
// addresses for its error text, and the table below uses the same constants as method names, so
// the two agree.
const char* const nGetUUID = "getUUID";
const char* const nGetID = "getDDCChannelID";
const char* const nSetOffset = "setOffset";
const char* const nSetCenter = "setCenterFrequency";
const char* const nGetCenter = "getCenterFrequency";
const char* const nGetOffset = "getCenterOffset";
const char* const nGetRate = "getSampleRate";
const char* const nStop = "stop";
const char* const nStart = "start";
const char* const nIsRunning = "isRunning";
const char* const nGetIQ = "getIQ";
const char* const nRelease = "release";

} // namespace

const jsbind::Method* DDCBank::methods() {
    using U = jsbind::Unbound;
    static const jsbind::Method table[] = {
        method<bank_createChannel>("createChannel"),
        method<bank_getChannels>("getChannels", 0),
        method<bank_getActiveChannelCount>("getActiveChannelCount", 0),
        method<bank_hasSpareChannel, U::False>("hasSpareChannel", 0),
        method<bank_shutdown, U::False>("shutdown", 0),
        method<bank_setRFInputChannel, U::False>("setRFInputChannel"),
        {nullptr, nullptr, 0},
    };
    return table;
}

const jsbind::Method* DDCBankChannel::methods() {
    // Each entry goes through onChannel, which receives the object as a pointer and can throw the
    // method's own message when it is null.
    static const jsbind::Method table[] = {
        method<onChannel<chGetUUID, &nGetUUID>>(nGetUUID, 0),
        method<onChannel<chGetID, &nGetID>>(nGetID, 0),
        method<onChannel<chSetOffset, &nSetOffset>>(nSetOffset),
        method<onChannel<chSetCenterFrequency, &nSetCenter>>(nSetCenter),
        method<onChannel<chGetCenterFrequency, &nGetCenter>>(nGetCenter, 0),
        method<onChannel<chGetCenterOffset, &nGetOffset>>(nGetOffset, 0),
        method<onChannel<chGetSampleRate, &nGetRate>>(nGetRate, 0),
        method<onChannel<chStop, &nStop>>(nStop, 0),
        method<onChannel<chStart, &nStart>>(nStart, 0),
        method<onChannel<chIsRunning, &nIsRunning>>(nIsRunning, 0),
        method<onChannel<chGetIQ, &nGetIQ>>(nGetIQ),
        method<onChannel<chRelease, &nRelease>>(nRelease, 0),
        {nullptr, nullptr, 0},
    };
    return table;
}
