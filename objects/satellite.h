// JSatellite: the script class "Satellite", one satellite known by a name
// and a two-line element set, propagated with SGP4/SDP4. Positions, look
// angles, Doppler estimates, waits for it to rise and pass predictions.
#pragma once

#include <duktape.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "js/binding.h"
#include "orbit/moving_object.h"
#include "orbit/sgp4.h"
#include "orbit/tle.h"

class JSTask;

class JSatellite : public MovingObject, public jsbind::ScriptClass<JSatellite> {
public:
    static constexpr const char* kScriptName = "Satellite";
    static constexpr const char* kFactoryTag = "Satellite";
    static constexpr int kConstructorArgs = 1;

    JSatellite(duk_context* ctx, JSTask* task, const std::string& name);
    ~JSatellite() override;

    static const jsbind::Method* methods();
    // A satellite for a text argument (its name); none for anything else.
    static JSatellite* construct(duk_context* ctx, JSTask* task, bool from_native);

    enum class SetResult { Ok, Decayed, Refused };
    // Replaces the element set and propagates it to now. Malformed lines
    // throw TleException; a decay (warned about on standard error) or an
    // element set the propagator refuses leaves the satellite without one.
    SetResult setTLE(const std::string* name, const std::string& line1, const std::string& line2);
    bool validElements() const { return tle_ && propagator_; }
    // Propagates to the satellite clock's time and keeps the state; errors
    // of the propagator pass through.
    Eci updatePosition();
    // The state at t, the satellite unchanged; errors pass through.
    Eci getPositionAt(const DateTime& t) const;
    uint32_t getNorad() const { return tle_ ? tle_->NoradNumber() : 0; }
    const Tle* getTLEObject() const { return tle_.get(); }
    const SGP4* propagator() const { return propagator_.get(); }
    const std::string& getName() const { return sat_name_; }
    JSTask* task() const { return task_; }

    void estimateNewPosition(DateTime t) override;

private:
    duk_context* ctx_;
    JSTask* task_;
    std::string sat_name_;
    std::string line_one_, line_two_;
    std::unique_ptr<Tle> tle_;
    std::unique_ptr<SGP4> propagator_;
    std::mutex mutex_;  // held while a propagation writes time and position
    DateTime time_;
    Eci position_;
};
