/*
 * Splits one wide-band stream into narrow channels, each with its own bounded queue and reader.
 * One thread pops input blocks, feeds them in pieces to one or two filter banks and passes the
 * result of each awake channel through deliver() and enqueue() to the queue that dequeue()
 * empties. Readers steer their channel through the output, which calls into the slicer while
 * holding owner_mutex_. Mutexes are taken in the order repository, output owner, slicer; of these
 * the slicer thread takes only the slicer's list mutex, so it can be joined while the others are
 * held.
 */
#include "radio/stream_slicer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "base/iq_block_ops.h"
#include "base/uuid.h"
#include "radio/streamhub.h"
#include "radio/streamhubs.h"

// ---------------------------------------------------------------------------
// SliceOuputQueue

SliceOuputQueue::SliceOuputQueue(StreamSlicer* owner, int channelId, long sampleRate, int outputBlockSize)
    : owner_(owner),
      uuid_(localuuid::generate_uuid()),
      channel_id_(channelId),
      sample_rate_(sampleRate),
      output_block_size_(outputBlockSize),
      queue_(std::make_shared<CpxSampleQueue>(kQueueBlocks, "DDCBankChannel#" + uuid_)) {}

SliceOuputQueue::~SliceOuputQueue() {
    // A hub may still hold the queue: leave it empty.
    while (CpxBlock* b = queue_->tryPop()) CpxBlockFree(b);
}

// The result is a snapshot, since the lock ends with the call; releaseSlicer() only compares it
// and does not call through it.
StreamSlicer* SliceOuputQueue::getOwner() {
    std::lock_guard<std::mutex> lock(owner_mutex_);
    return owner_;
}

bool SliceOuputQueue::start() {
    std::lock_guard<std::mutex> lock(owner_mutex_);
    if (!owner_ || released_) return false;
    // Set before the channel wakes, so that the thread drops leftovers of an earlier run before it
    // handles the first new block.
    reset_ = true;
    const bool ok = owner_->start(channel_id_);
    running_ = ok;
    return ok;
}

bool SliceOuputQueue::stop() {
    {
        std::lock_guard<std::mutex> lock(owner_mutex_);
        // The exchange lets only the call that ends a run put the channel to sleep; a repeated
        // stop goes straight on to the wake-up.
        if (running_.exchange(false) && owner_) owner_->stop(channel_id_);
    }
    queue_->itemWaiters().notifyAll();  // a reader waiting on us gives up
    return true;
}

bool SliceOuputQueue::tune(float offset) {
    std::lock_guard<std::mutex> lock(owner_mutex_);
    // The negated <= also refuses a NaN offset. With 2,000,000 Hz in and a 200,000 Hz channel the
    // limit is 900,000: that offset passes, 900,001 does not.
    if (!owner_ || !(std::fabs(double(offset)) <= maxOffsetLocked())) return false;
    owner_->tune(channel_id_, offset);
    return true;
}

double SliceOuputQueue::maxOffset() {
    std::lock_guard<std::mutex> lock(owner_mutex_);
    return owner_ ? maxOffsetLocked() : -1.0;
}

double SliceOuputQueue::maxOffsetLocked() const {
    return std::max(0.0, (owner_->getInputRate() - double(sample_rate_)) / 2);
}

double SliceOuputQueue::getOffset() {
    std::lock_guard<std::mutex> lock(owner_mutex_);
    return owner_ ? owner_->getoffset(channel_id_) : 0.0;
}

int64_t SliceOuputQueue::getCenterFrequency() {
    std::lock_guard<std::mutex> lock(owner_mutex_);
    return owner_ ? owner_->getCenterFrequency(channel_id_) : 0;
}

void SliceOuputQueue::configureUserTask(SliceUser user) {
    std::lock_guard<std::mutex> lock(user_mutex_);
    // A null who also discards the id given with it, so getSlices() lists -1.
    user_ = user.who ? user : SliceUser{};
}

SliceUser SliceOuputQueue::getUserTask() {
    std::lock_guard<std::mutex> lock(user_mutex_);
    return user_;
}

