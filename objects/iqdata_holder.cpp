// IQData's native side: the held block under its mutex, handed to base/,
// dsp/ and radio/ for the work, and the task's waits around queues. The
// script glue is in iqdata.cpp.
#include "objects/iqdata.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/iq_record.h"
#include "js/jstask.h"
#include "js/sourceloader.h"
#include "js/vmsystem.h"
#include "radio/iq_block_files.h"

// Keeps one sample block per object: a typical method locks mutex_, passes mdata_ to a free
// function and returns the result. Whole blocks come in through setIQData, which setFromQueue and
// loadFromFile call once they have one, and leave through clearIQData or transferToQueue. The
// mutex is not recursive, so code that holds it reads mdata_ directly and must not call a locking
// method of the same object. The spectrum and autocorrelation share fft_ under the same lock. The
// id counter is atomic because no object's mutex covers it.
std::atomic<int32_t> IQData::seq_gen{0};

// ===========================================================================
// Set-up and ownership
// ===========================================================================

IQData::IQData() : id_(seq_gen++) {}

// A null name becomes an empty one, the state in which loadFromFile names the object after its
// path. ctx and task are borrowed and never freed here.
IQData::IQData(duk_context* ctx, JSTask* task, const char* name)
    : id_(seq_gen++), ctx_(ctx), name_(name ? name : ""), task_(task) {}

// Takes no lock, so no other thread may still be using the object; a block lent by getDataRef ends
// here too.
IQData::~IQData() { CpxBlockFree(mdata_); }

std::string IQData::getName() const { return name_; }

void IQData::setName(const char* name) {
    if (name) name_ = name;
}

void IQData::setIQData(CpxBlock* block) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Handing back the block already held must do nothing: freeing it first would leave mdata_
    // pointing at freed memory.
    if (block == mdata_) return;
    CpxBlockFree(mdata_);
    mdata_ = block;
}

void IQData::clearIQData(bool free_block) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!mdata_) return;
    if (free_block) CpxBlockFree(mdata_);
    // Without free_block the pointer is merely dropped, so the caller must already have another
    // owner for the block or it leaks.
    mdata_ = nullptr;
}

// The lock ends on return and does not cover the caller's use of the pointer. A later setIQData,
// loadFromFile or clearIQData(true) frees the block behind it.
CpxBlock* IQData::getDataRef(bool to_cf32) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A caller that asked for CF32 reads the buffer as CF32: a block that
    // could not be converted is not lent to it.
    if (mdata_ && to_cf32 && !iqblock::toCF32(mdata_, 0)) return nullptr;
    return mdata_;
}

uint32_t IQData::getLength() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mdata_ ? mdata_->length : 0;
}

// The neutral value is 1, so channel 0 counts as existing in an empty object; excerpt uses the
// same default.
int IQData::getChannelCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mdata_ ? mdata_->channels : 1;
}

int64_t IQData::getSampleRate() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mdata_ ? mdata_->samplerate : 0;
}

int64_t IQData::getCenterFrequency() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mdata_ ? mdata_->center_freq : 0;
}

int64_t IQData::getDataTimestamp() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mdata_ ? mdata_->timestamp : 0;
}

// Only the header field changes; the samples are not resampled.
void IQData::setSampleRate(int64_t hz) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mdata_) mdata_->samplerate = hz;
}

void IQData::setCenterFrequency(int64_t hz) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mdata_) mdata_->center_freq = hz;
}

bool IQData::storeJSON(const char* text) {
    // Copied before the lock and before the old text is freed, so a failed copy leaves the old
    // attributes in place and `text` may even point into them.
    char* copy = strdup(text ? text : "");
    if (!copy) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!mdata_ && !(mdata_ = CpxBlockAlloc(0, 1, CF32))) {
        free(copy);
        return false;
    }
    // Releases the previous text, which the block owns as malloc memory; the strdup copy then
    // takes its place under the same rule.
    free(mdata_->attributes);
    mdata_->attributes = copy;
    return true;
}

bool IQData::loadJSON(std::string& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!mdata_ || !mdata_->attributes) return false;
    out = mdata_->attributes;
    return true;
}

// ===========================================================================
// Block operations: the held block under the mutex, handed to base/
// ===========================================================================

