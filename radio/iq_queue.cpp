#include "radio/iq_queue.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/clock.h"
#include "base/config_file.h"
#include "base/iq_block_ops.h"
#include "radio/streamhub.h"
#include "radio/streamhubs.h"

namespace {

// Adds b, waiting for room until stopped; a block that finds no room before
// the stop is dropped (nobody reads the queue). False when stopped.
bool addOrDrop(CpxSampleQueue* q, CpxBlock* b, SignalStop* stop) {
    if (iqblock::enqueue(b, q, stop)) return true;
    CpxBlockFree(b);
    return false;
}

// Waits until every block was taken; false when stopped first.
bool waitDrained(CpxSampleQueue* q, KillSignal* signal) {
    SignalList::Entry entry(q->roomWaiters(), signal);
    return signal->waitFor(KillSignal::kForeverMs, [q] { return q->isEmpty(); }) == KillSignal::Wake::Ready;
}

} // namespace

int IQQueue::defaultBlocks() {
    static const int n = int(settings().getInt("queues", "max_blocks", kDefaultBlocks, 1, 100000, "blocks"));
    return n;
}

IQQueue::IQQueue(const std::string& name, int maximum)
    : name_(name), queue_(std::make_shared<CpxSampleQueue>(maximum > 0 ? maximum : 1, name)) {}

void IQQueue::Worker::ended() {
    running.store(false, std::memory_order_release);
    enders.notifyAll();
}

IQQueue::~IQQueue() {
    stopStreaming();
    while (CpxBlock* b = queue_->tryPop()) CpxBlockFree(b);
}

bool IQQueue::isFedByReceiver() {
    std::lock_guard<std::mutex> lock(mutex_);
    return role_ == Role::Receiver && runningLocked();
}

bool IQQueue::isFedByReader() {
    std::lock_guard<std::mutex> lock(mutex_);
    return role_ == Role::Reader && runningLocked();
}

bool IQQueue::isSendingToWriter() {
    std::lock_guard<std::mutex> lock(mutex_);
    return role_ == Role::Writer && runningLocked();
}

bool IQQueue::isStreaming() {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_.joinable();
}

bool IQQueue::reclaimLocked() {
    // A writer left to its disk by a stop is still busy with its file.
    if (runningLocked()) return false;
    if (thread_.joinable()) thread_.join();
    role_ = Role::None;
    return true;
}

bool IQQueue::feedWithReceiver(std::shared_ptr<RadioDevice> receiver, StreamControlQueue* commands,
                               int64_t owner_tid) {
    if (!commands || !receiver || queue_->isClosed()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reclaimLocked()) return false;
    StreamHub* hub = StreamHubs::getInstance()->getDeviceFor(receiver);
    if (!hub) return false;
    StreamHubPort* port = hub->addPort(owner_tid);
    if (!port) return false;
    worker_ = std::make_shared<Worker>();
    worker_->failed = writer_failed_;
    role_ = Role::Receiver;
    try {
        thread_ = std::thread(&IQQueue::receiverThread, queue_, worker_, commands, hub, port);
    } catch (...) {
        worker_->running = false;
        role_ = Role::None;
        hub->unplug(port->getUUID());
        delete port;
        return false;
    }
    return true;
}

void IQQueue::receiverThread(std::shared_ptr<CpxSampleQueue> queue, std::shared_ptr<Worker> w,
                             StreamControlQueue* commands, StreamHub* hub, StreamHubPort* port) {
    SignalStop stop(&w->stop);
    CpxSampleQueue* q = queue.get();
    tune_request* first = popOrStop(commands, &stop);
    bool ended_by_stream = false;
    if (first && isStopRequest(first)) {
        free(first);
        first = nullptr;
    } else if (first) {
        port->sendCommand(first);
        for (;;) {
            CpxBlock* b = popOrStop(port->getOutput(), &stop);
            if (!b) break;
            if (b->length == 0) {
                CpxBlockFree(b);
                ended_by_stream = true;
                break;
            }
            if (!addOrDrop(q, b, &stop)) break;
        }
        // The hub stops the receiver when its last port asks.
        if (!ended_by_stream) port->sendStopCommand();
    }
    const bool fed = first != nullptr;
    hub->unplug(port->getUUID());
    delete port;
    if (fed) {
        CpxBlock* marker = CpxBlockAlloc(0, 1, CF32);
        if (marker) {
            if (ended_by_stream) addOrDrop(q, marker, &stop);
            else if (!q->tryAdd(marker)) CpxBlockFree(marker);
        }
    }
    w->ended();
}

