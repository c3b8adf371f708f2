// SatObserver: the script class "Observer", a named ground station whose
// position scripts give in degrees and metres. The satellite methods, TLE
// matching and Sky read its orbit-library observer.
#pragma once

#include <duktape.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "js/binding.h"
#include "orbit/coordinates.h"

class JSTask;

class SatObserver : public jsbind::ScriptClass<SatObserver> {
public:
    static constexpr const char* kScriptName = "Observer";
    static constexpr const char* kFactoryTag = "SatObserver";
    static constexpr int kConstructorArgs = 1;

    SatObserver(duk_context* ctx, JSTask* task, const std::string& name) : ctx_(ctx), task_(task), name_(name) {}
    virtual ~SatObserver() = default;
    SatObserver(const SatObserver&) = delete;
    SatObserver& operator=(const SatObserver&) = delete;

    static const jsbind::Method* methods();
    // A station for a text argument (its name); none for anything else.
    static SatObserver* construct(duk_context* ctx, JSTask* task, bool from_native);
    static bool isInstanceOf(duk_context* ctx, duk_idx_t idx) { return popfromstack(ctx, idx) != nullptr; }

    // Degrees, degrees, metres.
    void setLocation(double latitude, double longitude, double altitude);
    // Created at 0, 0, 0 when no position was set; never null.
    Observer* getObserver();
    // Radians, radians, km.
    CoordGeodetic getLocation() { return getObserver()->GetLocation(); }
    const std::string& getName() const { return name_; }
    void setName(const std::string& name) { name_ = name; }

private:
    duk_context* ctx_;
    JSTask* task_;
    std::string name_;
    std::unique_ptr<Observer> observer_;
};

// Times the orbit classes take may be shifted by at most this many seconds
// (about 3,000 years): beyond it they leave the calendar.
constexpr double kMaxOffsetSeconds = 1e11;

// Value truncated toward zero to three decimals.
inline double trunc3(double v) {
    if (!std::isfinite(v) || std::fabs(v) >= 9e15) return v;
    return double(int64_t(v * 1000.0)) / 1000.0;
}