bool SliceOuputQueue::slicerStopping() {
    std::lock_guard<std::mutex> lock(owner_mutex_);
    return !owner_ || owner_->stopPending();
}

// Drops samples still waiting for their partner and the time base, so the next two-channel block
// is stamped from its own timestamp. The block id goes on counting; only a start sets it back.
void SliceOuputQueue::resetTimeState() {
    ts_set_ = false;
    first_ts_ = 0;
    emitted_ = 0;
    acc_[0].clear();
    acc_[1].clear();
}

bool SliceOuputQueue::push(CpxBlock* b, StreamSlicer& slicer) {
    if (queue_->tryAdd(b)) return true;
    bool added = false;
    // Registered before the predicate tries again, so room made since the first attempt is not
    // missed. The thread blocks on the slicer's own signal, which lets a stop or a release end
    // this wait too.
    SignalList::Entry entry(queue_->roomWaiters(), &slicer.wake());
    slicer.wake().waitFor(KillSignal::kForeverMs, [&] {
        if (released_ || slicer.stopPending()) return true;
        added = queue_->tryAdd(b);
        return added;
    });
    return added;
}

// Makes room by freeing old blocks instead of waiting, because stopSlicer() may be joining this
// thread while no reader is left to drain the queue.
void SliceOuputQueue::enqueueEnd(CpxBlock* block) {
    resetTimeState();
    if (released_) {
        CpxBlockFree(block);
        return;
    }
    // The reader still sees the end, even when it has stopped reading.
    while (!queue_->tryAdd(block))
        if (CpxBlock* old = queue_->tryPop()) CpxBlockFree(old);
}

int SliceOuputQueue::enqueue(CpxBlock* block, uint8_t rfChannel, uint8_t rfChannelCount, StreamSlicer& slicer) {
    if (block->capacity == 0) {
        enqueueEnd(block);
        return 1;
    }
    if (reset_.exchange(false)) {
        resetTimeState();
        next_block_id_ = 0;
    }
    if (released_) {
        CpxBlockFree(block);
        return 0;
    }
    if (rfChannelCount < 2) {
        // Clears what a two-channel phase left behind, so that a later switch back does not pair
        // old samples with new ones.
        resetTimeState();
        if (push(block, slicer)) return 1;
        CpxBlockFree(block);
        return 0;
    }
    // acc_ has two entries and the data is read as complex floats below, so other blocks must not
    // get past here.
    if (block->type != CF32 || rfChannel > 1) {
        fprintf(stderr, "SliceOuputQueue::enqueue() isCF32(iq)== true\n");
        CpxBlockFree(block);
        return 0;
    }
    const int64_t rate = block->samplerate > 0 ? block->samplerate : 1;
    acc_[rfChannel].append(static_cast<const TYPECPX*>(block->data), block->length);
    if (!ts_set_) {
        ts_set_ = true;
        first_ts_ = block->timestamp;
        emitted_ = 0;
    }
    // Only samples that both channels have can be paired: with 1000 from channel 0 and 600 from
    // channel 1, k is 600 and 400 stay for the next round. When the partner has delivered nothing
    // yet, k is 0 and the block is merely absorbed.
    const size_t k = size_t(std::max(0, std::min(acc_[0].maxRead(), acc_[1].maxRead())));
    if (k == 0) {
        CpxBlockFree(block);
        return 0;
    }
    CpxBlock* out = CpxBlockAlloc(int(k), 2, CF32);
    if (!out) {
        CpxBlockFree(block);
        return 0;
    }
    out->id = next_block_id_++;
    out->length = uint32_t(k);
    CpxBlockCopyMetadata(out, block);
    // Stamps the first sample of this block, in thousandths of a second, from the running count
    // and not from the latest input. With first_ts_ 5000, 96000 samples emitted and a rate of
    // 48000 it gives 5000 + 2000 = 7000.
    out->timestamp = first_ts_ + int64_t(emitted_ * 1000 / uint64_t(rate));
    out->attributes = block->attributes;
    // The attributes move to the new block; cleared here so that freeing the old block leaves them
    // alone.
    block->attributes = nullptr;
    out->scale = 1.0f;
    CpxBlockFree(block);
    TYPECPX* d = static_cast<TYPECPX*>(out->data);
    // The two channels lie one after the other, not interleaved: channel 0 fills d[0] to d[k-1],
    // channel 1 starts at d[k].
    acc_[0].get(int(k), d);
    acc_[1].get(int(k), d + k);
    emitted_ += k;
    if (push(out, slicer)) return 1;
    CpxBlockFree(out);
    return 0;
}

