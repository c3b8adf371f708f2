// JSRadio: the script class "JSRadio", one receiver (and its transmitter,
// where the hardware has one) as a task sees it.
//
// A native object shares its receiver with the device registry and with
// other objects, and may have none. The receiver modules hand their
// receivers to scripts through createonstack + setRadio; other script
// classes take the receiver of a JSRadio argument through isInstanceOf,
// popfromstack and getRadioDevice. Everything runs in the owning task's
// thread; the receiver does its own locking.
#pragma once

#include <duktape.h>

#include <cstdint>
#include <memory>
#include <string>

#include "js/binding.h"
#include "radio/radiodevice.h"
#include "radio/shared_stream.h"

class IQData;
class JSTask;
class RadioDetectorReceiver;
class StreamHub;

// A task as a reader of a receiver's stream (task may be null): its port
// own_port, its lines on its console.
StreamReader taskReader(JSTask* task, const std::string& own_port);

class JSRadio : public jsbind::ScriptClass<JSRadio> {
public:
    static constexpr const char* kScriptName = "JSRadio";
    static constexpr const char* kFactoryTag = "JSRadio";
    static constexpr int kConstructorArgs = 1;

    JSRadio(duk_context* ctx, JSTask* task);
    // Unplugs and deletes the object's hub port, if it has one.
    ~JSRadio();
    JSRadio(const JSRadio&) = delete;
    JSRadio& operator=(const JSRadio&) = delete;

    // ---- script glue ------------------------------------------------------
    static const jsbind::Method* methods();
    // `new JSRadio(key)`: the receiver registered in Devices under the text
    // key; an unknown key or any other argument leaves the script object
    // without a native part. With from_native an object without receiver.
    static JSRadio* construct(duk_context* ctx, JSTask* task, bool from_native);
    // A new object without receiver, bound to task and ctx, wrapped in a new
    // script object left on the stack; null (nothing pushed) when "JSRadio"
    // is not registered in ctx. Follow it with setRadio.
    static JSRadio* createonstack(duk_context* ctx, JSTask* task);

    // Takes the receiver (null: none), releasing any previous one, and
    // forgets hub and port.
    void setRadio(std::shared_ptr<RadioDevice> radio);
    std::shared_ptr<RadioDevice> getRadioDevice() const { return radio_; }
    JSTask* getTask() const { return task_; }
    duk_context* getContext() const { return ctx_; }

    // 50 dashes on standard output, then, with a receiver, its identity,
    // ranges and settings on the task's console.
    void dump();

    // ---- forwarders: the receiver's operation and its answer ---------------
    // Without a receiver: 0, false or null (getChannelCount: -1). The four
    // marked ones first mark the task running, which throws "Task killed"
    // (ScriptError) when a kill is pending.
    const char* getKey();
    int getChannelCount();
    bool isValid();
    bool isAvailable();  // the receiver is idle
    bool setExternalClockRef(bool enable, float frequency);
    uint64_t getRxSampleRate();
    RadioResult setRxSampleRate(uint64_t rate_hz);
    uint64_t getRXBandwidth();
    RadioResult setRxBandwidth(uint64_t bandwidth_hz);
    int64_t getRxCenterFreq();               // marks
    RadioResult setRxCenterFreq(int64_t center_hz);  // marks
    RadioResult setTxCenterFreq(int64_t center_hz);  // marks
    int64_t getMinRx();
    int64_t getMaxRx();
    double getMinGain(int stage);
    double getMaxGain(int stage);
    double setGain(double gain_db, int stage);  // marks
    bool hasAGCMode();
    void setAGC(bool on);
    int getGainStageCount();
    double getGain(int stage);
    bool hasTX();
    bool txOn(int64_t center_hz, int rate_hz, bool flag);
    bool txOff();
    bool setTxGain(double gain_db);
    double getTxGain();
    double getMinTXGain();
    double getMaxTXGain();
    bool multiCaptureCS16(CS16SampleQueue* queue, tune_request* requests, int count);
    bool multiTXRX(txrx_capture_request* requests, int count);
    // The read faults of the receiver's current or last stream; false
    // without a receiver.
    bool getStreamStats(StreamStats* stats);

    // Hands the object's samples (made CF32) to the transmitter: false when
    // there is no receiver, no block, no sample buffer or no samples, and
    // the object keeps its block. Otherwise the block leaves the object and
    // belongs to the driver whatever it answers. count below 1 counts as 1.
    bool txQueueAddBlock(IQData* iq, int count);

    // ---- captures: a new block owned by the caller, or null -------------------
    // A direct capture when the receiver is idle, else one cut out of its
    // stream through the object's hub port. Marks the task waiting, then
    // running: "Task killed" (ScriptError) when a kill comes meanwhile.
    CpxBlock* capture(unsigned samples);
    // capture() on a one-channel receiver, else the driver's all-channel capture.
    CpxBlock* captureAllChannels(unsigned samples);
    // samples cut out of the receiver's stream (centre_hz 0: as tuned); null
    // on a stalled stream, a kill, or without hub or port.
    CpxBlock* captureFromHub(unsigned samples, uint64_t centre_hz);
    // samples at the receiver rate R divided by D = R / rate_hz, centred on
    // the tuned centre plus offset_hz; null (one line on standard error) when
    // D would be 1 or less.
    CpxBlock* captureSubBand(float offset_hz, int rate_hz, unsigned samples);
    // Null (empty) until the first hub capture.
    StreamHub* getHub() const;
    std::string getPortUUID() const;

private:
    // Console lines of the captures go to interactive tasks only.
    void tell(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    duk_context* ctx_;
    JSTask* task_;
    std::shared_ptr<RadioDevice> radio_;
    // The hub and the object's own port on it, made by the first hub capture.
    std::unique_ptr<RadioDetectorReceiver> hub_rx_;
};