bool IQQueue::feedWithIQReader(std::unique_ptr<IQReader>& reader, const FeedFromFileOptions* options) {
    if (!reader || queue_->isClosed()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reclaimLocked()) return false;
    // Rewound here so that a reader that cannot seek stays with its caller.
    if (!reader->reset()) return false;
    FeedFromFileOptions opts;
    if (options) opts = *options;
    worker_ = std::make_shared<Worker>();
    worker_->failed = writer_failed_;
    role_ = Role::Reader;
    IQReader* r = reader.get();
    try {
        thread_ = std::thread(&IQQueue::readerThread, queue_, worker_, r, opts, options != nullptr);
    } catch (...) {
        worker_->running = false;
        role_ = Role::None;
        return false;
    }
    reader.release();
    return true;
}

void IQQueue::readerThread(std::shared_ptr<CpxSampleQueue> queue, std::shared_ptr<Worker> w, IQReader* reader,
                           FeedFromFileOptions opts, bool has_opts) {
    KillSignal* signal = &w->stop;
    SignalStop stop(signal);
    CpxSampleQueue* q = queue.get();
    int block_size = kDefaultBlockSize;
    if (has_opts && opts.block_size > 0) block_size = int(std::min<uint32_t>(opts.block_size, 1u << 30));
    int64_t rate = 0;
    if (has_opts && std::isfinite(opts.sample_rate) && opts.sample_rate > 0 && opts.sample_rate < 9.2e18f)
        rate = int64_t(opts.sample_rate);
    bool completed = false;
    for (int32_t count = 0; !signal->killed();) {
        CpxBlock* b = reader->nextBlock(block_size);
        if (!b) {
            b = CpxBlockAlloc(0, 1, CF32);
            if (b) b->id = count;
            completed = !b || addOrDrop(q, b, &stop);
            break;
        }
        if (b->length == 0) {
            completed = addOrDrop(q, b, &stop);
            break;
        }
        if (has_opts) {
            b->samplerate = rate;
            b->center_freq = opts.center_freq;
        }
        b->id = count++;
        if (!addOrDrop(q, b, &stop)) break;
    }
    // The feed lasts until the consumer has taken the last block.
    if (completed) waitDrained(q, signal);
    delete reader;
    w->ended();
}

bool IQQueue::sendToIQWriter(std::unique_ptr<IQWriter>& writer, int channel) {
    if (!writer) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reclaimLocked()) return false;
    worker_ = std::make_shared<Worker>();
    worker_->failed = writer_failed_;
    role_ = Role::Writer;
    try {
        thread_ = std::thread(&IQQueue::writerThread, queue_, worker_, writer.get(), channel);
    } catch (...) {
        worker_->running = false;
        role_ = Role::None;
        return false;
    }
    writer.release();
    return true;
}

