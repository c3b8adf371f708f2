// AISDecoder: the script class "AIS", a complete AIS receiver for one channel.
//
// Scripts feed it IQData blocks at exactly 48 000 samples per second, centred
// on an AIS channel, and read one vessel record copy at a time. Everything
// runs in the calling task's thread; the object never waits.
#pragma once

#include <duktape.h>

#include "base/cpxblock.h"
#include "decoders/ais_receiver.h"
#include "js/binding.h"

class JSTask;

class AISDecoder : public jsbind::ScriptClass<AISDecoder> {
public:
    static constexpr const char* kScriptName = "AIS";
    static constexpr const char* kFactoryTag = "AIS";

    AISDecoder(duk_context* ctx, JSTask* task);
    virtual ~AISDecoder() = default;
    AISDecoder(const AISDecoder&) = delete;
    AISDecoder& operator=(const AISDecoder&) = delete;

    // ---- script glue ------------------------------------------------------
    static const jsbind::Method* methods();
    // Any script arguments are ignored: every `new AIS(...)` gets a receiver.
    static AISDecoder* construct(duk_context* ctx, JSTask* task, bool from_native);

    // ---- native use ---------------------------------------------------------
    // Decodes a CF32 block (the rate is the caller's to check); true when an
    // update waits.
    bool push(const CpxBlock* block, int channel) { return receiver_.push(block, channel); }
    bool hasData() const { return receiver_.hasData(); }
    // Oldest record copy into out; false when none waits.
    bool getFrame(MarineObject* out) { return receiver_.popUpdate(out); }

    AISReceiver& receiver() { return receiver_; }

private:
    duk_context* ctx_;
    JSTask* task_;
    AISReceiver receiver_;
};
