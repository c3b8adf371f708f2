// One receiver stream shared among many consumers. Each consumer holds a
// StreamHubPort (its own output queue and a small request queue); the hub's
// threads fan every block out to the ports and merge the ports' start, stop
// and setting requests into the receiver's one command queue, so the receiver
// starts with the first consumer that wants data and stops with the last.
//
// Lock order: hub mutex, then a port mutex, then a queue's mutex. No thread
// holds a port mutex while it waits for room in a queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log_limit.h"
#include "base/semaphore.h"
#include "radio/radiodevice.h"
#include "base/sample_queue.h"

class StreamHub;
class StreamHubPort;

// State shared by a hub and its threads.
struct StreamHubParams {
    std::atomic<bool> stop{false};            // ends the threads
    std::atomic<bool> receive_started{false};
    std::atomic<bool> dispatch_started{false};
    std::atomic<bool> command_started{false};
    std::shared_ptr<RadioDevice> receiver;    // empty for a hub over a queue
    CpxSampleQueue* input = nullptr;
    StreamControlQueue* commands = nullptr;   // the receiver command queue
    std::vector<StreamHubPort*> ports;        // in order of addition; the first gets blocks uncopied
    std::mutex* hub_mutex = nullptr;
    MSemaphore* semaphore = nullptr;          // one unit per port request and per port removed
    float conversion_scale = 1.0f;            // the receiver's full scale, for consumers
    // Hub internals.
    std::atomic<bool> receive_ended{false};   // the dispatch thread drains until then
    bool owns_commands = false;
    int orphan_stops = 0;                     // stops of ports unplugged before they were read (hub mutex)
    std::vector<CpxSampleQueue*> delivered;   // the queues a block reached (dispatch thread)

    // The receiver's streams: one per streamTo call, numbered from 0. The
    // dispatch thread numbers blocks by the end markers before them; a port
    // takes blocks from the stream its start request reached on. Guarded by
    // stream_mutex, held while a request is added to the receiver command
    // queue, so that the queue's order and these fields agree:
    uint64_t stream = 0;   // calls that have returned: the number of the current one
    bool started = false;  // a start request reaches the current call
    bool ending = false;   // a stop request follows it: the current call ends
    std::mutex stream_mutex;
};

class StreamHubPort {
public:
    // Made by the hub only. output may be null: the port then makes its own
    // queue of kPortQueueBlocks.
    StreamHubPort(MSemaphore* semaphore, StreamHub* hub, float conversion_scale, CpxSampleQueue* output);
    // Frees what is left in the queues the port made; a given queue stays its
    // owner's. A port still plugged into its hub is unplugged first.
    virtual ~StreamHubPort();
    virtual bool acceptsData();
    virtual void setAcceptsData(bool on);

    StreamHubPort(const StreamHubPort&) = delete;
    StreamHubPort& operator=(const StreamHubPort&) = delete;

    static constexpr int kPortQueueBlocks = 20;
    static constexpr int kCommandQueueRequests = 2;
    // The stream of a port whose start request has not reached the receiver.
    static constexpr uint64_t kNoStream = UINT64_MAX;

    // The owner task; a name (for tid > 0) names the queues after it.
    void setOwnerTask(int64_t tid, const std::string& name);

    // The only path from a port to the receiver. A start request makes the port
    // accept data at once, a stop request stops it at once; a stop from a port
    // that does not accept data is dropped. Takes the request in every case.
    // A port that starts takes blocks of the stream its request reaches, not
    // of one ending meanwhile; what waited in its own queue is dropped.
    void sendCommand(tune_request* request);
    // center_hz and rate_hz: 0 leaves the receiver's value unchanged.
    void sendStartCommand(uint64_t center_hz, unsigned rate_hz, bool all_channels);
    void sendStopCommand();
    void sendTuneCommand(uint64_t center_hz);
    void sendGainCommand(double gain_db, int stage);

    bool hasCommand();
    // The oldest request, or null; the caller owns it.
    tune_request* getCommand();

    // Null once the hub gave a closed (deleted) queue back.
    CpxSampleQueue* getOutput() { return output_.load(); }
    std::string getUUID() const { return uuid_; }
    int64_t getOwnerTid() const { return owner_tid_.load(); }
    StreamHub* getOwnerHUB() const { return hub_; }
    float getConversionScale() const { return conversion_scale_; }
    bool isFull();
    // Removes and frees every block waiting in the output queue.
    void flushQueue();
    // Blocks (and end markers) this port missed because its queue was full.
    uint64_t getLostBlocks() const { return lost_blocks_.load(); }
    // Keeps the owner of a given output queue alive as long as the port
    // delivers into it.
    void holdQueueShare(std::shared_ptr<void> share) { queue_share_ = std::move(share); }

private:
    friend class StreamHub;
    friend void hub_dispatch_data_thread(StreamHubParams* params);
    friend void hub_command_thread(StreamHubParams* params);
    friend bool forwardToReceiver(StreamHubParams* p, tune_request* r, StreamHubPort* from);
    // Whether a block of that stream (an end marker or data) is this port's.
    bool takes(uint64_t stream, bool marker);
    // The hub no longer serves this port.
    void detach();
    bool isAttached();
    // A block this port missed: said once per interval (a reader that
    // stopped reading misses every block).
    void reportFull();
    // The given output queue was closed (its name deleted): the port gives
    // it up; the caller drops the returned share outside the hub mutex.
    std::shared_ptr<void> releaseQueue();