void IQQueue::writerThread(std::shared_ptr<CpxSampleQueue> queue, std::shared_ptr<Worker> w, IQWriter* writer,
                           int channel) {
    KillSignal* signal = &w->stop;
    SignalStop stop(signal);
    writer->setStopQuery(&stop);  // a pipe without reader never holds a stop
    ThreadStopScope scope(&stop);  // nor does another save of the file
    CpxSampleQueue* q = queue.get();
    // What the writer was given, for a forced end's count of what it did
    // not write: the blocks taken, counted in the same step as their pop,
    // and those still queued (the queue outlives this thread).
    struct Taken {
        std::mutex mutex;
        IQWriter::Given given;
    };
    auto taken = std::make_shared<Taken>();
    writer->setQueued([queue, taken] {
        std::lock_guard<std::mutex> lock(taken->mutex);
        IQWriter::Given g = taken->given;
        queue->forEach([&g](CpxBlock* b) {
            if (b && b->length > 0) {
                g.frames += b->length;
                g.blocks++;
            }
        });
        return g;
    });
    auto take = [q, &taken]() -> CpxBlock* {
        std::lock_guard<std::mutex> lock(taken->mutex);
        CpxBlock* b = q->tryPop();
        if (b && b->length > 0) {
            taken->given.frames += b->length;
            taken->given.blocks++;
        }
        return b;
    };
    auto next = [&]() -> CpxBlock* {
        CpxBlock* b = take();
        if (b || signal->killed()) return b;
        SignalList::Entry entry(q->itemWaiters(), signal);
        signal->waitFor(KillSignal::kForeverMs, [&] { return (b = take()) != nullptr || q->isClosed(); });
        return b;
    };
    // A stop ends the waiting, not the recording: what was queued before it
    // still goes into the file (a program's orderly end waits for it).
    std::unique_ptr<exithold::Draining> draining;
    bool ended = false;
    while (CpxBlock* b = next()) {
        if (!draining && signal->killed()) draining = std::make_unique<exithold::Draining>();
        ended = b->capacity == 0;
        writer->append(b, channel);  // takes the block
        if (ended) break;
    }
    while (!ended) {
        CpxBlock* b = take();
        if (!b) break;
        ended = b->capacity == 0;
        writer->append(b, channel);
    }
    writer->doClose();
    if (writer->hasFailed()) *w->failed = true;
    delete writer;
    draining.reset();
    w->ended();
}

bool IQQueue::waitEnded(Worker& w) {
    auto ended = [&w] { return !w.running.load(std::memory_order_acquire); };
    const int64_t start = steadyMs();
    const StopQuery* stop = threadStopQuery();
    if (stop && !stop->shouldStop()) {
        if (KillSignal* signal = const_cast<StopQuery*>(stop)->stopSignal()) {
            SignalList::Entry entry(w.enders, signal);
            signal->waitFor(KillSignal::kForeverMs, ended);
        } else {
            KillSignal own;
            SignalList::Entry entry(w.enders, &own);
            while (!ended() && !stop->shouldStop()) own.waitFor(20, ended);
        }
    }
    if (ended()) return true;
    // Killed, or nobody to ask: a writer's slice on a healthy disk is a
    // matter of milliseconds.
    KillSignal own;
    SignalList::Entry entry(w.enders, &own);
    own.waitFor(std::max<int64_t>(0, start + (stop ? kStopGraceMs : kNoTaskStopMs) - steadyMs()), ended);
    return ended();
}

bool IQQueue::stopStreaming() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) {
        worker_->stop.kill();
        if (waitEnded(*worker_)) thread_.join();
        else thread_.detach();  // its disk has not answered: it ends by itself
    }
    if (!runningLocked()) role_ = Role::None;
    const bool written = !writer_failed_->exchange(false);
    // Wakes a consumer waiting on the queue.
    if (!queue_->isFull()) {
        CpxBlock* marker = CpxBlockAlloc(0, 1, CS16T);
        if (marker && !queue_->tryAdd(marker)) CpxBlockFree(marker);
    }
    return written;
}

void IQQueue::close() {
    stopStreaming();
    queue_->close();
}

// ---------------------------------------------------------------------------

IQQueues* IQQueues::getInstance() {
    static IQQueues* instance = new IQQueues();
    return instance;
}

std::shared_ptr<IQQueue> IQQueues::getQueue(const std::string& name, bool create) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queues_.find(name);
    if (it != queues_.end()) return it->second;
    if (!create) return nullptr;
    auto q = std::make_shared<IQQueue>(name, IQQueue::defaultBlocks());
    queues_.emplace(name, q);
    return q;
}

bool IQQueues::delQueue(const std::string& name) {
    if (name.empty()) return false;
    std::shared_ptr<IQQueue> q;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = queues_.find(name);
        if (it == queues_.end()) return false;
        q = std::move(it->second);
        queues_.erase(it);
    }
    // Outside the registry lock: other names stay usable meanwhile. Holders
    // of the old queue find it closed: nobody could read what they add.
    q->close();
    return true;
}

std::vector<std::string> IQQueues::getKeys() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> keys;
    for (auto& kv : queues_) keys.push_back(kv.first);
    return keys;
}
