// Script class "JSIQQueue" and module "Queues": argument translation over
// IQQueue and the registry IQQueues.
#include "objects/iqqueue.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/config_file.h"
#include "base/file_checks.h"
#include "base/log_limit.h"
#include "js/jstask.h"
#include "objects/iqdata.h"
#include "objects/jsradio.h"
#include "js/script_values.h"
#include "js/sourceloader.h"
#include "radio/iq_file_format.h"
#include "radio/shared_stream.h"

using QueueBinding = jsbind::ClassBinding<JSIQQueue>;

TAVEX_BINDING(JSIQQueue, makeClassBinding<JSIQQueue>);

namespace {

const char* const kFeedFn = "bool JSIQQueue::feedWithIQFile(const char*, FeedFromFileOptions*)";
const char* const kWriteFn = "JSIQQueue::writeToFile()";

// Samples per block a script may ask readFromFile for: setting
// "queues/max_block_samples", by default 4 Mi samples (32 MiB of CF32).
int64_t maxBlockSize() {
    static const int64_t n =
        settings().getInt("queues", "max_block_samples", int64_t(1) << 22, 1, int64_t(1) << 28, "samples");
    return n;
}

// The reason a recording at path cannot be written (no folder, no right, a
// read-only file system), null when it can. The writer opens its file only
// at the first block: asked here, the script learns it at once rather than
// from a recording that silently stays empty. A WAV file's header is
// rewritten in place, so it needs a regular file: a named pipe is refused
// (the raw and record formats stream into one).
const char* unwritable(const std::string& path, bool regular) {
    struct stat st;
    if (regular && stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return filecheck::kNotRegular;
    if (access(path.c_str(), W_OK) == 0) return nullptr;
    if (errno != ENOENT) return strerror(errno);
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return access(folder.c_str(), W_OK | X_OK) == 0 ? nullptr : strerror(errno);
}

// writeToFile calls that cannot be served, whichever queue object is asked
// (a script may make a new one each time): each refusal and path is said,
// then counted.
LogLimit& writeRefusals() {
    static LogLimit refusals(LogLimit::kIntervalMs, LogLimit::kRefusalBurst);
    return refusals;
}

} // namespace

// ---------------------------------------------------------------------------

JSIQQueue::JSIQQueue(duk_context* ctx, JSTask* task) : ctx_(ctx), task_(task) {}

JSIQQueue::~JSIQQueue() {
    // Only a running worker is stopped: a dropped handle must not put an end
    // block into an idle queue that other tasks read.
    // Bounded as the task's ending bounds its waits: a writer caught in its
    // disk holds no task.
    ThreadStopScope stop(task_);
    if (queue_ && queue_->isStreaming()) queue_->stopStreaming();
    if (commands_)
        while (tune_request* r = commands_->tryPop()) free(r);
}

JSIQQueue* JSIQQueue::construct(duk_context* ctx, JSTask* task, bool from_native) {
    if (from_native) return new JSIQQueue(ctx, task);
    if (duk_get_top(ctx) < 1 || !duk_is_string(ctx, 0) || duk_is_symbol(ctx, 0)) return nullptr;
    JSIQQueue* obj = new JSIQQueue(ctx, task);
    return obj;  // bound to no queue
}

JSIQQueue* JSIQQueue::createonstack(duk_context* ctx, JSTask* task) {
    return QueueBinding::createonstack(ctx, new JSIQQueue(ctx, task));
}

std::string JSIQQueue::mapPath(const std::string& path) const {
    return mapScriptPath(task_ ? task_->getSourceLoader() : nullptr, path.c_str());
}

bool JSIQQueue::feedWithRx(std::shared_ptr<RadioDevice> radio, uint64_t center_hz, int64_t rate_hz,
                           bool all_channels) {
    if (!queue_ || !radio) return false;
    if (!commands_) commands_ = std::make_unique<StreamControlQueue>(kCommandRequests);
    // A request left from a refused start would come first: drop it.
    while (tune_request* old = commands_->tryPop()) free(old);
    tune_request* r = makeTuneRequest(TR_TYPE_START_RX);
    if (!r) return false;
    r->center_freq = center_hz;
    r->samplerate = rate_hz;
    r->all_channels = all_channels ? 1 : 0;
    r->samples = 0;
    r->timestamp = getTimeStamp();
    commands_->tryAdd(r);  // emptied above: there is room
    // The stream may run for others already: the start's centre retunes it,
    // its rate does not change a running stream.
    const StreamReader who = taskReader(task_, std::string());
    const SharedStream shared = sharedStream(who, radio);
    const bool retunes = startRetunes(*radio, shared, center_hz);
    const uint64_t rate_before = shared.readers > 0 ? radio->getRxSampleRate() : 0;
    const bool streaming = shared.readers > 0 && radio->getState() != DEVICE_IDLE;
    if (queue_->feedWithReceiver(radio, commands_.get(), task_ ? task_->getTID() : -1)) {
        if (retunes) tellSharedRetune(who, *radio, shared, int64_t(center_hz));
        if (shared.readers > 0 && rate_hz > 0 && uint64_t(rate_hz) != rate_before)
            tellSharedRate(who, *radio, shared, uint64_t(rate_hz), rate_before, !streaming);
        return true;
    }
    while (tune_request* left = commands_->tryPop()) free(left);
    return false;
}

bool JSIQQueue::feedWithIQFile(const std::string& path, const FeedFromFileOptions* options) {
    if (!queue_ || path.empty()) return false;
    if (queue_->isFedByReader()) {
        TAVEX_LOG_LIMITED(stderr, "%s Cannot start a new file read, already busy\n", kFeedFn);
        fflush(stderr);
        return false;
    }
    if (queue_->isFedByReceiver() || queue_->isSendingToWriter()) return false;
    const std::string file = mapPath(path);
    bool empty = false;
    const IQFileFormat format = iqFileFormat(path.c_str(), IQFileUse::QueueFeed);
    std::unique_ptr<IQReader> reader = makeIQFileReader(format, file.c_str(), &empty);
    if (!reader) return false;
    if (empty) {
        TAVEX_LOG_LIMITED_FOR(stderr, file, "%s file %s empty ?\n", kFeedFn, file.c_str());
        fflush(stderr);
        return false;
    }
    if (!queue_->feedWithIQReader(reader, options)) {
        TAVEX_LOG_LIMITED_FOR(stderr, file, "%s file %s cannot start thread ?\n", kFeedFn, file.c_str());
        fflush(stderr);
        return false;
    }
    return true;
}

bool JSIQQueue::writeToFile(const std::string& path, int channel) {
    if (!queue_ || path.empty()) return false;
    // One worker per queue: a queue a receiver feeds is recorded through a
    // Hub, whose output queue is then free for the writer.
    const char* busy = queue_->isFedByReceiver()
                           ? "is fed by a receiver (to record it, make the receiver a Hub's input and write one of "
                             "the Hub's output queues)"
                       : queue_->isFedByReader()     ? "is fed from a file"
                       : queue_->isSendingToWriter() ? "is already written to a file"
                                                     : nullptr;
    if (busy) {
        writeRefusals().printFor(stderr, std::string(busy) + " " + name_ + " " + path,
                                 "%s queue %s %s: %s not written\n", kWriteFn, name_.c_str(), busy, path.c_str());
        return false;
    }
    const std::string file = mapPath(path);
    const IQFileFormat format = iqFileFormat(path.c_str(), IQFileUse::QueueWrite);
    std::unique_ptr<IQWriter> writer = makeIQFileWriter(format, file.c_str(), true);
    if (!writer) {
        writeRefusals().printFor(stderr, "type " + path,
                                 "%s %s names no file type (.wav, .cs16, .cf32, .fc32, .cs8 or .sdr): not written\n",
                                 kWriteFn, path.c_str());
        return false;
    }
    if (const char* why = unwritable(file, format == IQFileFormat::Wav)) {
        writeRefusals().printFor(stderr, "unwritable " + path, "%s %s cannot be written (%s): not written\n", kWriteFn,
                                 path.c_str(), why);
        return false;
    }
    // One writer a file, from now on: the writer opens it at its first block.
    const char* held = "";
    if (!writer->reserve(&held)) {
        writeRefusals().printFor(stderr, "held " + path, "%s %s cannot be written (%s): not written\n", kWriteFn,
                                 path.c_str(), held);
        return false;
    }
    if (queue_->sendToIQWriter(writer, channel)) return true;
    writeRefusals().printFor(stderr, "writer " + name_ + path, "%s queue %s cannot start its writer: %s not written\n",
                             kWriteFn, name_.c_str(), path.c_str());
    writer->doClose();
    return false;
}

// ---------------------------------------------------------------------------
// Script glue. Arguments are read before any C++ object with a destructor
// lives: a valueOf may throw, and the engine's long jump skips destructors.

namespace {

// F over the object's queue; an object without one answers as U says.
template <duk_ret_t (*F)(duk_context*, JSIQQueue&, IQQueue&), jsbind::Unbound U>
duk_ret_t onQueue(duk_context* ctx, JSIQQueue* self) {
    // A local reference: a valueOf that deletes the name cannot free it.
    std::shared_ptr<IQQueue> q = self ? self->getIQQueue() : nullptr;
    if (q) return F(ctx, *self, *q);
    return jsbind::answerUnbound(ctx, U);
}

bool isText(duk_context* ctx, duk_idx_t idx) { return scriptText(ctx, idx); }

std::string textAt(duk_context* ctx, duk_idx_t idx) {
    std::string t;
    scriptText(ctx, idx, &t);
    // A C path ends at its first zero byte.
    return t.substr(0, t.find('\0'));
}

// Property `key` of the options object at idx as a number (ToNumber; NaN 0);
// `fallback` when absent.
double optNumber(duk_context* ctx, duk_idx_t idx, const char* key, double fallback) {
    duk_get_prop_string(ctx, idx, key);
    double v = fallback;
    if (!duk_is_undefined(ctx, -1)) {
        v = duk_to_number(ctx, -1);
        if (std::isnan(v)) v = 0;
    }
    duk_pop(ctx);
    return v;
}

bool isOptions(duk_context* ctx, duk_idx_t idx) { return duk_is_object(ctx, idx) && !duk_is_function(ctx, idx); }

duk_ret_t readFromRx(duk_context* ctx, JSIQQueue& self, IQQueue&) {
    const duk_idx_t n = duk_get_top(ctx);
    JSRadio* radio = n >= 1 ? JSRadio::popfromstack(ctx, 0) : nullptr;  // pinned for the call
    if (!radio || (n >= 2 && !isOptions(ctx, 1))) {
        duk_push_false(ctx);
        return 1;
    }
    double mhz = 0, rate = 0;
    bool all = false;
    if (n >= 2) {
        mhz = optNumber(ctx, 1, "frequency", 0);
        rate = optNumber(ctx, 1, "sample_rate", 0);
        duk_get_prop_string(ctx, 1, "all_channels");
        all = duk_to_boolean(ctx, -1);
        duk_pop(ctx);
    }
    const double hz = mhz * 1e6;
    const uint64_t center = hz <= 0 ? 0 : hz >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(hz);
    const int64_t r = std::max<int64_t>(0, jsbind::toInt64(rate));
    duk_push_boolean(ctx, self.feedWithRx(radio->getRadioDevice(), center, r, all));
    return 1;
}

duk_ret_t isFromRx(duk_context* ctx, JSIQQueue& self, IQQueue& q) {
    if (JSTask* t = self.getTask()) t->markState(DukThread::tsRunning);
    duk_push_boolean(ctx, q.isFedByReceiver());
    return 1;
}

duk_ret_t readFromFile(duk_context* ctx, JSIQQueue& self, IQQueue&) {
    const duk_idx_t n = duk_get_top(ctx);
    if (n < 1 || !isText(ctx, 0)) {
        duk_push_false(ctx);
        return 1;
    }
    FeedFromFileOptions o;
    if (n >= 2 && isOptions(ctx, 1)) {
        const int64_t bs = jsbind::toInt64(optNumber(ctx, 1, "block_size", double(o.block_size)));
        o.block_size = uint32_t(bs < 1 ? IQQueue::kDefaultBlockSize : std::min(bs, maxBlockSize()));
        const double rate = optNumber(ctx, 1, "sample_rate", o.sample_rate);
        o.sample_rate = float(std::min(std::max(rate, -3.0e38), 3.0e38));
        o.center_freq = jsbind::toInt64(optNumber(ctx, 1, "center_freq", 0));
    }
    const std::string path = textAt(ctx, 0);
    duk_push_boolean(ctx, self.feedWithIQFile(path, n >= 2 ? &o : nullptr));
    return 1;
}

duk_ret_t isFromFile(duk_context* ctx, JSIQQueue&, IQQueue& q) {
    duk_push_boolean(ctx, q.isFedByReader());
    return 1;
}

duk_ret_t stop(duk_context* ctx, JSIQQueue& self, IQQueue& q) {
    // A writer caught in its disk is waited for only until the task's kill.
    ThreadStopScope scope(self.getTask());
    duk_push_boolean(ctx, q.stopStreaming());
    return 1;
}

duk_ret_t dequeue(duk_context* ctx, JSIQQueue& self, IQQueue& q) {
    const bool wait = duk_get_top(ctx) >= 1 && duk_to_boolean(ctx, 0);
    JSTask* task = self.getTask();
    CpxBlock* b = q.getQueue()->tryPop();
    if (!b && wait && task) {
        if (task) task->markState(DukThread::tsWaiting);
        b = popOrStop(q.getQueue(), task);
    }
    if (task && (wait || b)) {
        try {
            task->markState(DukThread::tsRunning);
        } catch (...) {
            if (b && !q.getQueue()->tryAdd(b)) CpxBlockFree(b);  // nobody got it
            throw;
        }
    }
    IQData* iq = IQData::createonstack(ctx, task);
    if (!iq) {
        if (b) CpxBlockFree(b);
        return 0;
    }
    iq->setIQData(b);
    return 1;
}

duk_ret_t enqueue(duk_context* ctx, JSIQQueue&, IQQueue& q) {
    IQData* iq = duk_get_top(ctx) >= 1 ? IQData::popfromstack(ctx, 0) : nullptr;
    if (!iq || iq->getLength() == 0) {
        duk_push_false(ctx);
        return 1;
    }
    // False when the queue was deleted meanwhile: nobody could read the block.
    duk_push_boolean(ctx, iq->transferToQueue(q.getQueue()));
    return 1;
}

duk_ret_t getSize(duk_context* ctx, JSIQQueue&, IQQueue& q) {
    duk_push_int(ctx, int(q.getQueue()->size()));
    return 1;
}

duk_ret_t isFull(duk_context* ctx, JSIQQueue&, IQQueue& q) {
    duk_push_boolean(ctx, q.getQueue()->isFull());
    return 1;
}

duk_ret_t flush(duk_context* ctx, JSIQQueue&, IQQueue& q) {
    while (CpxBlock* b = q.getQueue()->tryPop()) CpxBlockFree(b);
    duk_push_true(ctx);
    return 1;
}

duk_ret_t writeToFile(duk_context* ctx, JSIQQueue& self, IQQueue&) {
    const duk_idx_t n = duk_get_top(ctx);
    if (n < 1 || !isText(ctx, 0)) {
        duk_push_false(ctx);
        return 1;
    }
    const int channel = n >= 2 ? std::max(0, jsbind::argInt(ctx, 1)) : 0;
    const std::string path = textAt(ctx, 0);
    duk_push_boolean(ctx, self.writeToFile(path, channel));
    return 1;
}

duk_ret_t isSendingToFile(duk_context* ctx, JSIQQueue&, IQQueue& q) {
    duk_push_boolean(ctx, q.isSendingToWriter());
    return 1;
}

using jsbind::Unbound;

const jsbind::Method kQueueMethods[] = {
    JSIQQueue::method<onQueue<readFromRx, Unbound::False>>("ReadFromRx"),
    JSIQQueue::method<onQueue<readFromRx, Unbound::False>>("readFromRx"),
    JSIQQueue::method<onQueue<isFromRx, Unbound::False>>("isFromRx"),
    JSIQQueue::method<onQueue<readFromFile, Unbound::False>>("ReadFromFile"),
    JSIQQueue::method<onQueue<readFromFile, Unbound::False>>("readFromFile"),
    JSIQQueue::method<onQueue<isFromFile, Unbound::False>>("isFromFile"),
    JSIQQueue::method<onQueue<stop, Unbound::False>>("stop"),
    JSIQQueue::method<onQueue<dequeue, Unbound::Undefined>>("dequeue"),
    JSIQQueue::method<onQueue<enqueue, Unbound::False>>("enqueue"),
    JSIQQueue::method<onQueue<getSize, Unbound::MinusOne>>("getSize"),
    JSIQQueue::method<onQueue<isFull, Unbound::False>>("isFull"),
    JSIQQueue::method<onQueue<flush, Unbound::False>>("flush"),
    JSIQQueue::method<onQueue<writeToFile, Unbound::False>>("writeToFile"),
    JSIQQueue::method<onQueue<isSendingToFile, Unbound::False>>("isSendingToFile"),
    {nullptr, nullptr, 0},
};

// ---------------------------------------------------------------------------
// Module "Queues"

duk_ret_t queuesCreate(duk_context* ctx) {
    JSTask* task = jsbind::taskOf(ctx);
    const duk_idx_t n = duk_get_top(ctx);
    if (!task || n < 1 || !isText(ctx, 0)) return 0;
    const bool create = n < 2 || (duk_is_boolean(ctx, 1) && duk_get_boolean(ctx, 1));
    duk_size_t len = 0;
    const char* s = duk_get_lstring(ctx, 0, &len);
    JSIQQueue* obj = JSIQQueue::createonstack(ctx, task);
    if (!obj) return 0;
    const std::string name(s, len);
    obj->setName(name);
    obj->setIQQueue(IQQueues::getInstance()->getQueue(name, create));
    return 1;
}

// The one name argument of delete and exists; false without a task.
bool nameArgument(duk_context* ctx, const char* fn, std::string* name) {
    if (duk_get_top(ctx) != 1) throwScriptError("Queues.%s( name ? ) name argument missing", fn);
    if (!isText(ctx, 0)) throwScriptError("Queues.%s( name ? ) name argument not valid", fn);
    if (!jsbind::taskOf(ctx)) return false;
    duk_size_t len = 0;
    const char* s = duk_get_lstring(ctx, 0, &len);
    name->assign(s, len);
    return true;
}

duk_ret_t queuesDelete(duk_context* ctx) {
    std::string name;
    if (!nameArgument(ctx, "delete", &name)) return 0;
    duk_push_boolean(ctx, IQQueues::getInstance()->delQueue(name));
    return 1;
}

duk_ret_t queuesExists(duk_context* ctx) {
    std::string name;
    if (!nameArgument(ctx, "exists", &name)) return 0;
    duk_push_boolean(ctx, IQQueues::getInstance()->getQueue(name, false) != nullptr);
    return 1;
}

const jsbind::Method kModuleMethods[] = {
    {"create", &jsbind::guard<queuesCreate>, DUK_VARARGS},
    {"delete", &jsbind::guard<queuesDelete>, DUK_VARARGS},
    {"exists", &jsbind::guard<queuesExists>, DUK_VARARGS},
    {nullptr, nullptr, 0},
};

} // namespace

const jsbind::Method* JSIQQueue::methods() { return kQueueMethods; }
const jsbind::Method* QueuesModule::methods() { return kModuleMethods; }

TAVEX_BINDING(Queues, makeModuleBinding<QueuesModule>);