CpxBlock* SliceOuputQueue::dequeue(bool wait, StopQuery* stop) {
    if (!wait && queue_->isEmpty()) return nullptr;
    // A stopped or released output hands out nothing, even with blocks queued. The stopping slicer
    // is tested only after the pop, so its end block can still be read.
    if (!running_ || released_) return nullptr;
    if (CpxBlock* b = queue_->tryPop()) return b;
    if (!wait || slicerStopping()) return nullptr;
    CpxBlock* b = nullptr;
    auto ready = [&] {
        // Popping comes before the stop tests, so a block that arrives together with a stop is
        // returned and not left behind.
        if ((b = queue_->tryPop()) != nullptr) return true;
        return released_ || !running_ || slicerStopping();
    };
    if (KillSignal* signal = stop ? stop->stopSignal() : nullptr) {
        SignalList::Entry entry(queue_->itemWaiters(), signal);
        signal->waitFor(KillSignal::kForeverMs, ready);
        return b;
    }
    KillSignal own;
    SignalList::Entry entry(queue_->itemWaiters(), &own);
    // Without a signal to block on, stop can only be asked, so the wait is cut into 100 ms turns;
    // the queue's own wake-ups still reach it at once.
    while (own.waitFor(100, ready) != KillSignal::Wake::Ready)
        if (stop && stop->shouldStop()) break;
    return b;
}

// ---------------------------------------------------------------------------
// SliceOuputQueueRepository

SliceOuputQueueRepository* SliceOuputQueueRepository::getInstance() {
    static SliceOuputQueueRepository instance;
    return &instance;
}

void SliceOuputQueueRepository::storeQueue(const std::string& uuid, std::shared_ptr<SliceOuputQueue> q) {
    std::lock_guard<std::mutex> lock(mutex_);
    queues_[uuid] = std::move(q);
}

std::shared_ptr<SliceOuputQueue> SliceOuputQueueRepository::getQueue(const std::string& uuid) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queues_.find(uuid);
    return it == queues_.end() ? nullptr : it->second;
}

bool SliceOuputQueueRepository::delQueue(const std::string& uuid) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queues_.count(uuid)) return false;
    delLocked(uuid);
    return true;
}

void SliceOuputQueueRepository::delLocked(const std::string& uuid) {
    auto it = queues_.find(uuid);
    if (it == queues_.end()) return;
    // This copy keeps the output alive after the erase, which may drop the last other reference.
    std::shared_ptr<SliceOuputQueue> q = it->second;
    queues_.erase(it);
    // Set before the notify below, so that a thread woken in push() finds the release and gives
    // up.
    q->released_ = true;
    q->running_ = false;
    {
        std::lock_guard<std::mutex> lock(q->owner_mutex_);
        if (StreamSlicer* s = q->owner_) {
            s->wake().notify();  // a slicer thread waiting for room in q drops its block
            s->delQueue(q->channel_id_);
        }
        // Cleared under the same lock that covers calls into the slicer: a start or tune either
        // finishes first or finds no owner.
        q->owner_ = nullptr;
    }
    while (CpxBlock* b = q->queue_->tryPop()) CpxBlockFree(b);
    q->queue_->itemWaiters().notifyAll();
}

void SliceOuputQueueRepository::forgetUser(const void* who) {
    if (!who) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& kv : queues_) {
        std::lock_guard<std::mutex> user_lock(kv.second->user_mutex_);
        if (kv.second->user_.who == who) kv.second->user_ = SliceUser{};
    }
}

