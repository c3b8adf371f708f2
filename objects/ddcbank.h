// DDCBank and DDCBankChannel: the script classes "DDCBank" (a bank of
// down-converters over a receiver or a named sample queue, one stream
// channelizer) and "DDCBankChannel" (a handle on one of its channels).
//
// A channel object holds only its channel's UUID and looks the channel up
// in the repository on every call, so a channel released through another
// object, or gone with its bank, makes it answer as detached. The task of
// the last object attached to a channel is its reader; when a bank goes,
// readers in other tasks are killed. A task's reader records are dropped
// when its bindings end, so the kill never reaches a deleted task.
#pragma once

#include <duktape.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "js/binding.h"
#include "radio/iq_queue.h"
#include "radio/stream_slicer.h"

class JSTask;

class DDCBank : public jsbind::ScriptClass<DDCBank> {
public:
    static constexpr const char* kScriptName = "DDCBank";
    static constexpr const char* kFactoryTag = "DDCBank";
    static constexpr int kConstructorArgs = 1;
    static constexpr int kDefaultChannels = 8;
    static constexpr int kMaxChannels = 256;

    DDCBank(duk_context* ctx, JSTask* task);
    // Deletes the channelizer (thread stopped, other readers killed,
    // channels released).
    ~DDCBank();
    DDCBank(const DDCBank&) = delete;
    DDCBank& operator=(const DDCBank&) = delete;

    static const jsbind::Method* methods();
    static DDCBank* construct(duk_context* ctx, JSTask* task, bool from_native);

    // Create the channelizer when there is none; false when refused.
    bool configure(std::shared_ptr<RadioDevice> radio, int channels, unsigned int blockSize);
    bool configure(std::shared_ptr<IQQueue> queue, double sampleRate, int channels, unsigned int blockSize);
    // A channel of that bandwidth at offset 0; null when none is spare.
    std::shared_ptr<SliceOuputQueue> addDDCQueue(int sampleRate);
    bool setInputChannel(int channel);
    bool hasSpareChannel();
    int getActiveChannelCount();
    bool stopSlicer();
    std::vector<SliceOuputQueueDescriptor> getSlices();
    bool hasSlicer() const { return slicer_ != nullptr; }
    JSTask* getTask() const { return task_; }

private:
    duk_context* ctx_;
    JSTask* task_;
    std::unique_ptr<StreamSlicer> slicer_;
};

class DDCBankChannel : public jsbind::ScriptClass<DDCBankChannel> {
public:
    static constexpr const char* kScriptName = "DDCBankChannel";
    static constexpr const char* kFactoryTag = "DDCBankChannel";
    static constexpr int kConstructorArgs = 1;

    DDCBankChannel(duk_context* ctx, JSTask* task);
    ~DDCBankChannel() = default;
    DDCBankChannel(const DDCBankChannel&) = delete;
    DDCBankChannel& operator=(const DDCBankChannel&) = delete;

    static const jsbind::Method* methods();
    static DDCBankChannel* construct(duk_context* ctx, JSTask* task, bool from_native);
    // A new detached object in a script object left on the stack; null
    // (nothing pushed) when the class is not registered in ctx.
    static DDCBankChannel* createonstack(duk_context* ctx, JSTask* task);
    // The per-task binding: when it ends, the task stops being any
    // channel's reader.
    static std::unique_ptr<jsbind::Binding> makeBinding(JSTask* task, duk_context* ctx);

    // Attaches when detached; the task becomes the channel's reader.
    void configure(const std::shared_ptr<SliceOuputQueue>& output);
    // The same for the channel registered under uuid; false when unknown.
    bool setUUID(const std::string& uuid);
    // The channel, or null when detached (released, bank gone, or a kill
    // pending on the task).
    std::shared_ptr<SliceOuputQueue> attached();
    bool exists() { return attached() != nullptr; }
    // The channel's sample queue (a share) while it does not run; null
    // otherwise: a running channel is read by its script.
    std::shared_ptr<CpxSampleQueue> getOutput();
    // The channel's slice while it does not run; null while it runs or when
    // detached (a published stream reads it instead of the script).
    std::shared_ptr<SliceOuputQueue> getSlice();
    // What the web side reads of the channel; detached (released, bank
    // gone, or a kill pending on the task): an empty uuid, zeros, false.
    std::string getUUID();
    int64_t getCenterFrequency();  // Hz: receiver centre (0 on a queue) + offset
    float getOffset();             // Hz from the input centre
    int64_t getSampleRate();       // Hz
    bool isRunning();
    // Retunes the channel to a new offset from the input centre.
    bool setOffset(float hz);
    JSTask* getTask() const { return task_; }

private:
    duk_context* ctx_;
    JSTask* task_;
    // A stream's remote control reads the channel from HTTP workers while
    // its task uses it.
    std::mutex uuidLock_;
    std::string uuid_;  // empty when detached
};
