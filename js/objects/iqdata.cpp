/*
 * Holds one block of complex samples per script object and lets scripts load, cut, analyse, save,
 * upload and queue it. In the upper part a mutex guards the block pointer mdata_; the operations
 * take the lock and hand the block to iqblock or iqanalysis. In the lower part free functions
 * translate script arguments, call those locked methods and push the answer. Larger results are
 * first gathered into a plain struct under the lock and pushed to the script heap after it is
 * released, so a heap error cannot leave the mutex locked. The mutex is not recursive: code that
 * holds it must not call another locking method of the same object.
 */
#include "js/objects/iqdata.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sndfile.h>
#include <sys/stat.h>

#include <cctype>

#include "base/clock.h"
#include "base/iq_record.h"
#include "js/jstask.h"
#include "js/objects/iqqueue.h"
#include "js/objects/samples.h"
#include "js/script_values.h"
#include "js/sourceloader.h"
#include "js/vmsystem.h"
#include "radio/iq_file_readers.h"
#include "radio/iq_file_writers.h"
#include "radio/sound_files.h"

// Atomic because objects may be made in several task threads at once. The constructors take the
// value before the increment, so the first id is 0.
std::atomic<int32_t> IQData::seq_gen{0};

// ===========================================================================
// Set-up and ownership
// ===========================================================================

IQData::IQData() : id_(seq_gen++) {}

// The default constructor leaves the context and task unset, whereas script objects get both here.
// Methods that wait, map paths or change the task state therefore test task_ and ctx_ before using
// them.
IQData::IQData(duk_context* ctx, JSTask* task, const char* name)
    : id_(seq_gen++), ctx_(ctx), name_(name ? name : ""), task_(task) {}

IQData::~IQData() { CpxBlockFree(mdata_); }

std::string IQData::getName() const { return name_; }

void IQData::setName(const char* name) {
    if (name) name_ = name;
}

// Takes ownership of block and frees the one held before; null just empties the object. The test
// for the same pointer is needed, as otherwise the block would be freed and then kept.
void IQData::setIQData(CpxBlock* block) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (block == mdata_) return;
    CpxBlockFree(mdata_);
    mdata_ = block;
}

// With free_block false the pointer is dropped without freeing, which is for a caller that has
// already taken the block over. Calling it so in any other case loses the memory.
void IQData::clearIQData(bool free_block) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!mdata_) return;
    if (free_block) CpxBlockFree(mdata_);
    mdata_ = nullptr;
}

// Lends the block without giving it away. The lock ends on return, so the pointer holds just until
// something replaces, clears or queues the block, and the caller must not free it. Asking for CF32
// converts the held block itself, so later users see the new format too.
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

// An empty object counts as having one channel, so channel 0 passes the range check in the
// script's part() even before any samples are there. The other getters here answer 0 when there is
// no block.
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

// The rate lives in the block, not in this object: without a block the call changes nothing, and a
// block set later brings its own rate. The centre frequency below follows the same rule.
void IQData::setSampleRate(int64_t hz) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mdata_) mdata_->samplerate = hz;
}

void IQData::setCenterFrequency(int64_t hz) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mdata_) mdata_->center_freq = hz;
}

// Stores a copy of the text as the block's attributes; null is stored as an empty text. The copy
// is made before the lock and before the old text is freed, so a failed allocation leaves the
// earlier attributes in place.
bool IQData::storeJSON(const char* text) {
    char* copy = strdup(text ? text : "");
    if (!copy) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // Attributes need a block to live in, so an empty object gets a one-channel CF32 block without
    // samples. When that fails too, the copy has no owner yet and must be freed here.
    if (!mdata_ && !(mdata_ = CpxBlockAlloc(0, 1, CF32))) {
        free(copy);
        return false;
    }
    free(mdata_->attributes);
    mdata_->attributes = copy;
    return true;
}

// Copies the text out under the lock, so the caller keeps no pointer into a block that another
// thread may replace. False means that no attributes were ever set, which differs from an empty
// text.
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