void SliceOuputQueueRepository::releaseSlicer(StreamSlicer* slicer, const void* owner, const SliceUserKill& kill) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Gathered first, because delLocked() erases from the map that the loop walks.
    std::vector<std::string> mine;
    for (auto& kv : queues_)
        if (kv.second->getOwner() == slicer) mine.push_back(kv.first);
    for (const std::string& uuid : mine) {
        const SliceUser user = queues_[uuid]->getUserTask();
        // The hook must not call back into the repository: mutex_ is held here and is not
        // recursive.
        if (user.who && user.who != owner && kill) kill(user.who);
        delLocked(uuid);
    }
}

size_t SliceOuputQueueRepository::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queues_.size();
}

// ---------------------------------------------------------------------------
// StreamSlicer: set-up

StreamSlicer::StreamSlicer(SliceUser owner, std::shared_ptr<RadioDevice> radio, int maxChannels,
                           unsigned int blockSize, SliceUserKill kill)
    : owner_(owner), kill_(std::move(kill)), radio_(std::move(radio)) {
    if (!radio_) throw std::invalid_argument("StreamSlicer: no receiver");
    input_rate_ = double(radio_->getRxSampleRate());
    // Done before the hub port is added: if it throws, the destructor does not run and a port
    // would stay plugged in.
    init(maxChannels, blockSize);
    StreamHub* hub = StreamHubs::getInstance()->getDeviceFor(radio_);
    if (!hub) throw std::invalid_argument("StreamSlicer: no stream hub");
    port_ = hub->addPort(-1);
    if (!port_) throw std::invalid_argument("StreamSlicer: no hub port");
    input_ = port_->getOutput();
}

std::string StreamSlicer::getPortUUID() const { return port_ ? port_->getUUID() : std::string(); }

StreamSlicer::StreamSlicer(SliceUser owner, CpxSampleQueue* queue, double sampleRate, int maxChannels,
                           unsigned int blockSize, std::shared_ptr<void> keep_alive, SliceUserKill kill)
    : owner_(owner), kill_(std::move(kill)), keep_alive_(std::move(keep_alive)), input_rate_(sampleRate) {
    if (!queue) throw std::invalid_argument("StreamSlicer: no input queue");
    init(maxChannels, blockSize);
    input_ = queue;
}

void StreamSlicer::init(int maxChannels, unsigned int blockSize) {
    block_size_ = blockSize == 0 ? kDefaultBlockSize : blockSize;
    if (block_size_ > (1u << 26)) throw std::invalid_argument("StreamSlicer: block size out of range");
    // Both banks get the same rate, channel count and block size, since one channel id has to
    // serve for both.
    for (auto& bank : banks_)
        bank.reset(new OverlapSaveMultichannel(input_rate_, maxChannels, int(block_size_), int(block_size_)));
}

StreamSlicer::~StreamSlicer() {
    {
        std::lock_guard<std::mutex> lock(life_mutex_);
        // Set under life_mutex_, so a start() in progress either completes and its thread is
        // joined below, or sees the flag and starts none.
        destroying_ = true;
    }
    stopSlicer();
    SliceOuputQueueRepository::getInstance()->releaseSlicer(this, owner_.who, kill_);
    // The thread reads from this port's queue, so the port goes only after the join.
    if (port_) {
        if (StreamHub* hub = port_->getOwnerHUB()) hub->unplug(port_->getUUID());
        delete port_;
    }
    radio_.reset();
}

// ---------------------------------------------------------------------------
// StreamSlicer: channels

std::shared_ptr<SliceOuputQueue> StreamSlicer::addDDCQueue(double bandwidth, double offset, int outputBlockSize) {
    // The negated >= refuses a NaN bandwidth as well. A huge one is capped at INT32_MAX below,
    // because converting an out-of-range double to int is undefined.
    if (!(bandwidth >= 1) || !banks_[0]->hasSpareChannel() || !banks_[1]->hasSpareChannel()) return nullptr;
    const int id = banks_[0]->allocChannel(int(std::min(bandwidth, double(INT32_MAX))), 1);
    if (id < 0) return nullptr;
    banks_[0]->setCenterOfWindow(id, offset);
    const double rate = banks_[0]->getOLASOutSampleRate(id);
    // The output rate as bandwidth gives the same decimation in bank 1.
    const int id1 = banks_[1]->allocChannel(int(rate), 1);
    // Outputs keep a single id for both banks, so differing slots are useless and both are given
    // back.
    if (id1 != id) {
        if (id1 >= 0) banks_[1]->releaseChannel(id1);
        banks_[0]->releaseChannel(id);
        return nullptr;
    }
    banks_[1]->setCenterOfWindow(id, offset);
    auto q = std::make_shared<SliceOuputQueue>(this, id, long(rate), outputBlockSize);
    // Stored before mutex_ is taken: a release holds the repository lock when it asks for mutex_,
    // and the reverse order could deadlock.
    SliceOuputQueueRepository::getInstance()->storeQueue(q->getUUID(), q);
    std::lock_guard<std::mutex> lock(mutex_);
    outputs_.push_back(q);
    return q;
}

