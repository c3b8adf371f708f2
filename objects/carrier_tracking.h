// JCarrierTracking: the script class "CarrierTracking" over the native
// carrier tracker (dsp/carrier_tracking.h).
#pragma once

#include <duktape.h>

#include <memory>

#include "dsp/carrier_tracking.h"
#include "js/binding.h"

class JSTask;

class JCarrierTracking : public jsbind::ScriptClass<JCarrierTracking> {
public:
    static constexpr const char* kScriptName = "CarrierTracking";
    static constexpr const char* kFactoryTag = "CT_ref";

    // A tracker with tracking and a 0.1 low-pass on, gain control and lock
    // waiting off.
    JCarrierTracking(duk_context* ctx, JSTask* task);
    JCarrierTracking(const JCarrierTracking&) = delete;
    JCarrierTracking& operator=(const JCarrierTracking&) = delete;

    static const jsbind::Method* methods();
    static JCarrierTracking* construct(duk_context* ctx, JSTask* task, bool from_native);

    CarrierTracking& tracker() { return *tracker_; }
    JSTask* task() const { return task_; }

private:
    duk_context* ctx_;
    JSTask* task_;
    std::unique_ptr<CarrierTracking> tracker_;
};
