// IQData: the container in which blocks of complex samples reach scripts.
//
// One object holds at most one CpxBlock, owns it and guards it with a
// non-recursive mutex. Receivers, queues, recordings, DSP objects, plug-ins
// and the web side hand blocks in and out through setIQData, getDataRef,
// clearIQData and setFromIQData; scripts see the object as "IQData".
//
// The serialised block record (".SDR" files, IQ uploads), little-endian and
// packed:
//
//   off size  field                      off size  field
//    0   4    magic 1 (= 1)              39   4    offset (float32)
//    4   8    centre frequency [Hz]      43   1    GPS fix flag
//   12   8    time stamp [ms]            44   8    latitude [deg]
//   20   8    sample rate [Hz]           52   8    longitude [deg]
//   28   4    length per channel         60   8    altitude [m]
//   32   2    channel count (1..16)      68   4    magic 2 (= 2)
//   34   1    sample type (0, 1, 2)      72   P    payload, as stored
//   35   4    scale (float32)
//   72+P 4    attribute text length L, then L bytes of text and, when L > 0,
//             one zero byte.
#pragma once

#include <duktape.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "js/binding.h"
#include "base/cpxblock.h"
#include "base/sample_queue.h"

class JSTask;

// One serialised record. Both the pair and the bytes are malloc'ed: the
// caller frees the bytes, then the pair.
struct SerializedBlock {
    uint64_t size;  // bytes
    char* data;
};

class IQData {
public:
    static constexpr const char* kScriptName = "IQData";
    static constexpr const char* kFactoryTag = "IQData";

    static constexpr int kMaxChannels = 16;
    static constexpr uint64_t kRecordHeaderBytes = 72;

    // Class-wide object counter; the first object gets 0.
    static std::atomic<int32_t> seq_gen;

    IQData();  // no block, no task
    IQData(duk_context* ctx, JSTask* task, const char* name = "no_name");
    ~IQData();
    IQData(const IQData&) = delete;
    IQData& operator=(const IQData&) = delete;

    // ---- script glue ------------------------------------------------------
    // A new empty object named "no_name" wrapped in a new script object left
    // on the stack; null (nothing pushed) when "IQData" is not registered.
    static IQData* createonstack(duk_context* ctx, JSTask* task);
    // The native object of the "IQData" script object at idx, or null.
    static IQData* popfromstack(duk_context* ctx, duk_idx_t idx);
    static bool isInstanceOf(duk_context* ctx, duk_idx_t idx);
    static const jsbind::Method* methods();
    static IQData* construct(duk_context* ctx, JSTask* task, bool from_native);

    int32_t getId() const { return id_; }
    std::string getName() const;
    void setName(const char* name);  // null is ignored
    JSTask* getTask() const { return task_; }
    duk_context* getContext() const { return ctx_; }

    // ---- block ownership ----------------------------------------------------
    // Frees the held block and takes the given one (may be null).
    void setIQData(CpxBlock* block);
    // Detaches the held block; frees it when free_block is set, else leaves it
    // to whoever else owns it.
    void clearIQData(bool free_block);
    // The held block, lent: it stays the object's. With to_cf32 an integer
    // block is first converted to CF32 in place. Null without block, and with
    // to_cf32 when the block cannot be converted (no memory, no samples
    // behind its header, a bad channel count or type).
    CpxBlock* getDataRef(bool to_cf32);

    // Plain accessors; the neutral value without block.
    uint32_t getLength();            // samples per channel, 0
    int getChannelCount();           // 1
    int64_t getSampleRate();         // Hz, 0
    int64_t getCenterFrequency();    // Hz, 0
    int64_t getDataTimestamp();      // ms since the Unix epoch, 0
    void setSampleRate(int64_t hz);          // nothing without block
    void setCenterFrequency(int64_t hz);     // nothing without block

    // Replaces the attribute text by a copy of `text` (scripts keep JSON in
    // it). Without block an empty one-channel CF32 block is made first.
    bool storeJSON(const char* text);
    // A copy of the attribute text; false when there is none.
    bool loadJSON(std::string& out);

    // ---- block operations ---------------------------------------------------
    // Copies `count` samples from element `first` of the source. Without a
    // held block: a new block of the source's type, of source channel
    // `src_channel` alone when it is above 0, else of every channel. With a
    // held block: written as CF32 into channel `dst_channel` (0 for <= 0).
    // Reads and writes stay inside both buffers: the count is limited to what
    // the source holds; a channel that does not exist copies nothing.
    void setFromIQData(const CpxBlock* src, unsigned first, unsigned count, int src_channel, int dst_channel);

    // Converts the held block to CF32, keeping `keep` samples per channel (0:
    // all). Takes no lock: callers hold the mutex. False when the block cannot
    // be converted (none, no buffer, bad channel count or type, no memory).
    bool convertIDataFloat(unsigned keep);

    // Converts a CF32 block to CS16: x * 32767, clipped to +-32767, truncated.
    void forceCS16();

    // Resizes to n samples per channel (see the .cpp for the cases); a new
    // block gets `channels` (1..16) channels. False when refused (n < 0, a
    // bad channel count, no memory).
    bool setLength(long n, int channels = 1);

    // One sample of a channel; {0, 0} out of range. set() ignores bad indices.
    TYPECPX get(unsigned index, int channel);
    void set(unsigned index, TYPECPX value, int channel);

    // The I (Q) values of a channel as a new FloatBlock owned by the caller;
    // null without block or for a channel that does not exist.
    FloatBlock* getReal(int channel);
    FloatBlock* getImag(int channel);

    // Moves the held block into the queue, waiting (in bounded steps that
    // honour a kill request) while it is full; the object is empty after.
    void transferToQueue(ConsumerProducerQueue<CpxBlock*>* queue);

    // The record of a whole block (all channels, metadata, attribute text);
    // null for a block that cannot be recorded or when memory is short.
    static SerializedBlock* serialize(const CpxBlock* block);
    // Reads one record of `size` bytes into a new block owned by the caller;
    // with `copy` the payload is copied, without it the block has no buffer.
    // Null, after one line on standard error, for a record that is cut short,
    // corrupted or out of range.
    static CpxBlock* deserialize(const char* record, uint64_t size, bool copy);

private:
    friend struct IQDataScript;  // the script methods read the block under the mutex

    // The same operations for callers that already hold the mutex.
    void setFromLocked(const CpxBlock* src, unsigned first, unsigned count, int src_channel, int dst_channel);
    FloatBlock* component(int channel, bool imag);

    int32_t id_;
    duk_context* ctx_ = nullptr;
    std::string name_;
    JSTask* task_ = nullptr;
    CpxBlock* mdata_ = nullptr;
    mutable std::mutex mutex_;
};