// Called by the repository during a release, with its lock and the output's owner lock held, so it
// must not call back into either. An unknown channel also yields true.
bool StreamSlicer::delQueue(int channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& bank : banks_) bank->releaseChannel(channel);
    outputs_.erase(std::remove_if(outputs_.begin(), outputs_.end(),
                                  [&](const std::shared_ptr<SliceOuputQueue>& q) {
                                      return q->getChannelID() == channel;
                                  }),
                   outputs_.end());
    return true;
}

std::vector<SliceOuputQueueDescriptor> StreamSlicer::getSlices() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SliceOuputQueueDescriptor> out;
    for (size_t i = 0; i < outputs_.size(); i++) {
        SliceOuputQueue& q = *outputs_[i];
        SliceOuputQueueDescriptor d;
        d.uuid = q.getUUID();
        d.sample_rate = int32_t(q.getSampleRate());
        d.offset = float(banks_[0]->getCenterOfWindow(q.getChannelID()));
        d.consumer_tid = int32_t(q.getUserTask().id);
        // The position shifts when an earlier output is removed; the UUID does not.
        d.index = int32_t(i);
        d.channel_id = q.getChannelID();
        out.push_back(d);
    }
    return out;
}

// Bank 0 answers for both, as channels are allocated, released, woken and put to sleep in pairs.
bool StreamSlicer::hasSpareChannel() { return banks_[0]->hasSpareChannel(); }
int StreamSlicer::getActiveChannelCount() { return banks_[0]->getActiveChannelCount(); }
void StreamSlicer::setInputChannel(int channel) { input_channel_ = channel; }

void StreamSlicer::stop(int channel) {
    // The thread runs on and keeps emptying the input, even when no channel is awake.
    for (auto& bank : banks_) bank->enterSleepingState(channel);
}

void StreamSlicer::tune(int channel, float offset) {
    for (auto& bank : banks_) bank->setCenterOfWindow(channel, offset);
}

double StreamSlicer::getoffset(int channel) { return banks_[0]->getCenterOfWindow(channel); }

int64_t StreamSlicer::getCenterFrequency(int channel) {
    const int64_t centre = radio_ ? radio_->getRxCenterFreq() : 0;
    // The offset loses its fraction toward zero: 100,000,000 with -12,500.7 gives 99,987,500.
    return centre + int64_t(getoffset(channel));
}

// Half the input rate, without regard to a channel's width: 1,000,000 for 2,000,000, where an
// output's maxOffset() is smaller.
double StreamSlicer::getMaxOffset() { return radio_ ? double(radio_->getRxSampleRate()) / 2 : input_rate_ / 2; }

// ---------------------------------------------------------------------------
// StreamSlicer: the thread

bool StreamSlicer::start(int channel) {
    std::lock_guard<std::mutex> lock(life_mutex_);
    if (destroying_) return false;
    for (auto& bank : banks_) bank->enterActiveState(channel);
    // Not joinable means never started or already joined, so a stopped slicer can be started
    // again. stop_ has to be cleared first, or the new thread would leave at its first check.
    if (!thread_.joinable()) {
        stop_ = false;
        running_ = true;
        thread_ = std::thread(&StreamSlicer::slicerThread, this);
    }
    return true;
}

bool StreamSlicer::stopSlicer() {
    std::lock_guard<std::mutex> lock(life_mutex_);
    // Stays set until the next start(), so dequeue() does not wait in the meantime. The join rules
    // out a call from the slicer thread itself.
    stop_ = true;
    wake_.notify();
    if (thread_.joinable()) thread_.join();
    return true;
}