using Lock = std::lock_guard<std::mutex>;

void IQData::setFromIQData(const CpxBlock* src, unsigned first, unsigned count, int src_channel, int dst_channel) {
    // Locks only this object. The caller must keep `src` alive and unchanged during the copy, as
    // cutInto does by holding the source's mutex.
    Lock lock(mutex_);
    iqblock::copyFrom(mdata_, src, first, count, src_channel, dst_channel);
}

bool IQData::forceFloat() {
    Lock lock(mutex_);
    return iqblock::toCF32(mdata_, 0);
}

void IQData::forceCS16() {
    Lock lock(mutex_);
    iqblock::toCS16(mdata_);
}

bool IQData::setLength(long n, int channels) {
    Lock lock(mutex_);
    return iqblock::setLength(mdata_, n, channels);
}

TYPECPX IQData::get(unsigned index, int channel) {
    Lock lock(mutex_);
    return iqblock::getSample(mdata_, index, channel);
}

void IQData::set(unsigned index, TYPECPX value, int channel) {
    Lock lock(mutex_);
    iqblock::setSample(mdata_, index, value, channel);
}

FloatBlock* IQData::getReal(int channel) {
    Lock lock(mutex_);
    return iqblock::component(mdata_, channel, false);
}

FloatBlock* IQData::getImag(int channel) {
    Lock lock(mutex_);
    return iqblock::component(mdata_, channel, true);
}

iqblock::JoinResult IQData::append(IQData& other) {
    std::unique_lock<std::mutex> la(mutex_, std::defer_lock);
    std::unique_lock<std::mutex> lb(other.mutex_, std::defer_lock);
    // One mutex cannot be locked twice by the same thread, so appending an object to itself takes
    // a single lock. For two objects std::lock avoids the deadlock of a.append(b) running against
    // b.append(a).
    if (this == &other)
        la.lock();
    else
        std::lock(la, lb);
    return iqblock::append(mdata_, other.mdata_);
}

bool IQData::cutInto(IQData& piece, uint64_t start, uint64_t count, int channel) {
    Lock lock(mutex_);
    const CpxBlock* b = mdata_;
    const uint64_t length = b ? b->length : 0;
    if (count == 0) count = length;
    // A count of 0 has become the full length by now, so it only fits with start 0: with 1000
    // samples, start 10 and count 0 give 1010 > 1000 and false. An empty object accepts 0, 0 and
    // leaves the piece untouched.
    if (start + count > length) return false;
    // The piece locks its own mutex inside this call while ours is held, so it must be a different
    // object.
    if (b) piece.setFromIQData(b, unsigned(start), unsigned(count), channel > 0 ? channel : 0, 0);
    return true;
}

double IQData::rmsDb(int channel) {
    Lock lock(mutex_);
    return iqblock::rmsDb(mdata_, channel);
}

uint64_t IQData::copySamples(int64_t start, void* buf, uint64_t n, bool write) {
    Lock lock(mutex_);
    return iqblock::copySamples(mdata_, start, buf, n, write);
}

double IQData::durationSeconds() {
    Lock lock(mutex_);
    return iqblock::durationSeconds(mdata_);
}

namespace {

// Expects the caller to hold the mutex. Methods already under the lock use this instead of
// position(), which would lock again.
IQData::Position positionOf(const CpxBlock* b) {
    return b ? IQData::Position{b->gps_fix != 0, b->latitude, b->longitude, b->altitude} : IQData::Position{};
}

} // namespace

IQData::Position IQData::position() {
    Lock lock(mutex_);
    return positionOf(mdata_);
}

