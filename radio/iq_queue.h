// Named, bounded queues of sample blocks that tasks, the web side and
// plug-ins share by name. At most one worker thread serves a queue at a
// time: it feeds the queue from a receiver (through a hub port) or from a
// recording, or drains it into a recording.
//
// Queues are shared: the registry and every holder keep a shared_ptr, so a
// queue removed from the registry lives on until its last holder lets go.
// Every wait of a worker blocks on the worker's own stop signal, so
// stopStreaming (and with it delete and destruction) returns promptly even
// when nobody reads the queue: the worker then drops the block it holds. A
// writer caught in a disk that does not answer is waited for only while the
// caller's task is not killed (see stopStreaming): it shares the blocks and
// its state with the queue, and ends by itself when its disk answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kill_signal.h"
#include "base/sample_queue.h"
#include "base/stop_query.h"
#include "radio/iq_file_readers.h"
#include "radio/iq_file_writers.h"
#include "radio/radiodevice.h"

class StreamHub;
class StreamHubPort;

struct FeedFromFileOptions {
    uint32_t block_size = 65536;  // samples per block
    float sample_rate = 1000000;  // Hz
    int64_t center_freq = 0;      // Hz
};

// The oldest item of q, waiting while it is empty; null when `stop` asks to
// give up first (at once when it has a signal, else within 100 ms), and for
// an empty closed queue, which nothing fills any more.
template <typename T>
T popOrStop(ConsumerProducerQueue<T>* q, StopQuery* stop) {
    if (T item = q->tryPop()) return item;
    if (KillSignal* signal = stop ? stop->stopSignal() : nullptr) {
        T item{};
        SignalList::Entry entry(q->itemWaiters(), signal);
        signal->waitFor(KillSignal::kForeverMs, [&] { return (item = q->tryPop()) != T{} || q->isClosed(); });
        return item;
    }
    for (;;) {
        if (T item = q->popTimed(100)) return item;
        if (stop && stop->shouldStop()) return T{};
        if (q->isClosed()) return q->tryPop();
    }
}

class IQQueue {
public:
    static constexpr int kDefaultBlocks = 25;
    // Blocks a queue made by name holds: setting "queues/max_blocks",
    // kDefaultBlocks when unset (read once).
    static int defaultBlocks();
    static constexpr int kDefaultBlockSize = 65536;

    IQQueue(const std::string& name, int maximum);
    // Stops the worker, then frees every block left.
    ~IQQueue();
    IQQueue(const IQQueue&) = delete;
    IQQueue& operator=(const IQQueue&) = delete;

    std::string getName() const { return name_; }
    CpxSampleQueue* getQueue() { return queue_.get(); }

    bool isFedByReceiver();
    // True while a reader feeds the queue, and after its end of file until the
    // consumer has taken the last block.
    bool isFedByReader();
    bool isSendingToWriter();
    // A worker thread exists (started and not yet joined).
    bool isStreaming();

    // Feeds the queue from the receiver's hub through a new port owned by
    // owner_tid (-1: none). The worker takes the first request from
    // `commands`, which the caller keeps alive until the feed ends (a stop
    // ends it). False when busy, or without commands, hub or port.
    bool feedWithReceiver(std::shared_ptr<RadioDevice> receiver, StreamControlQueue* commands, int64_t owner_tid);
    // Feeds the queue from the reader. On true the reader is the worker's;
    // on false (busy, reader cannot rewind) it stays with the caller.
    // options: null keeps the reader's rate and centre, 65536-sample blocks.
    bool feedWithIQReader(std::unique_ptr<IQReader>& reader, const FeedFromFileOptions* options);
    // Drains the queue into the writer until an end marker; on true the
    // writer is the worker's, on false (busy) the caller's.
    bool sendToIQWriter(std::unique_ptr<IQWriter>& writer, int channel);
    // Ends the worker (its held block dropped when there is no room) and
    // joins it, then adds an end marker when there is room, so that a
    // consumer waiting on the queue wakes. False when a writer of the queue
    // failed to write (a full disk) since the last call: samples were lost.
    // A writer still writing what was queued before the stop is waited for
    // as long as the calling thread's stop query (threadStopQuery) lets it,
    // then kStopGraceMs at most (kNoTaskStopMs without a stop query): one
    // caught in its disk is then left to end when the disk answers (the
    // queue counts as busy until then).
    bool stopStreaming();
    static constexpr int64_t kStopGraceMs = 500;
    static constexpr int64_t kNoTaskStopMs = 2000;
    // For a queue taken out of the registry: stops the worker, wakes the
    // consumers, then refuses every later block and feed, and wakes the
    // producers that wait for room (they get false). What is queued can
    // still be taken or drained into a file.
    void close();

private:
    enum class Role { None, Receiver, Reader, Writer };
    // What a worker shares with the queue: it may outlive both the stop
    // and the queue (a writer whose disk does not answer).
    struct Worker {
        KillSignal stop;                     // kill() stops it
        std::atomic<bool> running{true};     // it has not returned yet
        SignalList enders;                   // the waits for its end
        std::shared_ptr<std::atomic<bool>> failed;  // the queue's writer_failed_
        void ended();
    };
    // Joins a finished worker; false when one still runs (busy).
    bool reclaimLocked();
    bool runningLocked() const { return worker_ && worker_->running.load(); }
    // stopStreaming's wait for the worker's end; whether it ended.
    static bool waitEnded(Worker& w);
    static void receiverThread(std::shared_ptr<CpxSampleQueue> q, std::shared_ptr<Worker> w,
                               StreamControlQueue* commands, StreamHub* hub, StreamHubPort* port);
    static void readerThread(std::shared_ptr<CpxSampleQueue> q, std::shared_ptr<Worker> w, IQReader* reader,
                             FeedFromFileOptions opts, bool has_opts);
    static void writerThread(std::shared_ptr<CpxSampleQueue> q, std::shared_ptr<Worker> w, IQWriter* writer,
                             int channel);

    std::mutex mutex_;  // start, stop, role, thread
    const std::string name_;
    std::shared_ptr<CpxSampleQueue> queue_;
    Role role_ = Role::None;
    // A writer lost samples; told by stopStreaming.
    std::shared_ptr<std::atomic<bool>> writer_failed_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Worker> worker_;  // the current worker's
    std::thread thread_;
};

class IQQueues {
public:
    static IQQueues* getInstance();

    // The queue of that name; with create a missing one is made (of
    // IQQueue::defaultBlocks()) and registered. Null otherwise.
    std::shared_ptr<IQQueue> getQueue(const std::string& name, bool create);
    // Removes the name and closes the queue (see IQQueue::close); the queue
    // itself goes with its last holder. False for an empty or unknown name.
    bool delQueue(const std::string& name);
    std::vector<std::string> getKeys();

private:
    IQQueues() = default;
    ~IQQueues() = default;  // lives until the process ends

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<IQQueue>> queues_;
};
