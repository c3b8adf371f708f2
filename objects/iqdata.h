// IQData: the container in which blocks of complex samples reach scripts.
//
// One object holds at most one CpxBlock, owns it and guards it with a
// non-recursive mutex. Receivers, queues, recordings, DSP objects, plug-ins
// and the web side hand blocks in and out through setIQData, getDataRef,
// clearIQData and setFromIQData; scripts see the object as "IQData".
//
// The block operations and the record format live in base/ (iq_block_ops.h,
// iq_record.h), whole-file loads and saves in radio/iq_block_files.h; this
// class holds the block and guards it (iqdata_holder.cpp) and binds it
// (iqdata.cpp).
#pragma once

#include <duktape.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/cpxblock.h"
#include "base/iq_block_ops.h"
#include "base/sample_queue.h"
#include "dsp/iq_analysis.h"
#include "js/binding.h"

class JSTask;

class IQData : public jsbind::ScriptClass<IQData> {
public:
    static constexpr const char* kScriptName = "IQData";
    static constexpr const char* kFactoryTag = "IQData";

    static constexpr int kMaxChannels = iqblock::kMaxChannels;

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

    // ---- block operations (see base/iq_block_ops.h), under the mutex ------
    // Copies `count` samples from element `first` of the source. Without a
    // held block: a new block of the source's type, of source channel
    // `src_channel` alone when it is above 0, else of every channel. With a
    // held block: written as CF32 into channel `dst_channel` (0 for <= 0).
    void setFromIQData(const CpxBlock* src, unsigned first, unsigned count, int src_channel, int dst_channel);

    // Converts the held block to CF32; false when it cannot be converted.
    bool forceFloat();
    // Converts a CF32 block to CS16: x * 32767, clipped to +-32767, truncated.
    void forceCS16();

    // Resizes to n samples per channel; a new block gets `channels` (1..16)
    // channels. False when refused (n < 0, a bad channel count, no memory).
    bool setLength(long n, int channels = 1);

    // One sample of a channel; {0, 0} out of range. set() ignores bad indices.
    TYPECPX get(unsigned index, int channel);
    void set(unsigned index, TYPECPX value, int channel);

    // The I (Q) values of a channel as a new FloatBlock owned by the caller;
    // null without block or for a channel that does not exist.
    FloatBlock* getReal(int channel);
    FloatBlock* getImag(int channel);

    // Appends the other object's samples (it may be this one).
    iqblock::JoinResult append(IQData& other);

    // Copies `count` samples (0: all) of channel `channel` (-1 and 0: every
    // channel, else that one alone) from element `start` into the empty
    // object `piece`. False when the block holds fewer samples.
    bool cutInto(IQData& piece, uint64_t start, uint64_t count, int channel);

    double rmsDb(int channel);
    uint64_t copySamples(int64_t start, void* buf, uint64_t n, bool write);
    double durationSeconds();

    struct Position {
        bool fix = false;
        double lat = 0, lon = 0, alt = 0;
    };
    Position position();

    // A time-domain excerpt of one channel, samples scaled to +-1000.
    struct Excerpt {
        int channel = 0;
        uint64_t start = 0;
        int64_t rate = 0, centre = 0, ts = 0;
        Position pos;
        float i_scale = 1000, q_scale = 1000;
        std::vector<int32_t> si, sq;
    };
    // `count` 0: up to 65536 samples; a range past the end starts at 0.
    // False for a channel that does not exist.
    bool excerpt(uint64_t start, uint64_t count, int channel, Excerpt& out);

    // The lines of a dump of the object.
    std::vector<std::string> describe();

    // Moves the held block into the queue, waiting while it is full; the
    // object is empty after. The task is shown waiting meanwhile; its kill
    // request, or the queue's closing, ends the wait at once and the object
    // keeps its block: false then (and without a block).
    bool transferToQueue(ConsumerProducerQueue<CpxBlock*>* queue);

    // Waits for the next block of the queue and holds it (the task shown
    // waiting meanwhile; its kill request ends the wait with "Task killed").
    // False without waiting on, or once waiting for, an empty queue whose
    // feed `ended()` says is over.
    bool setFromQueue(CpxSampleQueue* queue, const std::function<bool()>& ended);

    // ---- analyses (see dsp/iq_analysis.h), under the mutex ----------------
    struct Spectrum {
        bool has_block = false;
        int64_t rate = 0, centre = 0, ts = 0;
        Position pos;
        int segments = 0;
        std::vector<double> average;
        std::vector<float> max_hold, min_hold;
    };
    // The power spectrum of n-sample segments; false (meta still filled)
    // without samples, for a block shorter than n or a bad channel.
    bool getPowerSpectrum(Spectrum& out, int n, int64_t samples, int channel, bool holds);

    struct Autocorrelation {
        int64_t rate = 0, ts = 0;
        Position pos;
        int iterations = 0;
        float factor = 0;
        std::vector<float> ac;
    };
    bool getAC(Autocorrelation& out, int size, int channel);
    // Convolves every channel with the taps; false (unchanged) when it cannot.
    bool filter(const float* taps, int count);
    // Shifts a channel by hz and moves the centre frequency with it.
    void shiftBy(float hz, int channel);

    // ---- files and upload ---------------------------------------------------
    // Replaces the held block by a recording chosen by the path's marker.
    bool loadFromFile(const char* path);
    // Writes a copy of the held block (converted to CF32) to a recording;
    // false without samples, without a marker, or when the writer could not
    // write it all.
    bool saveToFile(const char* path, bool append, int channel);
    // PUTs the serialised record of the held block; true on status 200.
    bool httpUpload(const char* url);

private:
    // The script's path as the task's loader maps it.
    std::string mappedPath(const char* path) const;

    int32_t id_;
    duk_context* ctx_ = nullptr;
    std::string name_;
    JSTask* task_ = nullptr;
    CpxBlock* mdata_ = nullptr;
    mutable std::mutex mutex_;
    std::unique_ptr<iqanalysis::FFTCache> fft_;  // made by the first analysis
};