bool IQData::excerpt(uint64_t start, uint64_t count, int channel, Excerpt& td) {
    Lock lock(mutex_);
    CpxBlock* b = mdata_;
    const int channels = b ? b->channels : 1;
    if (channel < 0 || channel >= channels) return false;
    const uint64_t length = b ? b->length : 0;
    if (count == 0) count = std::min<uint64_t>(length, 65536);
    if (b) iqblock::toCF32(b, 0);
    count = std::min(count, length);
    // The count was cut to the length just before, so start 0 always fits. With 1000 samples,
    // start 900 and count 200 reach 1100, and the excerpt becomes samples 0 to 199.
    if (start + count > length) start = 0;
    td.channel = channel;
    td.start = start;
    if (b) {
        td.rate = b->samplerate;
        td.centre = b->center_freq;
        td.ts = b->timestamp;
        td.pos = positionOf(b);
        // The result of the conversion above was not looked at, so the type is tested here before
        // the buffer is read as CF32. Otherwise the header values are returned with no samples,
        // still as true.
        if (count > 0 && b->type == CF32 && b->data) {
            const TYPECPX* x = static_cast<const TYPECPX*>(channelData(b, size_t(channel))) + start;
            iqblock::scaledComponent(x, size_t(count), false, td.i_scale, td.si);
            iqblock::scaledComponent(x, size_t(count), true, td.q_scale, td.sq);
        }
    }
    return true;
}

std::vector<std::string> IQData::describe() {
    Lock lock(mutex_);
    return iqblock::describe(mdata_, name_);
}

bool IQData::transferToQueue(ConsumerProducerQueue<CpxBlock*>* queue) {
    if (!queue) return false;
    // Held through the whole wait for room, so other threads calling a locking method of this
    // object block until the move ends.
    Lock lock(mutex_);
    if (!mdata_) return false;
    // This test only decides on the waiting mark and a garbage collection before a likely pause;
    // enqueue does the waiting itself.
    if (queue->isFull()) {
        if (task_) task_->markState(DukThread::tsWaiting);
        if (ctx_) duk_gc(ctx_, 0);
    }
    // A kill, or the queue's closing, ends the wait at once; the block then
    // stays here.
    const bool moved = iqblock::enqueue(mdata_, queue, task_);
    if (task_) task_->markState(DukThread::tsRunning);
    return moved;
}

// Waits without holding the mutex, so the object stays usable with its old block. That block is
// replaced only at the end, by setIQData, and is kept on false or on a kill.
bool IQData::setFromQueue(CpxSampleQueue* queue, const std::function<bool()>& ended) {
    if (!queue) return false;
    CpxBlock* b = queue->tryPop();
    if (!b) {
        if (ended && ended()) return false;
        if (task_) task_->markState(DukThread::tsWaiting);
        if (ctx_) duk_gc(ctx_, 0);
        // Bounded steps: a feed that ends while we wait is seen within one.
        KillSignal* signal = task_ ? task_->stopSignal() : nullptr;
        while (!b) {
            if (signal) {
                SignalList::Entry entry(queue->itemWaiters(), signal);
                // The predicate itself pops, so a block that arrives is already in b when the wait
                // ends. A closed queue ends the wait as well.
                signal->waitFor(100, [&] { return (b = queue->tryPop()) != nullptr || queue->isClosed(); });
            } else {
                b = queue->popTimed(100);
            }
            if (b) break;
            // A kill stops without another pop. After a close or the feed's end, one last tryPop
            // catches a block added since the wait: if it finds one, the condition is false and
            // the loop ends through b; if not, it breaks empty-handed.
            if ((task_ && task_->shouldStop()) || ((queue->isClosed() || (ended && ended())) && !(b = queue->tryPop())))
                break;
        }
    }
    if (task_) {
        try {
            task_->markState(DukThread::tsRunning);  // "Task killed" after a kill
        } catch (...) {
            // The block has left the queue but has not reached the object, so it must be put back
            // or freed before the exception goes on.
            if (b && !queue->tryAdd(b)) CpxBlockFree(b);  // nobody got it
            throw;
        }
    }
    if (!b) return false;
    setIQData(b);
    return true;
}

// ---------------------------------------------------------------------------
// Analyses

