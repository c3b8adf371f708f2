// The script classes "StatChangeDetector" and "PowerChangeDetector": the
// spectrum change detectors (StatisticalChangeDetector,
// SpectrumChangeDetector) fed either by a receiver's stream hub or by
// pushed IQData blocks, their detections handed out one object at a time.
//
// Everything runs in the owning task's thread. Captures from a receiver
// wait through the hub capture, which asks the task "should I stop?": a
// kill request ends a waiting run at once with "Task killed".
#pragma once

#include <duktape.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/cpxblock.h"
#include "dsp/spectrum_change_detector.h"
#include "dsp/stat_change_detector.h"
#include "js/binding.h"

class JSRadio;
class JSTask;

// Pushes the detection as a script object, keys in their fixed order, and
// frees it. power: the "PowerChangeDetector" form (5 decimals, bins, data
// type), else the "StatChangeDetector" one (3 decimals).
void pushDetectionObject(duk_context* ctx, DetectedActivity* detection, bool power);

class StatChangeDetector : public jsbind::ScriptClass<StatChangeDetector> {
public:
    static constexpr const char* kScriptName = "StatChangeDetector";
    static constexpr const char* kFactoryTag = "StatChangeDetector";
    static constexpr int kMaxBands = 1 << 16;

    StatChangeDetector(duk_context* ctx, JSTask* task, std::unique_ptr<StatisticalChangeDetector> detector);
    virtual ~StatChangeDetector() = default;
    StatChangeDetector(const StatChangeDetector&) = delete;
    StatChangeDetector& operator=(const StatChangeDetector&) = delete;

    // ---- script glue ------------------------------------------------------
    static const jsbind::Method* methods();
    // new StatChangeDetector(centerMHz, bands); fewer arguments or a band
    // count out of range: no native part. from_native: no detector yet.
    static StatChangeDetector* construct(duk_context* ctx, JSTask* task, bool from_native);

    // ---- native use ---------------------------------------------------------
    void setSpectrumBlockObject(StatisticalChangeDetector* detector) { detector_.reset(detector); }
    StatisticalChangeDetector* detector() const { return detector_.get(); }
    // Attaches the radio's receiver once; false without detector or receiver.
    bool setRadio(JSRadio* radio);
    // Takes the block; refused (false) blocks are freed.
    bool pushIQ(CpxBlock* block);
    int runDetections();
    void clearDetections();
    DetectedActivity* popDetection();
    void ignoreSpan(int64_t from_hz, int64_t to_hz);

private:
    duk_context* ctx_;
    JSTask* task_;
    std::unique_ptr<StatisticalChangeDetector> detector_;
};

class JPowerChangeDetector : public jsbind::ScriptClass<JPowerChangeDetector> {
public:
    static constexpr const char* kScriptName = "PowerChangeDetector";
    static constexpr const char* kFactoryTag = "ChangeDetector";
    static constexpr int kMaxBins = 1 << 20;

    JPowerChangeDetector(duk_context* ctx, JSTask* task, std::unique_ptr<SpectrumChangeDetector> detector);
    virtual ~JPowerChangeDetector() = default;
    JPowerChangeDetector(const JPowerChangeDetector&) = delete;
    JPowerChangeDetector& operator=(const JPowerChangeDetector&) = delete;

    // ---- script glue ------------------------------------------------------
    static const jsbind::Method* methods();
    // new PowerChangeDetector(centerMHz, bins); as StatChangeDetector.
    static JPowerChangeDetector* construct(duk_context* ctx, JSTask* task, bool from_native);

    // ---- native use ---------------------------------------------------------
    void setChangeDetectorObject(SpectrumChangeDetector* detector) { detector_.reset(detector); }
    SpectrumChangeDetector* detector() const { return detector_.get(); }
    bool setRadio(JSRadio* radio);
    bool pushIQ(CpxBlock* block);
    bool isConfigured() const { return detector_ && detector_->isConfigured(); }
    // 0 when not configured.
    int runChangeDetector();
    bool updateReference();
    void clearDetections();
    DetectedActivity* popDetection();
    bool ignoreSpan(int64_t from_hz, int64_t to_hz);
    // A copy of the last pass's block (the caller owns it), null when none.
    CpxBlock* getLastCapture();
    void setPowerThreshold(double db);
    double getPowerThreshold();
    void freezeFor(uint64_t activity_id, int64_t ms);
    void setPolicy(int policy);
    std::string getStatus();

private:
    duk_context* ctx_;
    JSTask* task_;
    std::unique_ptr<SpectrumChangeDetector> detector_;
};