void StreamSlicer::slicerThread() {
    input_->setName("DDCBankInput");
    if (port_) port_->sendStartCommand(0, 0, input_channel_.load() != 0);
    for (;;) {
        if (stop_) {
            if (port_) port_->sendStopCommand();
            std::vector<std::shared_ptr<SliceOuputQueue>> outputs;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                outputs = outputs_;
            }
            for (auto& q : outputs) {
                CpxBlock* end = CpxBlockAlloc(0, 1, CF32);
                if (end) q->enqueueEnd(end);
            }
            running_ = false;
            return;
        }
        CpxBlock* in = nullptr;
        {
            SignalList::Entry entry(input_->itemWaiters(), &wake_);
            // The stop flag is tested first, so no block is taken from the input once a stop is
            // seen; the loop then returns to its stop branch.
            wake_.waitFor(KillSignal::kForeverMs, [&] { return stop_ || (in = input_->tryPop()) != nullptr; });
        }
        if (!in) continue;
        if (in->length > 0 && banks_[0]->getActiveChannelCount() > 0 && iqblock::readable(in)) {
            const int ic = input_channel_.load();
            int chosen[2];
            int count = 0;
            if (ic == -1) {
                // Two banks: a third channel and beyond are left out.
                count = std::min<int>(in->channels, 2);
                for (int i = 0; i < count; i++) chosen[i] = i;
            } else {
                // A channel the block does not have falls back to 0: asking for 3 in a two-channel
                // block reads channel 0. Whichever is chosen goes through bank 0.
                chosen[0] = ic > 0 && ic < in->channels ? ic : 0;
                count = 1;
            }
            for (int i = 0; i < count && !stop_; i++) {
                const TYPECPX* samples;
                if (in->type == CF32) {
                    samples = static_cast<const TYPECPX*>(channelData(in, size_t(chosen[i])));
                } else {
                    convert_.resize(in->length);
                    iqblock::readCF32(in, size_t(chosen[i]), 0, in->length, convert_.data());
                    samples = convert_.data();
                }
                // The banks were built for pieces of at most block_size_: 300,000 samples at
                // 131,072 go in as 131,072, 131,072 and 37,856. Results are delivered before the
                // next piece goes in.
                for (uint32_t off = 0; off < in->length && !stop_; off += block_size_) {
                    const long piece = long(std::min<uint32_t>(block_size_, in->length - off));
                    const int rc = banks_[i]->put(samples + off, piece);
                    if (rc == OverlapSaveMultichannel::INPUT_TOO_LONG)
                        fprintf(stderr, "StreamSlicer: rc != INPUT_TOO_LONG\n");
                    if (rc == OverlapSaveMultichannel::INPUT_PROCESSED) deliver(i, in, count);
                }
            }
        }
        CpxBlockFree(in);
    }
}

void StreamSlicer::deliver(int bank, const CpxBlock* in, int rfCount) {
    // Works on a copy, because enqueue() may wait for a reader; holding mutex_ meanwhile would
    // block getSlices() and a release. The shared pointers keep the outputs alive.
    std::vector<std::shared_ptr<SliceOuputQueue>> outputs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        outputs = outputs_;
    }
    OverlapSaveMultichannel& b = *banks_[bank];
    for (auto& q : outputs) {
        if (q->isReleased() || stop_) continue;
        const int ch = q->getChannelID();
        if (!b.isActiveState(ch)) continue;
        CpxBlock* out = b.get(ch, 0);
        if (!out) continue;
        // Kept across the metadata copy, since the input's rate is the wide-band one.
        const int64_t rate = out->samplerate;  // the channel's own
        CpxBlockCopyMetadata(out, in);
        out->samplerate = rate;
        // The block carries its channel's own centre: 100,000,000 in with an offset of 250,000
        // gives 100,250,000.
        out->center_freq = in->center_freq + int64_t(b.getCenterOfWindow(ch));
        q->enqueue(out, uint8_t(bank), uint8_t(rfCount), *this);
    }
}