bool IQData::getPowerSpectrum(Spectrum& out, int n, int64_t samples, int channel, bool holds) {
    Lock lock(mutex_);
    CpxBlock* b = mdata_;
    out.has_block = b != nullptr;
    if (!b) return false;
    // Filled before the size check, so a request for 1024 points from a 1000-sample block returns
    // false but still reports rate, frequency, time and position.
    out.rate = b->samplerate;
    out.centre = b->center_freq;
    out.ts = b->timestamp;
    out.pos = positionOf(b);
    // Nothing is allocated for a size the block cannot fill.
    if (n < 1 || b->length < uint32_t(n)) return false;
    // Created on first use and kept for later calls; the mutex keeps two analyses from using it at
    // once.
    if (!fft_) fft_ = std::make_unique<iqanalysis::FFTCache>();
    out.average.assign(size_t(n), 0.0);
    if (holds) {
        out.max_hold.assign(size_t(n), 0.0f);
        out.min_hold.assign(size_t(n), 0.0f);
    }
    const bool ok = iqanalysis::powerSpectrum(*fft_, b, out.average.data(), holds ? out.max_hold.data() : nullptr,
                                              holds ? out.min_hold.data() : nullptr, n, &out.segments, samples,
                                              channel);
    // Empties the preallocated vectors so that a failed analysis does not look like n valid
    // points.
    if (!ok) {
        out.average.clear();
        out.max_hold.clear();
        out.min_hold.clear();
    }
    return ok;
}

bool IQData::getAC(Autocorrelation& out, int size, int channel) {
    Lock lock(mutex_);
    CpxBlock* b = mdata_;
    // Unlike getPowerSpectrum, a refused size leaves `out` wholly untouched.
    if (!b || size < 5 || b->length < uint32_t(size)) return false;
    out.rate = b->samplerate;
    out.ts = b->timestamp;
    out.pos = positionOf(b);
    if (!fft_) fft_ = std::make_unique<iqanalysis::FFTCache>();
    out.ac.assign(size_t(size), 0.0f);
    return iqanalysis::autocorrelation(*fft_, b, out.ac.data(), size, &out.iterations, &out.factor, channel);
}

bool IQData::filter(const float* taps, int count) {
    Lock lock(mutex_);
    return iqanalysis::firFilter(mdata_, taps, count);
}

void IQData::shiftBy(float hz, int channel) {
    Lock lock(mutex_);
    iqanalysis::shiftBy(mdata_, hz, channel);
}

// ---------------------------------------------------------------------------
// Files and upload

std::string IQData::mappedPath(const char* path) const {
    SourceLoader* loader = task_ ? task_->getSourceLoader() : nullptr;
    // The loader is passed on only when it can store files; otherwise the mapping gets null.
    return mapScriptPath(loader && loader->canStoreFiles() ? loader : nullptr, path);
}

bool IQData::loadFromFile(const char* path) {
    if (!path || !*path) return false;
    // Set before loading, so the name stays even if the load fails; a name already given is kept.
    if (name_.empty()) name_ = std::string("FILE:") + path;
    // Reads the file without the mutex and takes both the script's path and the mapped one. The
    // old block remains available until the new one is ready.
    const iqfiles::Loaded got = iqfiles::loadWhole(path, mappedPath(path).c_str());
    // An empty recording drops the held block, yet the method still returns false when no block
    // came with it.
    if (got.empty_recording) setIQData(nullptr);
    if (!got.block) return false;  // a bad file: the held block stays
    setIQData(got.block);
    return true;
}

bool IQData::saveToFile(const char* path, bool append, int channel) {
    if (!path || !*path) return false;
    const std::string file = mappedPath(path);
    // A wait for another save of the same file ends on the task's kill.
    ThreadStopScope stop(task_);
    // The block is written from where it lies, under the lock for the whole
    // save: no copy of it is made.
    Lock lock(mutex_);
    if (!mdata_ || !mdata_->data || mdata_->length == 0) return false;
    // Converts the held block in place, so it remains CF32 after the save.
    if (!iqblock::toCF32(mdata_, 0)) return false;
    return iqfiles::saveWhole(mdata_, path, file.c_str(), append, channel);
}

bool IQData::httpUpload(const char* url) {
    if (!url || !*url) return false;
    SerializedBlock* rec;
    {
        Lock lock(mutex_);
        if (!mdata_ || !mdata_->data) return false;
        // The record is separate memory, so the lock can end before the slow upload and the block
        // may change or go meanwhile.
        rec = serializeBlock(mdata_);
    }
    if (!rec) return false;
    const bool ok = VMSystem::getInstance()->performHTTPUpload(url, rec->data, size_t(rec->size));
    // The data goes first, because its pointer is stored in the record freed next.
    free(rec->data);
    free(rec);
    return ok;
}