    std::mutex mutex_;
    std::atomic<int64_t> owner_tid_{-1};
    std::string uuid_;
    StreamHub* hub_;
    std::atomic<CpxSampleQueue*> output_;
    StreamControlQueue* commands_;
    MSemaphore* semaphore_;
    float conversion_scale_;
    bool accepts_data_ = false;
    bool owns_output_;
    bool attached_ = true;
    std::atomic<uint64_t> lost_blocks_{0};
    // The first stream whose blocks the port takes: the one current when it
    // was plugged (the next while that ends) until it starts, then the stream
    // its start reaches (kNoStream while the start waits for the stream
    // before to end).
    std::atomic<uint64_t> first_stream_{0};
    tune_request* held_ = nullptr;  // a start the command thread keeps while a stream ends (hub mutex)
    std::shared_ptr<void> queue_share_;  // last: goes after the port's own clean-up
};

class StreamHub {
public:
    static constexpr int kInputQueueBlocks = 20;
    static constexpr int kCommandQueueRequests = 10;
    static constexpr int kBlockMs = 200;  // wished duration of a receiver block

    // Over a receiver: starts the receive, dispatch and command threads and
    // returns once all three run.
    explicit StreamHub(std::shared_ptr<RadioDevice> receiver);
    // Over a queue: whatever feeds input drives the hub. commands may be null
    // (the hub then makes its own, which nothing consumes).
    StreamHub(CpxSampleQueue* input, StreamControlQueue* commands);
    // Stops and joins the threads. Hubs live until the process ends; this is for
    // tests. Ports still plugged are detached, not deleted.
    virtual ~StreamHub();

    StreamHub(const StreamHub&) = delete;
    StreamHub& operator=(const StreamHub&) = delete;

    // A port with its own output queue, owned by task owner_tid (-1 for none),
    // whose queues are named after owner_name. The caller owns the port:
    // unplug it, then delete it. It gets nothing of a stream that ended (or
    // was asked to stop) before it was plugged, not even that stream's end.
    StreamHubPort* addPort(int64_t owner_tid, const std::string& owner_name = std::string());
    // The same over a queue the caller keeps.
    StreamHubPort* addQueuePort(CpxSampleQueue* output, int64_t owner_tid,
                                const std::string& owner_name = std::string());
    // Removes every port with that uuid (without deleting it); true when found.
    bool unplug(std::string uuid);
    StreamHubPort* findPort(std::string uuid);
    int getPortCount();

    std::shared_ptr<RadioDevice> getRadio() { return params_.receiver; }
    StreamControlQueue* getCommandQueue() { return params_.commands; }
    // Straight to the receiver command queue, no arbitration.
    void sendCommand(tune_request* request);
    // A stop on behalf of no port: it reaches the receiver only when no port
    // takes data, so that it never ends a stream others read.
    void sendStopUnlessRead();
    // Returns once the block being dispatched, if any, has been delivered:
    // after a port's stop request, nothing more reaches its queue. Not to be
    // called under the hub's own lock.
    void settle();
    // Keeps the owner of the input queue alive as long as the hub.
    void holdInputShare(std::shared_ptr<void> share) { input_share_ = std::move(share); }

    // The receiver's key, or for a hub over a queue a UUID made on first use.
    virtual const char* getUKey();

    // Unplugs every port owned by the ended task. The ports stay their
    // owners', who still delete them.
    void notifyTaskEnded(int64_t tid);

    // Readers of the stream: the tasks whose ports take its data, and each
    // such port of no task; task tid (none for tid < 0) and the port with
    // uuid own_port (a task's capture port has no owner task) left out.
    int otherReaders(int64_t tid, const std::string& own_port = std::string());
    // Whether a line saying that a task changed the rate or centre of this
    // stream under other readers goes out now: a few per interval, receiver
    // and cause (a retune, a rate set, a rate refused), the rest counted.
    bool admitSharedChange(const std::string& cause, uint64_t* held, int64_t* since_ms) {
        return shared_changes_.admitFor(cause, held, since_ms);
    }

    // For a hub over a queue that nobody uses any more: takes it out of
    // StreamHubs, ends its threads, detaches its ports and lets its input go.
    // The object stays valid (a holder of its pointer finds a hub that
    // delivers nothing); idempotent.
    void retire();

private:
    friend class StreamHubPort;
    // A start request of a port that did not accept data: from now on it
    // does, and it takes nothing of the streams before the one the request
    // reaches; what waits in its own queue goes.
    void beginPortStream(StreamHubPort* port);
    StreamHubPort* plugPort(CpxSampleQueue* output, int64_t owner_tid, const std::string& owner_name);
    // Removes (without deleting) the ports `which` picks; how many.
    int unplugWhere(const std::function<bool(StreamHubPort*)>& which);
    void startThreads();
    // Ends and joins the threads and detaches the ports, once.
    void stopThreads();

    std::thread dispatch_thread_;
    std::thread command_thread_;
    std::thread receive_thread_;
    std::mutex mutex_;
    StreamHubParams params_;
    std::string key_;
    bool owns_input_ = false;
    std::shared_ptr<void> input_share_;  // released once the threads are joined
    std::mutex stop_mutex_;
    bool threads_stopped_ = false;
    LogLimit shared_changes_{LogLimit::kIntervalMs, LogLimit::kRefusalBurst};
};
