// ADSBDecoder: the script class "ADSB", a complete Mode S / ADS-B receiver.
//
// Scripts feed it IQData blocks at exactly 2 MS/s and read one aircraft
// update at a time. Everything runs in the calling task's thread; the object
// never waits.
#pragma once

#include <duktape.h>

#include "decoders/adsb_receiver.h"
#include "js/binding.h"
#include "base/cpxblock.h"

class JSTask;

class ADSBDecoder : public jsbind::ScriptClass<ADSBDecoder> {
public:
    static constexpr const char* kScriptName = "ADSB";
    static constexpr const char* kFactoryTag = "ADSB";

    ADSBDecoder(duk_context* ctx, JSTask* task);
    virtual ~ADSBDecoder() = default;
    ADSBDecoder(const ADSBDecoder&) = delete;
    ADSBDecoder& operator=(const ADSBDecoder&) = delete;

    // ---- script glue ------------------------------------------------------
    static const jsbind::Method* methods();
    // Any script arguments are ignored: every `new ADSB(...)` gets a receiver.
    static ADSBDecoder* construct(duk_context* ctx, JSTask* task, bool from_native);

    // ---- native use ---------------------------------------------------------
    // Feeds one channel of a block (null: only the stale-aircraft pass; a
    // channel the block lacks: nothing, false). The rate is the caller's to
    // check. True when an update waits.
    bool push(const CpxBlock* block, int channel);
    // Oldest update or null; the caller frees it.
    ADSBUpdate* popMSG() { return receiver_.popMSG(); }
    bool hasData() { return receiver_.hasData(); }
    // Two console lines naming the object.
    void dump();

    ADSBReceiver& receiver() { return receiver_; }

private:
    duk_context* ctx_;
    JSTask* task_;
    ADSBReceiver receiver_;
};
