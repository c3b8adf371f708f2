#include "radio/iq_queue.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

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
    : name_(name), queue_(std::make_unique<CpxSampleQueue>(maximum > 0 ? maximum : 1, name)) {}

IQQueue::~IQQueue() {
    stopStreaming();
    while (CpxBlock* b = queue_->tryPop()) CpxBlockFree(b);
}

bool IQQueue::isFedByReceiver() {
    std::lock_guard<std::mutex> lock(mutex_);
    return role_ == Role::Receiver && running_.load();
}

bool IQQueue::isFedByReader() {
    std::lock_guard<std::mutex> lock(mutex_);
    return role_ == Role::Reader && running_.load();
}

bool IQQueue::isSendingToWriter() {
    std::lock_guard<std::mutex> lock(mutex_);
    return role_ == Role::Writer && running_.load();
}

bool IQQueue::isStreaming() {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_.joinable();
}

bool IQQueue::reclaimLocked() {
    if (running_.load() && !(stop_ && stop_->killed())) return false;
    // Finished, or stopped: every wait of the worker ends on its signal.
    if (thread_.joinable()) thread_.join();
    running_ = false;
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
    stop_ = std::make_unique<KillSignal>();
    role_ = Role::Receiver;
    running_ = true;
    KillSignal* stop = stop_.get();
    try {
        thread_ = std::thread(&IQQueue::receiverThread, this, commands, hub, port, stop);
    } catch (...) {
        running_ = false;
        role_ = Role::None;
        hub->unplug(port->getUUID());
        delete port;
        return false;
    }
    return true;
}

void IQQueue::receiverThread(StreamControlQueue* commands, StreamHub* hub, StreamHubPort* port, KillSignal* signal) {
    SignalStop stop(signal);
    CpxSampleQueue* q = queue_.get();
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
    running_ = false;
}

bool IQQueue::feedWithIQReader(std::unique_ptr<IQReader>& reader, const FeedFromFileOptions* options) {
    if (!reader || queue_->isClosed()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reclaimLocked()) return false;
    // Rewound here so that a reader that cannot seek stays with its caller.
    if (!reader->reset()) return false;
    FeedFromFileOptions opts;
    if (options) opts = *options;
    stop_ = std::make_unique<KillSignal>();
    role_ = Role::Reader;
    running_ = true;
    IQReader* r = reader.get();
    try {
        thread_ = std::thread(&IQQueue::readerThread, this, r, opts, options != nullptr, stop_.get());
    } catch (...) {
        running_ = false;
        role_ = Role::None;
        return false;
    }
    reader.release();
    return true;
}

void IQQueue::readerThread(IQReader* reader, FeedFromFileOptions opts, bool has_opts, KillSignal* signal) {
    SignalStop stop(signal);
    CpxSampleQueue* q = queue_.get();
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
    running_ = false;
}

bool IQQueue::sendToIQWriter(std::unique_ptr<IQWriter>& writer, int channel) {
    if (!writer) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reclaimLocked()) return false;
    stop_ = std::make_unique<KillSignal>();
    role_ = Role::Writer;
    running_ = true;
    try {
        thread_ = std::thread(&IQQueue::writerThread, this, writer.get(), channel, stop_.get());
    } catch (...) {
        running_ = false;
        role_ = Role::None;
        return false;
    }
    writer.release();
    return true;
}

void IQQueue::writerThread(IQWriter* writer, int channel, KillSignal* signal) {
    SignalStop stop(signal);
    writer->setStopQuery(&stop);  // a pipe without reader never holds a stop
    ThreadStopScope scope(&stop);  // nor does another save of the file
    CpxSampleQueue* q = queue_.get();
    // What a forced end leaves unwritten: the queue outlives this thread.
    writer->setBacklog([q] { return q->total([](CpxBlock* b) { return b ? uint64_t(b->length) : 0; }); });
    bool ended = false;
    while (CpxBlock* b = popOrStop(q, &stop)) {
        ended = b->capacity == 0;
        writer->append(b, channel);  // takes the block
        if (ended) break;
    }
    // A stop ends the waiting, not the recording: what was queued before it
    // still goes into the file.
    while (!ended) {
        CpxBlock* b = q->tryPop();
        if (!b) break;
        ended = b->capacity == 0;
        writer->append(b, channel);
    }
    writer->doClose();
    if (writer->hasFailed()) writer_failed_ = true;
    delete writer;
    running_ = false;
}

bool IQQueue::stopStreaming() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) {
        stop_->kill();
        thread_.join();
    }
    running_ = false;
    role_ = Role::None;
    const bool written = !writer_failed_.exchange(false);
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