// The lock covers the destination alone. The caller must keep src alive and unchanged during the
// copy, as cutInto() does by holding the lock of the object that owns src.
void IQData::setFromIQData(const CpxBlock* src, unsigned first, unsigned count, int src_channel, int dst_channel) {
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

// The returned block belongs to the caller; the script's getReal() and getImag() pass it on to a
// Samples object. Null means there is nothing to pass on.
FloatBlock* IQData::getReal(int channel) {
    Lock lock(mutex_);
    return iqblock::component(mdata_, channel, false);
}

FloatBlock* IQData::getImag(int channel) {
    Lock lock(mutex_);
    return iqblock::component(mdata_, channel, true);
}

// Both objects must stay locked while samples go from one to the other. std::lock takes the two
// mutexes without deadlock even if another thread appends the same pair the other way round.
// Appending an object to itself locks once, since a second lock of the same std::mutex by one
// thread is undefined.
iqblock::JoinResult IQData::append(IQData& other) {
    std::unique_lock<std::mutex> la(mutex_, std::defer_lock);
    std::unique_lock<std::mutex> lb(other.mutex_, std::defer_lock);
    if (this == &other)
        la.lock();
    else
        std::lock(la, lb);
    return iqblock::append(mdata_, other.mdata_);
}

// Copies count samples from start into channel 0 of piece. A count of 0 stands for the full
// length, so it goes with start 0. Any channel of 0 or below reads channel 0, which is how the -1
// accepted by the script's part() is served. An empty object with start 0 succeeds and leaves
// piece as it was.
bool IQData::cutInto(IQData& piece, uint64_t start, uint64_t count, int channel) {
    Lock lock(mutex_);
    const CpxBlock* b = mdata_;
    const uint64_t length = b ? b->length : 0;
    if (count == 0) count = length;
    if (start + count > length) return false;
    // setFromIQData() locks piece while this object's lock is held, so piece must be another
    // object. It should also be one that no other thread uses yet, as with the fresh object made
    // by part(), so that the order of the two locks cannot matter.
    if (b) piece.setFromIQData(b, unsigned(start), unsigned(count), channel > 0 ? channel : 0, 0);
    return true;
}

double IQData::rmsDb(int channel) {
    Lock lock(mutex_);
    return iqblock::rmsDb(mdata_, channel);
}

// The flag write gives the direction: true copies from buf into the block, false from the block
// into buf. buf must have room for n CF32 samples; the result is the number copied, which the
// script functions return unchanged.
uint64_t IQData::copySamples(int64_t start, void* buf, uint64_t n, bool write) {
    Lock lock(mutex_);
    return iqblock::copySamples(mdata_, start, buf, n, write);
}

double IQData::durationSeconds() {
    Lock lock(mutex_);
    return iqblock::durationSeconds(mdata_);
}

IQData::Position IQData::position() {
    Lock lock(mutex_);
    const CpxBlock* b = mdata_;
    return b ? Position{b->gps_fix != 0, b->latitude, b->longitude, b->altitude} : Position{};
}

namespace {

// Turns one component into integers of -1000 to 1000, relative to its largest magnitude m. With m
// = 0.5, a sample of 0.25 becomes 0.25 / 0.5 * 1000 = 500 and scale is 500. The sample comes back
// as out * scale / 1e6, here 500 * 500 / 1e6 = 0.25.
void scaleComponent(const TYPECPX* x, size_t n, bool imag, float& scale, std::vector<int32_t>& out) {
    float m = 0;
    for (size_t k = 0; k < n; k++) m = std::max(m, std::fabs(imag ? x[k].im : x[k].re));
    // A component that is practically zero is not divided by its peak, which would be a division
    // by zero or blow up noise. It uses a divisor of 1 and scale 1000, for which out * scale / 1e6
    // still gives the sample.
    const bool tiny = m < 1e-9f;
    scale = tiny ? 1000.0f : 1000.0f * m;
    const float div = tiny ? 1.0f : m;
    out.resize(n);
    for (size_t k = 0; k < n; k++) out[k] = int32_t(std::trunc((imag ? x[k].im : x[k].re) / div * 1000.0f));
}

} // namespace

// Fills td with a stretch of one channel, scaled for the script's toJSON(). False is returned just
// for a channel that does not exist; an empty object still succeeds for channel 0 and gives empty
// sample arrays.
bool IQData::excerpt(uint64_t start, uint64_t count, int channel, Excerpt& td) {
    Lock lock(mutex_);
    CpxBlock* b = mdata_;
    const int channels = b ? b->channels : 1;
    if (channel < 0 || channel >= channels) return false;
    const uint64_t length = b ? b->length : 0;
    // A count of 0 asks for the whole block, but for no more than 65536 samples. An explicit count
    // has no such limit and is merely cut to the block's length further down.
    if (count == 0) count = std::min<uint64_t>(length, 65536);
    if (b) iqblock::toCF32(b, 0);
    count = std::min(count, length);
    // A stretch that would run past the end is moved to the beginning, not shortened. With a
    // length of 1000, start 900 and count 200 give samples 0 to 199, and td.start then reports 0
    // so the caller can tell.
    if (start + count > length) start = 0;
    td.channel = channel;
    td.start = start;
    if (b) {
        td.rate = b->samplerate;
        td.centre = b->center_freq;
        td.ts = b->timestamp;
        td.pos = Position{b->gps_fix != 0, b->latitude, b->longitude, b->altitude};
        // The result of the conversion above is not tested there; the type is checked here
        // instead. A block that could not become CF32 must not be read as complex floats, so its
        // arrays stay empty while rate, time and position are still filled in.
        if (count > 0 && b->type == CF32 && b->data) {
            const TYPECPX* x = static_cast<const TYPECPX*>(channelData(b, size_t(channel))) + start;
            scaleComponent(x, size_t(count), false, td.i_scale, td.si);
            scaleComponent(x, size_t(count), true, td.q_scale, td.sq);
        }
    }
    return true;
}

// Builds the text lines under the lock and returns them, so the slow part, sending them to a
// console, happens after the lock is gone. Lines are formatted in a buffer of 1024 bytes, so long
// attribute texts are cut to 1023 characters.
std::vector<std::string> IQData::describe() {
    std::vector<std::string> out;
    char buf[1024];
    auto line = [&](const char* fmt, auto... args) {
        snprintf(buf, sizeof buf, fmt, args...);
        out.emplace_back(buf);
    };
    std::lock_guard<std::mutex> lock(mutex_);
    const CpxBlock* b = mdata_;
    const int64_t rate = b ? b->samplerate : 0;
    const int64_t ts = b ? b->timestamp : 0;
    const uint32_t length = b ? b->length : 0;
    const int64_t centre = b ? b->center_freq : 0;
    line("%s", "IQData object dump:");
    line(" name       : %s", name_.c_str());
    // The unit changes above 1 MHz, not at it: 1000000 prints as "1000000 Hz", 2400000 as "2.400
    // MHz". The centre frequency below switches at the limit itself, so 1000000 prints there as
    // "1.000 MHz".
    if (rate <= 1000000)
        line(" sample rate: %ld Hz", long(rate));
    else if (rate < 1000000000)
        line(" sample rate: %.3f MHz", double(rate) * 1e-6);
    else
        line(" sample rate: %.3f GHz", double(rate) * 1e-9);
    // The timestamp is in milliseconds: 1500 gives second 1 and "+500 ms". The date is shown in
    // the machine's local time zone, and stays empty if the conversion fails.
    time_t secs = time_t(ts / 1000);
    struct tm tmv;
    char when[64] = "";
    if (localtime_r(&secs, &tmv)) strftime(when, sizeof when, "%d/%m/%Y - %H:%M:%S", &tmv);
    line(" Timestamp  : %s +%03d ms", when, int(ts % 1000));
    line(" length     : %d samples", int(length));
    if (centre >= 1000000000)
        line(" Center Frq : %.6f GHz", double(centre) / 1e9);
    else if (centre >= 1000000)
        line(" Center Frq : %.3f MHz", double(centre) / 1e6);
    else if (centre >= 1000)
        line(" Center Frq : %.3f kHz", double(centre) / 1000.0);
    else
        line(" Center Frq : %ld Hz", long(centre));
    line(" Channels   : %d", b ? int(b->channels) : 1);
    if (b && rate > 0)
        line(" duration   : %.3f secs. [%.1f msecs]", double(length) / double(rate),
             double(length) * 1000.0 / double(rate));
    else
        line("%s", " duration   : 0 secs.");
    if (b) {
        line(" From stream: %s", b->from_stream ? "Yes" : "No");
        switch (b->type) {
        case CF32: line("%s", " Internal format : CF32"); break;
        case CS16T: line("%s", " Internal format : CS16"); break;
        case CS8T: line("%s", " Internal format : CS8"); break;
        default: break;
        }
        if (b->gps_fix) {
            line("%s", " GPS status : FIX");
            line(" Latitude   : %.7f degs N", b->latitude);
            line(" Longitude  : %.7f degs E", b->longitude);
            line(" Altitude   : %.1f meters", b->altitude);
        } else {
            line("%s", " GPS status : NO fix");
        }
    }
    if (b && b->attributes) {
        line("%s", " Attribute  :");
        line("%s", b->attributes);
    } else {
        line("%s", " Attribute  : not set");
    }
    return out;
}

// Gives the held block to the queue, waiting when it is full. The mutex stays held through that
// wait, so the block being handed over cannot be replaced or freed by another thread meanwhile.
// False means that there was no queue, no block or no handover.
bool IQData::transferToQueue(ConsumerProducerQueue<CpxBlock*>* queue) {
    if (!queue) return false;
    Lock lock(mutex_);
    if (!mdata_) return false;
    if (queue->isFull()) {
        // The task is marked waiting just when the queue is already full. The collection runs
        // before the wait, so that script objects no longer reachable can go instead of staying
        // through it.
        if (task_) task_->markState(DukThread::tsWaiting);
        if (ctx_) duk_gc(ctx_, 0);
    }
    // A kill, or the queue's closing, ends the wait at once; the block then
    // stays here.
    const bool moved = iqblock::enqueue(mdata_, queue, task_);
    // Going back to running may throw if the task was killed. It comes after enqueue() has settled
    // who owns the block, and the lock is released as the exception unwinds.
    if (task_) task_->markState(DukThread::tsRunning);
    return moved;
}

// Replaces the held block with the next one from the queue, waiting if need be. The wait runs
// without the object's mutex, which setIQData() takes at the end. False leaves the held block as
// it was. The optional ended tells that nobody will feed the queue any more.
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
                // The condition itself takes the block out of the queue and into b, so a true
                // answer may already carry ownership. Do not turn it into a mere test or evaluate
                // it again after success, as a second pop would overwrite b and lose a block. A
                // closed queue also ends this step.
                signal->waitFor(100, [&] { return (b = queue->tryPop()) != nullptr || queue->isClosed(); });
            } else {
                b = queue->popTimed(100);
            }
            if (b) break;
            // A task told to stop leaves without another pop. If the queue is closed or its feed
            // has ended, one last tryPop() is made, because a block may have been added between
            // the timeout and this test. If it finds one, the condition is false and the loop ends
            // through b.
            if ((task_ && task_->shouldStop()) || ((queue->isClosed() || (ended && ended())) && !(b = queue->tryPop())))
                break;
        }
    }
    if (task_) {
        try {
            task_->markState(DukThread::tsRunning);  // "Task killed" after a kill
        } catch (...) {
            // At this point b belongs to nobody but this function. When the kill makes markState()
            // throw, the block is offered back to the queue for another reader, and freed if the
            // queue does not take it.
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
    // The block's data is copied before the size is checked, so that a refused request still tells
    // the script the rate, time and position. has_block separates a block that is too short from
    // no block at all.
    out.has_block = b != nullptr;
    if (!b) return false;
    out.rate = b->samplerate;
    out.centre = b->center_freq;
    out.ts = b->timestamp;
    out.pos = Position{b->gps_fix != 0, b->latitude, b->longitude, b->altitude};
    // Nothing is allocated for a size the block cannot fill.
    if (n < 1 || b->length < uint32_t(n)) return false;
    // The FFT cache is made on first use and kept for later calls. It is used with the mutex held,
    // so two threads cannot work in it at once through the same object.
    if (!fft_) fft_ = std::make_unique<iqanalysis::FFTCache>();
    out.average.assign(size_t(n), 0.0);
    // The hold arrays are sized just when asked for, and null pointers tell powerSpectrum() to
    // leave them out. After a failure the three arrays are cleared, so no half-computed values are
    // left in out.
    if (holds) {
        out.max_hold.assign(size_t(n), 0.0f);
        out.min_hold.assign(size_t(n), 0.0f);
    }
    const bool ok = iqanalysis::powerSpectrum(*fft_, b, out.average.data(), holds ? out.max_hold.data() : nullptr,
                                              holds ? out.min_hold.data() : nullptr, n, &out.segments, samples,
                                              channel);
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
    // The order of the tests matters: size is known to be at least 5 before it is cast to
    // unsigned, where a negative number would turn into a huge one. Smaller sizes are refused, and
    // on refusal out stays untouched.
    if (!b || size < 5 || b->length < uint32_t(size)) return false;
    out.rate = b->samplerate;
    out.ts = b->timestamp;
    out.pos = Position{b->gps_fix != 0, b->latitude, b->longitude, b->altitude};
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

namespace {

// The upper-cased first `limit` bytes of a path, for the format markers.
std::string markers(const char* path, size_t limit) {
    std::string up(path, strnlen(path, limit));
    for (char& c : up) c = char(std::toupper(static_cast<unsigned char>(c)));
    return up;
}

// The marker may stand anywhere in the text, not just at its end. Callers test the markers in a
// fixed order and the first hit decides, so "a.wav.cf32" is handled as WAV.
bool has(const std::string& text, const char* marker) { return text.find(marker) != std::string::npos; }

// A new one-channel CF32 block over `data` (taken over) of n samples,
// stamped now; null (data freed) when it cannot be had.
CpxBlock* loadedBlock(TYPECPX* data, uint64_t n, int64_t rate, int64_t centre) {
    // The count is limited to INT32_MAX because capacity is a signed 32-bit field. data is
    // released with free() on failure, so it must come from malloc() or its relatives.
    CpxBlock* b = n > 0 && n <= uint64_t(INT32_MAX) ? CpxBlockAlloc(0, 1, CF32) : nullptr;
    if (!b) {
        free(data);
        return nullptr;
    }
    b->id = 0;
    b->data = data;
    b->length = uint32_t(n);
    b->capacity = int32_t(n);
    b->timestamp = getTimeStamp();
    b->samplerate = rate;
    b->center_freq = centre;
    return b;
}

// Converts to an integer toward zero: 1.9 gives 1. NaN, infinities and magnitudes of 9.2e18 or
// more give 0, since casting a double outside the int64_t range is undefined; the limit lies just
// below 2^63.
int64_t truncated(double v) { return std::isfinite(v) && std::fabs(v) < 9.2e18 ? int64_t(v) : 0; }

// A flat writer that counts what reaches its file, so that a failed open or
// write is known to the caller.
class CountingWriter : public FlatIQFileWriter {
public:
    using FlatIQFileWriter::FlatIQFileWriter;
    uint64_t written = 0;

protected:
    // Counts what was really written, so a short write adds its true size and an error (a result
    // of 0 or less) adds nothing. saveToFile() compares the sum with the size it expects.
    long rawWrite(int fd, const char* data, size_t bytes) override {
        const long n = FlatIQFileWriter::rawWrite(fd, data, bytes);
        if (n > 0) written += uint64_t(n);
        return n;
    }
};

// What tells a file written now from one left by an earlier save.
struct FileMark {
    bool exists = false;
    struct stat st {};
    explicit FileMark(const std::string& path) { exists = stat(path.c_str(), &st) == 0; }
    // Equal inode, size and modification time mean that the file was not touched. If either file
    // is missing the answer is false, so a file that did not exist before the save counts as new.
    bool sameAs(const FileMark& o) const {
        return exists && o.exists && st.st_ino == o.st.st_ino && st.st_size == o.st.st_size &&
               st.st_mtim.tv_sec == o.st.st_mtim.tv_sec && st.st_mtim.tv_nsec == o.st.st_mtim.tv_nsec;
    }
};

// Whether path holds a two-channel WAV file of `frames` frames.
bool wavHolds(const std::string& path, uint32_t frames) {
    SF_INFO info{};
    SNDFILE* f = openSoundFile(path.c_str(), SFM_READ, &info);
    if (!f) return false;
    sf_close(f);
    return info.channels == 2 && info.frames == sf_count_t(frames);
}

} // namespace

// Lets the task's source loader translate the path; without a task, or when its loader cannot
// store files, the path is used as given. The buffer is terminated on both sides of the call, so
// it can be read as a text whatever mapPath() leaves in it.
std::string IQData::mappedPath(const char* path) const {
    SourceLoader* loader = task_ ? task_->getSourceLoader() : nullptr;
    if (!loader || !loader->canStoreFiles()) return path;
    char mapped[4096];
    mapped[0] = 0;
    loader->mapPath(path, mapped);
    mapped[sizeof mapped - 1] = 0;
    return mapped;
}

// Chooses a reader by the marker in the path, which is tested on the path as given and not on the
// mapped one. The readers' sample buffers go to loadedBlock(), which owns or frees them. An
// unnamed object takes the path as its name even if the load then fails.
bool IQData::loadFromFile(const char* path) {
    if (!path || !*path) return false;
    if (name_.empty()) name_ = std::string("FILE:") + path;
    const std::string up = markers(path, 4095);
    const std::string file = mappedPath(path);
    CpxBlock* b = nullptr;
    if (has(up, ".WAV")) {
        WaveIQFileReader r(file.c_str());
        const int64_t frames = r.getSampleCount();
        const int64_t rate = int64_t(r.getSampleRate());
        if (TYPECPX* data = r.readAll()) b = loadedBlock(data, uint64_t(frames), rate, 0);
    } else if (has(up, ".CF32") || has(up, ".FC32") || has(up, ".IQ32") || has(up, ".CS16")) {
        const bool floats = has(up, ".CF32") || has(up, ".FC32") || has(up, ".IQ32");
        FlatIQFileReader r(file.c_str(), 0);
        // These flat files are loaded with a rate of 1000000 Hz and a centre of 0. A script that
        // knows better sets both after loading.
        if (TYPECPX* data = r.readAll(floats ? 0 : 1))
            b = loadedBlock(data, uint64_t(r.getSampleCount()), 1000000, 0);
    } else if (has(up, ".SDR")) {
        FlatIQFileReader r(file.c_str(), 2);
        b = r.nextBlock(65536);  // a bad first record: the held block stays
    } else {
        IQFileReader r(file.c_str());
        // This branch, for paths with none of the markers above, empties the object when the file
        // has no samples. The other branches leave the held block in place when they fail.
        if (r.getTotalSamples() == 0) {
            setIQData(nullptr);
            return false;
        }
        const uint64_t n = r.readAll();
        TYPECPX* data = r.getAllData();
        if (data) b = loadedBlock(data, n, truncated(r.getSampleRate()), truncated(r.getCenterFrequency()));
    }
    if (!b) return false;
    setIQData(b);
    return true;
}

// Writes one channel and reports success just when the output can be shown to be complete. The
// format comes from the marker in the path, and a path without a known one is refused before a
// writer is made. The held block is converted to CF32 first and stays so afterwards.
bool IQData::saveToFile(const char* path, bool append, int channel) {
    if (!path || !*path) return false;
    const std::string up = markers(path, 1023);
    const std::string file = mappedPath(path);
    const int ch = channel > 0 ? channel : 0;
    // The block is written from where it lies, under the lock for the whole
    // save: no copy of it is made.
    Lock lock(mutex_);
    if (!mdata_ || !mdata_->data || mdata_->length == 0) return false;
    if (!iqblock::toCF32(mdata_, 0)) return false;
    const CpxBlock* b = mdata_;
    if (has(up, ".WAV")) {
        if (append) {
            fprintf(stderr, "Append mode not supported in .WAV files. File [%s] truncated", path);
            fflush(stderr);
        }
        // A channel that the block lacks gives 0 frames, which makes the result below false
        // whatever was written.
        const uint32_t frames = ch < b->channels ? b->length : 0;
        const FileMark before(file);
        WaveIQWriter w(file.c_str(), false);
        w.write(b, ch);
        w.doClose();
        return frames > 0 && !FileMark(file).sameAs(before) && wavHolds(file, frames);
    }
    FlatIQFileWriter::iqFormat format;
    // The size to be written is worked out beforehand for the chosen format. A thousand samples
    // make 8000 bytes as CF32, where one sample is two 4-byte floats. A missing channel makes this
    // 0, and the final test refuses 0.
    uint64_t expected;
    const uint64_t n = ch < b->channels ? b->length : 0;
    if (has(up, ".CF32") || has(up, ".FC32") || has(up, ".IQ32")) {
        format = FlatIQFileWriter::iqCF32;
        expected = n * sizeof(TYPECPX);
    } else if (has(up, ".CS16")) {
        format = FlatIQFileWriter::iqCS16;
        expected = n * sizeof(CS16);
    } else if (has(up, ".CS8")) {
        format = FlatIQFileWriter::iqCS8;
        expected = n * sizeof(CS8b);
    } else if (has(up, ".SDR")) {
        format = FlatIQFileWriter::iqRecord;
        const uint64_t text = b->attributes ? strlen(b->attributes) : 0;
        // A record counts the samples of all the block's channels, not just the chosen one, plus
        // the header and 4 bytes more. Attributes add their length and a closing zero: a text of
        // 10 characters adds 11 bytes, an empty one none. This must follow the record writer if
        // its layout changes.
        expected = kRecordHeaderBytes + 4 + uint64_t(b->length) * b->channels * sizeof(TYPECPX) +
                   (text > 0 ? text + 1 : 0);
    } else {
        return false;
    }
    CountingWriter w(file.c_str(), format, !append);
    w.write(b, ch);
    w.doClose();
    return expected > 0 && w.written == expected;
}

bool IQData::httpUpload(const char* url) {
    if (!url || !*url) return false;
    SerializedBlock* rec;
    {
        // The block is serialized under the lock and sent after it is released, so a slow network
        // does not hold up other users of the object. The record is a separate allocation: its
        // data and then the record itself have to be freed here, whether or not the upload worked.
        Lock lock(mutex_);
        if (!mdata_ || !mdata_->data) return false;
        rec = serializeBlock(mdata_);
    }
    if (!rec) return false;
    const bool ok = VMSystem::getInstance()->performHTTPUpload(url, rec->data, size_t(rec->size));
    free(rec->data);
    free(rec);
    return ok;
}

// ===========================================================================
// Script glue: each method translates its arguments and makes one call.
//
// Engine calls may long-jump (a full heap, a throwing valueOf), skipping C++
// destructors: arguments are read before any C++ object lives, and results
// that need the heap are pushed inside a protected call.
// ===========================================================================

using IQBinding = jsbind::ClassBinding<IQData>;

TAVEX_BINDING(IQData, makeClassBinding<IQData>);

IQData* IQData::createonstack(duk_context* ctx, JSTask* task) {
    return IQBinding::createonstack(ctx, new IQData(ctx, task));
}

// A call from native code or without arguments makes an unnamed object, and a text becomes the
// name. The arguments are not looked at when from_native is set, since the stack then belongs to
// some other call.
IQData* IQData::construct(duk_context* ctx, JSTask* task, bool from_native) {
    if (from_native || duk_get_top(ctx) == 0) return new IQData(ctx, task);
    if (duk_is_string(ctx, 0)) return new IQData(ctx, task, duk_get_string(ctx, 0));
    return nullptr;  // any other argument: an object without native part
}

namespace {

using jsbind::argInt;
using jsbind::argInt64;
using jsbind::needArgs;
using jsbind::protectedPush;

constexpr const char* kName = IQData::kScriptName;

// A sample block that cannot be had: n samples of `channels` channels.
[[noreturn]] void throwRangeError(const char* method, int64_t n, int channels) {
    char text[160];
    snprintf(text, sizeof text, "%s: no memory for %lld samples of %d channel(s)", method, (long long)n, channels);
    throw ScriptRangeError{text};
}

// A non-negative count or position: the magnitude of the argument.
uint64_t argMagnitude(duk_context* ctx, duk_idx_t idx) {
    // The sign is dropped and the fraction cut: -5 and 5.7 both give 5. duk_to_number() may run a
    // script's valueOf and throw, so this must be called before C++ objects that need destruction
    // exist.
    return uint64_t(jsbind::toInt64(std::fabs(duk_to_number(ctx, idx))));
}

void pushPosition(duk_context* ctx, const IQData::Position& p) {
    duk_push_object(ctx);
    duk_push_boolean(ctx, p.fix);
    duk_put_prop_string(ctx, -2, "gps_fix");
    duk_push_number(ctx, p.lat);
    duk_put_prop_string(ctx, -2, "latitude_N");
    duk_push_number(ctx, p.lon);
    duk_put_prop_string(ctx, -2, "longitude_E");
    duk_push_number(ctx, p.alt);
    duk_put_prop_string(ctx, -2, "altitude");
}

void pushArray(duk_context* ctx, const std::vector<int32_t>& v) {
    duk_push_array(ctx);
    for (size_t k = 0; k < v.size(); k++) {
        duk_push_int(ctx, v[k]);
        duk_put_prop_index(ctx, -2, duk_uarridx_t(k));
    }
}

// The toJSON() object of an excerpt.
struct PushExcerpt {
    const IQData::Excerpt& td;
    void operator()(duk_context* ctx) const {
        duk_push_object(ctx);
        duk_push_string(ctx, "timedomain");
        duk_put_prop_string(ctx, -2, "data_type");
        duk_push_int(ctx, td.channel);
        duk_put_prop_string(ctx, -2, "channel");
        duk_push_number(ctx, double(td.start));
        duk_put_prop_string(ctx, -2, "start_pos");
        duk_push_number(ctx, double(td.rate));
        duk_put_prop_string(ctx, -2, "sample_rate");
        duk_push_number(ctx, double(td.centre) / 1e6);
        duk_put_prop_string(ctx, -2, "cente_frequency_mhz");
        duk_push_number(ctx, double(td.ts));
        duk_put_prop_string(ctx, -2, "timestamp");
        pushPosition(ctx, td.pos);
        duk_put_prop_string(ctx, -2, "position");
        duk_push_number(ctx, td.i_scale);
        duk_put_prop_string(ctx, -2, "i_scale");
        duk_push_number(ctx, td.q_scale);
        duk_put_prop_string(ctx, -2, "q_scale");
        pushArray(ctx, td.si);
        duk_put_prop_string(ctx, -2, "samples_i");
        pushArray(ctx, td.sq);
        duk_put_prop_string(ctx, -2, "samples_q");
    }
};

// Sends the lines to the task's console, or to standard output when the object has no task.
duk_ret_t dump(duk_context*, IQData& self) {
    for (const std::string& l : self.describe()) {
        if (self.getTask()) {
            self.getTask()->sendConsole(l.c_str());
        } else {
            printf("%s\n", l.c_str());
            fflush(stdout);
        }
    }
    return 0;
}

duk_ret_t getLength(duk_context* ctx, IQData& self) {
    duk_push_uint(ctx, self.getLength());
    return 1;
}

duk_ret_t forceFloat(duk_context*, IQData& self) {
    self.forceFloat();
    return 0;
}

duk_ret_t getChannelCount(duk_context* ctx, IQData& self) {
    duk_push_int(ctx, self.getChannelCount());
    return 1;
}

duk_ret_t setLength(duk_context* ctx, IQData& self) {
    needArgs(ctx, kName, "setLength", 1);
    const int64_t n = argInt64(ctx, 0);
    const int channels = duk_get_top(ctx) > 1 ? argInt(ctx, 1) : 1;
    if (channels > IQData::kMaxChannels)
        throw ScriptError{"Runtime Error IQData::setLength() maximum number of channels is 16."};
    // Negative or channel-less requests are refused: nothing changes. A
    // block that cannot be had is the script's error.
    if (n > int64_t(INT32_MAX) || (n >= 0 && channels >= 1 && !self.setLength(long(n), channels)))
        throwRangeError("IQData::setLength()", n, channels);
    // Answers with the length that now holds, so a script sees a refused request by getting the
    // old length back.
    duk_push_uint(ctx, self.getLength());
    return 1;
}

duk_ret_t getSampleRate(duk_context* ctx, IQData& self) {
    duk_push_number(ctx, double(self.getSampleRate()));
    return 1;
}

duk_ret_t getCenterFrequency(duk_context* ctx, IQData& self) {
    duk_push_number(ctx, double(self.getCenterFrequency()) / 1e6);
    return 1;
}

duk_ret_t setSampleRate(duk_context* ctx, IQData& self) {
    needArgs(ctx, kName, "setSampleRate", 1, 1);
    self.setSampleRate(int64_t(argMagnitude(ctx, 0)));
    return 0;
}

duk_ret_t setCenterFrequency(duk_context* ctx, IQData& self) {
    needArgs(ctx, kName, "setCenterFrequency", 1, 1);
    double mhz = duk_to_number(ctx, 0);
    // Scripts give MHz and the block keeps Hz: 100.5 becomes 100500000. Negative values become 0
    // here, while setSampleRate() above takes the magnitude.
    if (mhz < 0) mhz = 0;
    self.setCenterFrequency(jsbind::toInt64(mhz * 1e6));
    return 0;
}

// Without native part: the time now.
duk_ret_t getTimestamp(duk_context* ctx) {
    IQData* self = IQBinding::self(ctx);
    duk_push_number(ctx, double(self ? self->getDataTimestamp() : getTimeStamp()));
    return 1;
}

duk_ret_t getDuration(duk_context* ctx, IQData& self) {
    duk_push_number(ctx, self.durationSeconds());
    return 1;
}

duk_ret_t getGPS(duk_context* ctx, IQData& self) {
    pushPosition(ctx, self.position());
    return 1;
}

duk_ret_t rms(duk_context* ctx, IQData& self) {
    const int channel = duk_get_top(ctx) == 1 ? argInt(ctx, 0) : 0;
    duk_push_number(ctx, self.rmsDb(channel));
    return 1;
}

duk_ret_t toCS16(duk_context* ctx, IQData& self) {
    self.forceCS16();
    duk_push_int(ctx, 1);
    return 1;
}

// getSamples / setSamples: float32 I/Q pairs of channel 0 to or from a
// buffer of n = byte length / 8 samples.
duk_ret_t samples(duk_context* ctx, IQData& self, bool write) {
    const int64_t start = argInt64(ctx, 0);
    duk_size_t bytes = 0;
    void* buf = duk_get_buffer_data(ctx, 1, &bytes);
    // Bytes that do not fill a whole sample are ignored: a buffer of 20 bytes holds 2 samples. An
    // argument that is no buffer gives a count of 0.
    const uint64_t n = buf ? bytes / sizeof(TYPECPX) : 0;
    duk_push_number(ctx, double(self.copySamples(start, buf, n, write)));
    return 1;
}
duk_ret_t getSamples(duk_context* ctx, IQData& self) { return samples(ctx, self, false); }
duk_ret_t setSamples(duk_context* ctx, IQData& self) { return samples(ctx, self, true); }

duk_ret_t part(duk_context* ctx, IQData& self) {
    needArgs(ctx, kName, "part", 2);
    const uint64_t start = argMagnitude(ctx, 0);
    const uint64_t count = argMagnitude(ctx, 1);
    const int channel = duk_get_top(ctx) == 3 ? argInt(ctx, 2) : 0;
    // The block is made CF32 before it is cut, which changes the source object too. The channel
    // may be -1, which cutInto() treats as channel 0.
    self.forceFloat();
    if (channel < -1 || channel >= self.getChannelCount())
        throwScriptError("IQData::part( channel = %d ) This channel number does not exist.", channel);
    // The new object is made on the script stack first, which makes it the return value once it is
    // filled. If the cut fails, the exception leaves it to the engine to collect.
    IQData* piece = IQData::createonstack(ctx, self.getTask());
    if (!piece) return 0;
    if (!self.cutInto(*piece, start, count, channel))
        throw ScriptError{"Runtime Error IQData::part() not enough samples, check parameters"};
    return 1;
}

duk_ret_t toJSON(duk_context* ctx, IQData& self) {
    needArgs(ctx, kName, "toJSON", 2);
    const uint64_t start = argMagnitude(ctx, 0);
    const uint64_t count = argMagnitude(ctx, 1);
    const int channel = duk_get_top(ctx) == 3 ? argInt(ctx, 2) : 0;
    bool pushed;
    {
        // The braces are needed: duk_throw() long-jumps and would skip the destructors of the
        // vectors in td. Both objects are gone by the time it is called, and just the flag is
        // carried out.
        IQData::Excerpt td;
        if (!self.excerpt(start, count, channel, td)) throw ScriptError{"IQData.toJSON() wrong channel number"};
        PushExcerpt push{td};
        pushed = protectedPush(ctx, push);
    }
    return pushed ? 1 : duk_throw(ctx);
}

duk_ret_t append(duk_context* ctx, IQData& self) {
    IQData* other = IQData::popfromstack(ctx, 0);
    if (!other) throw ScriptError{"IQData::append() error check parameters, only IQData can be added"};
    const iqblock::JoinResult r = self.append(*other);
    if (r == iqblock::JoinResult::ChannelsDiffer)
        throw ScriptError{"IQData::append() operation not allowed, different number of IQ channels"};
    duk_push_boolean(ctx, r == iqblock::JoinResult::Done);
    return 1;
}

duk_ret_t component(duk_context* ctx, IQData& self, bool imag) {
    const int channel = duk_get_top(ctx) == 1 ? argInt(ctx, 0) : 0;
    // The Samples object is made before the float block exists. An engine error while making it
    // therefore has no block to leak. If no component can be had, the script gets an empty Samples
    // object.
    Samples* out = Samples::createonstack(ctx, self.getTask());
    if (!out) return 0;
    FloatBlock* f = imag ? self.getImag(channel) : self.getReal(channel);
    if (f) out->setFloatData(f);
    return 1;
}
duk_ret_t getReal(duk_context* ctx, IQData& self) { return component(ctx, self, false); }
duk_ret_t getImag(duk_context* ctx, IQData& self) { return component(ctx, self, true); }

// 1: the text is pushed; 0: there is none; -1: the engine's error is pushed.
int pushAttributeText(duk_context* ctx, IQData& self) {
    std::string text;
    if (!self.loadJSON(text)) return 0;
    text = validText(text.data(), text.size());  // attributes may come with a file
    auto push = [&text](duk_context* c) { duk_push_lstring(c, text.data(), text.size()); };
    return protectedPush(ctx, push) ? 1 : -1;
}

duk_ret_t getAttribute(duk_context* ctx, IQData& self) {
    int pushed = pushAttributeText(ctx, self);
    // The text's std::string ended with pushAttributeText(), so the long jump here and the
    // decoding below, which may throw as well, pass over no C++ object.
    if (pushed < 0) return duk_throw(ctx);
    if (pushed == 0) {
        duk_push_object(ctx);
        return 1;
    }
    duk_json_decode(ctx, -1);  // a text that is not JSON: the engine's SyntaxError
    return 1;
}

duk_ret_t setAttribute(duk_context* ctx, IQData& self) {
    // Values without a JSON form (undefined, functions, cycles) store nothing.
    std::string text;
    const bool ok = jsonEncode(ctx, 0, text) && self.storeJSON(text.c_str());
    duk_push_boolean(ctx, ok);
    return 1;
}

// ---- files, queues and upload ----------------------------------------------

// The text argument at idx as a C path (up to its first zero byte); false
// for anything but a non-empty string. No script code runs.
bool pathArg(duk_context* ctx, duk_idx_t idx, std::string& out) {
    if (!scriptText(ctx, idx, &out)) return false;
    // The text may hold zero bytes, where C functions would stop reading. Cutting it here makes
    // the emptiness test see the same path that the file functions will see: a text starting with
    // a zero byte is refused.
    out.resize(strnlen(out.c_str(), out.size()));
    return !out.empty();
}

duk_ret_t loadFromFile(duk_context* ctx, IQData& self) {
    std::string path;
    const bool ok = pathArg(ctx, 0, path) && self.loadFromFile(path.c_str());
    duk_push_boolean(ctx, ok);
    return 1;
}

duk_ret_t save(duk_context* ctx, IQData& self, bool append) {
    const duk_idx_t n = duk_get_top(ctx);
    if (n < 1 || !scriptText(ctx, 0)) return 0;
    // The channel counts just when exactly two arguments are given. A missing or non-text path
    // gives undefined, while a save that was tried and failed gives false.
    const int channel = n == 2 ? argInt(ctx, 1) : 0;  // before any C++ object lives
    std::string path;
    if (!pathArg(ctx, 0, path)) return 0;
    const bool ok = self.saveToFile(path.c_str(), append, channel);
    duk_push_boolean(ctx, ok);
    return 1;
}
duk_ret_t saveToFile(duk_context* ctx, IQData& self) { return save(ctx, self, false); }
duk_ret_t appendToFile(duk_context* ctx, IQData& self) { return save(ctx, self, true); }

duk_ret_t httpPost(duk_context* ctx, IQData& self) {
    if (duk_get_top(ctx) < 1) return 0;
    std::string url;
    if (!pathArg(ctx, 0, url)) throw ScriptError{"IQData::httpPost() error check parameters."};
    const bool ok = self.httpUpload(url.c_str());
    duk_push_boolean(ctx, ok);
    return 1;
}

duk_ret_t readFromQueue(duk_context* ctx, IQData& self) {
    JSIQQueue* jq = JSIQQueue::popfromstack(ctx, 0);
    // The shared pointer keeps the queue alive for the whole wait, even if its script object is
    // collected meanwhile. The lambda below can therefore use the raw pointer.
    std::shared_ptr<IQQueue> q = jq ? jq->getIQQueue() : nullptr;
    bool ok = false;
    if (q) {
        // A feed that has run and ended (a reader at its end of file) will
        // bring nothing more.
        IQQueue* raw = q.get();
        auto ended = [raw] {
            return raw->isStreaming() && !raw->isFedByReader() && !raw->isFedByReceiver() &&
                   !raw->isSendingToWriter();
        };
        ok = self.setFromQueue(q->getQueue(), ended);
    }
    duk_push_boolean(ctx, ok);
    return 1;
}

// ---- spectra and analysis ----------------------------------------------------

template <typename T, typename F>
void putArray(duk_context* ctx, const char* key, const std::vector<T>& v, F round) {
    duk_push_array(ctx);
    for (size_t k = 0; k < v.size(); k++) {
        duk_push_number(ctx, round(double(v[k])));
        duk_put_prop_index(ctx, -2, duk_uarridx_t(k));
    }
    duk_put_prop_string(ctx, -2, key);
}

struct PushSpectrum {
    const IQData::Spectrum& s;
    int n, channel;
    bool ok;
    // Runs inside a protected call, so an engine error in here is caught by protectedPush(). It
    // therefore must not create C++ objects that own memory before pushes that can fail, beyond
    // what that call can unwind.
    void operator()(duk_context* ctx) const {
        duk_push_object(ctx);
        duk_push_string(ctx, "power_spectrum");
        duk_put_prop_string(ctx, -2, "data_type");
        putNumber(ctx, "fft_size", n);
        if (!ok) {
            putNumber(ctx, "timestamp", double(s.ts));
            if (s.has_block) {
                pushPosition(ctx, s.pos);
                duk_put_prop_string(ctx, -2, "position");
            }
            putNumber(ctx, "sample_rate", double(s.rate));
            putNumber(ctx, "channel", channel);
            for (const char* key : {"spectrum", "max_hold", "min_hold", "frequencies"}) {
                duk_push_array(ctx);
                duk_put_prop_string(ctx, -2, key);
            }
            putNumber(ctx, "frequencies_factor_to_Hz", 1);
            duk_push_false(ctx);
            duk_put_prop_string(ctx, -2, "has_peaks");
            putNumber(ctx, "minvalue", 0);
            putNumber(ctx, "maxvalue", 0);
            putNumber(ctx, "maxpos", -1);
            putNumber(ctx, "average", 0);
            return;
        }
        putNumber(ctx, "sample_rate", double(s.rate));
        putNumber(ctx, "channel", channel);
        putNumber(ctx, "timestamp", double(s.ts));
        pushPosition(ctx, s.pos);
        duk_put_prop_string(ctx, -2, "position");
        putArray(ctx, "spectrum", s.average, iqanalysis::round3);
        putArray(ctx, "max_hold", s.max_hold, iqanalysis::round3);
        putArray(ctx, "min_hold", s.min_hold, iqanalysis::round3);
        // Frequencies are given in kHz for a centre below 1 MHz and in MHz otherwise; the factor
        // is passed along for the way back to Hz. With centre 100 MHz, rate 2 MHz and n = 4 the
        // list is 99, 99.5, 100 and 100.5.
        const double factor = s.centre < 1000000 ? 1000.0 : 1000000.0;
        const double rate = double(s.rate);
        duk_push_array(ctx);
        double f = double(s.centre) - rate / 2.0;
        for (int i = 0; i < n; i++, f += rate / n) {
            duk_push_number(ctx, iqanalysis::round5(f / factor));
            duk_put_prop_index(ctx, -2, duk_uarridx_t(i));
        }
        duk_put_prop_string(ctx, -2, "frequencies");
        putNumber(ctx, "frequencies_factor_to_Hz", factor);
        const float step = float(rate / n);
        // The peak axis is counted from the centre, not from 0 Hz, and starts half a bin in. With
        // rate 2 MHz and n = 4 the step is 500000 Hz and the first point lies at -1000000 + 250000
        // = -750000 Hz.
        const auto peaks = iqanalysis::findPeaks(s.average.data(), n, float(-rate / 2.0 + (rate / n) / 2.0), step,
                                                 float(factor));
        duk_push_array(ctx);
        for (size_t k = 0; k < peaks.size(); k++) {
            duk_push_object(ctx);
            putNumber(ctx, "frequency", peaks[k].frequency);
            putNumber(ctx, "value", peaks[k].value);
            putNumber(ctx, "index", peaks[k].index);
            duk_put_prop_index(ctx, -2, duk_uarridx_t(k));
        }
        duk_put_prop_string(ctx, -2, "peaks");
        duk_push_boolean(ctx, !peaks.empty());
        duk_put_prop_string(ctx, -2, "has_peaks");
        // The starting bounds suit levels between -200 and 200. Comparisons are strict, so the
        // first of several equal maxima gives maxpos, and maxpos stays -1 if no level lies above
        // -200.
        float lo = 200, hi = -200, sum = 0;
        int maxpos = -1;
        for (int i = 0; i < n; i++) {
            const float v = float(s.average[size_t(i)]);
            if (v < lo) lo = v;
            if (v > hi) {
                hi = v;
                maxpos = i;
            }
            sum += v;
        }
        putNumber(ctx, "minvalue", lo);
        putNumber(ctx, "maxvalue", hi);
        putNumber(ctx, "maxpos", maxpos);
        putNumber(ctx, "average", double(sum) / n);
    }
};

duk_ret_t getPowerSpectrum(duk_context* ctx, IQData& self) {
    const duk_idx_t top = duk_get_top(ctx);
    if (top < 1) return 0;
    int n = argInt(ctx, 0);
    // A size of 0 selects 1024 points. Other sizes that do not fit, negative ones included, give
    // an object with empty arrays rather than an error.
    if (n == 0) n = 1024;
    const int channel = top > 1 ? argInt(ctx, 1) : 0;
    const int64_t samples = top > 2 ? argInt64(ctx, 2) : 0;
    bool pushed;
    {
        IQData::Spectrum s;
        const bool ok = self.getPowerSpectrum(s, n, samples, channel, true);
        PushSpectrum push{s, n, channel, ok};
        pushed = protectedPush(ctx, push);
    }
    return pushed ? 1 : duk_throw(ctx);
}

duk_ret_t CSVSpectrum(duk_context* ctx, IQData& self) {
    const duk_idx_t top = duk_get_top(ctx);
    const char* refused = "IQData::CSVSpectrum( fft_size, filename ) check parameters";
    // The path's type is checked first, then the numbers are read, and the std::string is made
    // last, because reading a number may long-jump. The hold arrays are not asked for, as the CSV
    // line takes just the average.
    if (top < 2 || !scriptText(ctx, 1)) throw ScriptError{refused};
    int n = argInt(ctx, 0);
    if (n == 0) n = 1024;
    const int channel = top > 2 ? argInt(ctx, 2) : 0;
    const int64_t samples = top > 3 ? argInt64(ctx, 3) : 0;
    std::string path;
    if (!pathArg(ctx, 1, path)) throw ScriptError{refused};
    IQData::Spectrum s;
    bool ok = self.getPowerSpectrum(s, n, samples, channel, false);
    if (ok) {
        const IQData::Position p = s.pos;
        const iqanalysis::CSVMeta meta{s.centre, s.rate, s.ts, p.fix, p.lat, p.lon, p.alt};
        ok = iqanalysis::appendSpectrumCSV(path, meta, s.average.data(), n);
    }
    duk_push_boolean(ctx, ok);
    return 1;
}

struct PushAC {
    const IQData::Autocorrelation& a;
    int size, channel;
    void operator()(duk_context* ctx) const {
        duk_push_object(ctx);
        duk_push_string(ctx, "autocorrelation");
        duk_put_prop_string(ctx, -2, "data_type");
        putNumber(ctx, "correlation_size", size);
        putNumber(ctx, "channel", channel);
        putNumber(ctx, "timestamp", double(a.ts));
        pushPosition(ctx, a.pos);
        duk_put_prop_string(ctx, -2, "position");
        putNumber(ctx, "iterations", a.iterations);
        // A block without rate has no time scale: 0 rather than a division by 0.
        const double res = a.rate != 0 ? 1e6 / double(a.rate) : 0.0;
        putNumber(ctx, "time_res_usec", res);
        putNumber(ctx, "ac_factor", a.factor);
        putArray(ctx, "ac", a.ac, iqanalysis::round3);
        const auto peaks = iqanalysis::acPeaks(a.ac.data(), size, res);
        duk_push_array(ctx);
        for (size_t k = 0; k < peaks.size(); k++) {
            duk_push_object(ctx);
            putNumber(ctx, "time", peaks[k].time);
            putNumber(ctx, "value", peaks[k].value);
            putNumber(ctx, "index", peaks[k].index);
            duk_put_prop_index(ctx, -2, duk_uarridx_t(k));
        }
        duk_put_prop_string(ctx, -2, "peaks");
    }
};

duk_ret_t getAC(duk_context* ctx, IQData& self) {
    const duk_idx_t top = duk_get_top(ctx);
    if (top < 1) return 0;
    const int size = argInt(ctx, 0);
    const int channel = top > 1 ? argInt(ctx, 1) : 0;
    // Three outcomes are kept apart so that the vectors in a are destroyed before anything
    // long-jumps. A refused analysis gives the number 0 instead of an object, which a script can
    // test directly.
    int state = 0;  // 0: failed, 1: pushed, -1: the engine's error is pushed
    {
        IQData::Autocorrelation a;
        if (self.getAC(a, size, channel)) {
            PushAC push{a, size, channel};
            state = protectedPush(ctx, push) ? 1 : -1;
        }
    }
    if (state < 0) return duk_throw(ctx);
    if (state == 0) duk_push_int(ctx, 0);
    return 1;
}

duk_ret_t filter(duk_context* ctx, IQData& self) {
    needArgs(ctx, kName, "filter", 1, 1);
    duk_size_t bytes = 0;
    const void* buf = duk_get_buffer_data(ctx, 0, &bytes);
    int ok = 0;
    // The buffer is read as 32-bit floats, and trailing bytes are dropped: 10 bytes give 2 taps.
    // The upper limit keeps the count within int. The bytes are copied into a vector since a
    // script buffer need not be aligned for floats.
    if (buf && bytes >= 4 && bytes / 4 <= size_t(INT32_MAX)) {
        std::vector<float> taps(bytes / 4);
        memcpy(taps.data(), buf, taps.size() * sizeof(float));
        ok = self.filter(taps.data(), int(taps.size())) ? 1 : 0;
    }
    duk_push_int(ctx, ok);
    return 1;
}

// Without native part: 0.
duk_ret_t freqShift(duk_context* ctx) {
    // The argument is checked before the native part, so a value that is no number throws even on
    // an object without one.
    const double hz = duk_require_number(ctx, 0);
    IQData* self = IQBinding::self(ctx);
    if (!self) {
        duk_push_int(ctx, 0);
        return 1;
    }
    if (self->getLength() > 0) self->shiftBy(float(hz), 0);
    // Returns the shift after rounding to float, the value that shiftBy() gets, so 0.1 comes back
    // as about 0.100000001. It is returned for an empty object too, where no shift takes place.
    duk_push_number(ctx, double(float(hz)));
    return 1;
}

// Methods that look at their number of arguments are listed without a count; a fixed count makes
// the engine fill missing ones with undefined. Entries marked Unbound::False answer false on an
// object without native part. The null row ends the table and must stay last.
const jsbind::Method kMethods[] = {
    IQData::method<dump>("dump", 0),
    IQData::method<getLength>("getLength", 0),
    IQData::method<forceFloat>("forceFloat", 0),
    IQData::method<getChannelCount>("getChannelCount", 0),
    IQData::method<setLength>("setLength"),
    IQData::method<getSampleRate>("getSampleRate", 0),
    IQData::method<getCenterFrequency>("getCenterFrequency", 0),
    IQData::method<setSampleRate>("setSampleRate"),
    IQData::method<setCenterFrequency>("setCenterFrequency"),
    IQData::method<getTimestamp>("getTimestamp", 0),
    IQData::method<getDuration>("getDuration", 0),
    IQData::method<getGPS>("getGPS", 0),
    IQData::method<rms>("rms"),
    IQData::method<loadFromFile>("loadFromFile", 1),
    IQData::method<saveToFile>("saveToFile"),
    IQData::method<appendToFile>("appendToFile"),
    IQData::method<httpPost>("httpPost"),
    IQData::method<getPowerSpectrum>("getPowerSpectrum"),
    IQData::method<CSVSpectrum>("CSVSpectrum"),
    IQData::method<getAC>("getAC"),
    IQData::method<filter>("filter"),
    IQData::method<toCS16>("toCS16", 0),
    IQData::method<getSamples>("getSamples", 2),
    IQData::method<setSamples>("setSamples", 2),
    IQData::method<part>("part"),
    IQData::method<toJSON>("toJSON"),
    IQData::method<append>("append", 1),
    IQData::method<getReal>("getReal"),
    IQData::method<getImag>("getImag"),
    IQData::method<freqShift>("freqShift"),
    IQData::method<readFromQueue, jsbind::Unbound::False>("readFromQueue", 1),
    IQData::method<getAttribute>("getAttribute", 0),
    IQData::method<setAttribute, jsbind::Unbound::False>("setAttribute", 1),
    {nullptr, nullptr, 0},
};

} // namespace

const jsbind::Method* IQData::methods() { return kMethods; }
