// Stream channelizer: cuts several narrow channels out of one wide-band
// stream at once. A StreamSlicer reads a receiver (through a port of its
// stream hub) or a sample queue, runs the input through two overlap-save
// banks (one per RF input channel) in a thread of its own, and delivers each
// channel's decimated samples into a SliceOuputQueue. Every output carries a
// UUID and is registered in SliceOuputQueueRepository, so that any task can
// attach to a channel by its UUID.
//
// Ownership: the repository owns the outputs (shared, so that a caller in
// the middle of an operation keeps the object it uses); a released output
// answers as detached from then on. Outputs hand out their sample queue as
// a share: a hub that reads it keeps it after the release.
//
// Waits: the slicer thread never waits on an output's reader without also
// watching the stop flag and the output's release: stopping replaces the
// oldest block of a full output with the end block, and a released output
// loses the block the thread held for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/cpxblock.h"
#include "base/kill_signal.h"
#include "base/sample_queue.h"
#include "base/stop_query.h"
#include "dsp/os_channelizer.h"
#include "dsp/sliding_window.h"
#include "radio/radiodevice.h"

class StreamSlicer;
class StreamHubPort;

// A reader of slices as the slicer knows it: an identity to compare (the
// task) and its id for listings. The slicer never calls into it; its kill
// hook does.
struct SliceUser {
    const void* who = nullptr;
    int64_t id = -1;
};
// Ends a reader; called under the repository lock, so the hook's side can
// make sure `who` is still alive by forgetting it under the same lock.
using SliceUserKill = std::function<void(const void* who)>;

class SliceOuputQueue {
public:
    static constexpr int kQueueBlocks = 10;

    // Made by StreamSlicer::addDDCQueue, which registers it.
    SliceOuputQueue(StreamSlicer* owner, int channelId, long sampleRate, int outputBlockSize);
    ~SliceOuputQueue();
    SliceOuputQueue(const SliceOuputQueue&) = delete;
    SliceOuputQueue& operator=(const SliceOuputQueue&) = delete;

    // Wakes the channel (and the slicer thread when needed). False when
    // released.
    bool start();
    // Puts the channel to sleep; true (also when released).
    bool stop();
    bool isRunning() const { return running_.load(); }
    // False when released, or when the channel would reach past the
    // input's band (|offset| above maxOffset()): the channel stays put.
    bool tune(float offset);
    // The largest |offset| [Hz] that keeps the whole channel inside the
    // input's band; -1 when released.
    double maxOffset();
    double getOffset();
    // Receiver centre (0 for a queue-fed slicer) plus the offset, whole Hz.
    int64_t getCenterFrequency();
    long getSampleRate() const { return sample_rate_; }
    int getChannelID() const { return channel_id_; }
    const std::string& getUUID() const { return uuid_; }
    CpxSampleQueue* getQueue() { return queue_.get(); }
    std::shared_ptr<CpxSampleQueue> getSharedQueue() { return queue_; }
    // The slicer, null once released.
    StreamSlicer* getOwner();
    int getOutputBlockSize() const { return output_block_size_; }
    // The reader; none for a null who.
    void configureUserTask(SliceUser user);
    SliceUser getUserTask();
    bool isReleased() const { return released_.load(); }

    // Slicer thread only: takes the block (queues it, or frees it when
    // released or stopping meanwhile). rfChannel < rfChannelCount <= 2.
    // 1 when queued, 0 when the block was kept or dropped.
    int enqueue(CpxBlock* block, uint8_t rfChannel, uint8_t rfChannelCount, StreamSlicer& slicer);
    // The end-of-stream block: replaces the oldest block when full.
    void enqueueEnd(CpxBlock* block);

    // The oldest block, owned by the caller, or null: without wait when none
    // is queued; when the output does not run; when waiting ends because the
    // output stopped, was released, its slicer is stopping, or `stop` asks
    // to give up. With a stopping slicer, what is queued is still handed out.
    CpxBlock* dequeue(bool wait, StopQuery* stop = nullptr);

private:
    friend class StreamSlicer;
    double maxOffsetLocked() const;  // owner_ set, owner_mutex_ held
    friend class SliceOuputQueueRepository;
    // Detaches from the slicer and drops every queued block; waiters wake.
    void releaseOutput();
    bool slicerStopping();
    // Pushes b waiting for room; false (b not taken) when released or
    // the slicer stops meanwhile.
    bool push(CpxBlock* b, StreamSlicer& slicer);
    void resetTimeState();

    std::atomic<bool> running_{false};
    std::atomic<bool> released_{false};
    IQAccumulator acc_[2];  // per RF channel: samples waiting for their partner
    std::mutex owner_mutex_;  // guards owner_ and the calls made into it
    StreamSlicer* owner_;
    std::string uuid_;
    int channel_id_;
    long sample_rate_;
    // Slicer thread only, like the accumulators and the block id.
    bool ts_set_ = false;
    int64_t first_ts_ = 0;
    uint64_t emitted_ = 0;
    std::atomic<bool> reset_{false};  // asked by start(), done by the thread
    int output_block_size_;
    std::shared_ptr<CpxSampleQueue> queue_;
    std::mutex user_mutex_;
    SliceUser user_;
    int next_block_id_ = 0;
};

// One entry of StreamSlicer::getSlices.
struct SliceOuputQueueDescriptor {
    std::string uuid;
    int32_t sample_rate;   // Hz
    float offset;          // Hz
    int32_t consumer_tid;  // -1 when none
    int32_t index;         // position in the slicer's output list
    int32_t channel_id;    // slot in the banks
};

class SliceOuputQueueRepository {
public:
    static SliceOuputQueueRepository* getInstance();

    void storeQueue(const std::string& uuid, std::shared_ptr<SliceOuputQueue> q);
    // The registered output, or null.
    std::shared_ptr<SliceOuputQueue> getQueue(const std::string& uuid);
    // Releases the output: its slicer channel, its queued blocks, its entry.
    // False when unknown.
    bool delQueue(const std::string& uuid);
    // Forgets `who` as the reader of every output (a task that ends).
    void forgetUser(const void* who);
    // Under the repository lock: ends the readers of the slicer's outputs
    // other than its owner, then releases every output of the slicer.
    void releaseSlicer(StreamSlicer* slicer, const void* owner, const SliceUserKill& kill);
    size_t size();

private:
    SliceOuputQueueRepository() = default;
    void delLocked(const std::string& uuid);

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<SliceOuputQueue>> queues_;
};

class StreamSlicer {
public:
    static constexpr unsigned kDefaultBlockSize = 131072;

    // Over a receiver: a port of its hub feeds the slicer. Throws
    // std::invalid_argument for a missing receiver or bad sizes.
    StreamSlicer(SliceUser owner, std::shared_ptr<RadioDevice> radio, int maxChannels, unsigned int blockSize,
                 SliceUserKill kill = nullptr);
    // Over a queue at sampleRate; keep_alive holds the queue's owner for
    // as long as the slicer lives.
    StreamSlicer(SliceUser owner, CpxSampleQueue* queue, double sampleRate, int maxChannels, unsigned int blockSize,
                 std::shared_ptr<void> keep_alive = nullptr, SliceUserKill kill = nullptr);
    // Stops the thread, ends the readers in other tasks, releases every
    // output and unplugs the hub port.
    ~StreamSlicer();
    StreamSlicer(const StreamSlicer&) = delete;
    StreamSlicer& operator=(const StreamSlicer&) = delete;

    // A sleeping channel of that bandwidth at that offset, registered in the
    // repository; null when no channel is spare or the bandwidth is below 1 Hz.
    std::shared_ptr<SliceOuputQueue> addDDCQueue(double bandwidth, double offset, int outputBlockSize);
    // Wakes the channel in both banks, starts the thread when none runs.
    bool start(int channel);
    // Ends the thread; every output gets an end-of-stream block.
    bool stopSlicer();
    // Releases the channel in both banks and forgets its output.
    bool delQueue(int channel);
    std::vector<SliceOuputQueueDescriptor> getSlices();
    bool hasSpareChannel();
    int getActiveChannelCount();
    // 0, n (channel n of multi-channel blocks) or -1 (every channel, at most 2).
    void setInputChannel(int channel);
    int getInputChannel() const { return input_channel_.load(); }
    bool hasDevice() const { return radio_ != nullptr; }
    std::shared_ptr<RadioDevice> getDevice() const { return radio_; }
    // The slicer's port on its receiver's hub; empty over a queue.
    std::string getPortUUID() const;
    double getInputRate() const { return input_rate_; }
    bool isThreadRunning() const { return running_.load(); }

    void stop(int channel);
    void tune(int channel, float offset);
    double getoffset(int channel);
    int64_t getCenterFrequency(int channel);
    double getMaxOffset();
    bool stopPending() const { return stop_.load(); }
    const void* getOwnerTask() const { return owner_.who; }
    // What the thread's waits block on; notified on a stop and a release.
    KillSignal& wake() { return wake_; }

private:
    friend class SliceOuputQueue;
    void init(int maxChannels, unsigned int blockSize);
    void slicerThread();
    void stopThread();
    // Distributes bank i's output to the outputs awake in it.
    void deliver(int bank, const CpxBlock* in, int rfCount);

    SliceUser owner_;
    SliceUserKill kill_;
    std::mutex mutex_;       // outputs
    std::mutex life_mutex_;  // thread start and stop; held across the join
    std::shared_ptr<RadioDevice> radio_;
    StreamHubPort* port_ = nullptr;
    std::shared_ptr<void> keep_alive_;
    std::vector<std::shared_ptr<SliceOuputQueue>> outputs_;
    unsigned block_size_ = kDefaultBlockSize;
    double input_rate_ = 0;
    std::atomic<int> input_channel_{0};
    std::unique_ptr<OverlapSaveMultichannel> banks_[2];
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    bool destroying_ = false;
    CpxSampleQueue* input_ = nullptr;
    KillSignal wake_;
    std::vector<TYPECPX> convert_;  // non-CF32 input, converted
};
