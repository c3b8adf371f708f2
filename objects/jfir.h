// JFir: the script class "JFir", a complex FIR filter by fast convolution
// (OverlapSaveFir) built as a low-pass from a cutoff, from given taps or as
// a matched filter, with an optional input frequency shift.
//
// Script calls come from the owning task's thread; the mutex keeps native
// users from seeing a filter while it is replaced.
#pragma once

#include <duktape.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/cpxblock.h"
#include "dsp/overlap_save_fir.h"
#include "js/binding.h"

class JSTask;

class JFir : public jsbind::ScriptClass<JFir> {
public:
    static constexpr const char* kScriptName = "JFir";
    static constexpr const char* kFactoryTag = "JFir";
    static constexpr int kConstructorArgs = 1;  // new JFir(name)

    static constexpr int kDefaultFFTSize = 1024;
    static constexpr int kDefaultMaxSize = 65536;

    JFir(duk_context* ctx, JSTask* task, const char* name);
    virtual ~JFir() = default;
    JFir(const JFir&) = delete;
    JFir& operator=(const JFir&) = delete;

    // ---- script glue ------------------------------------------------------
    static const jsbind::Method* methods();
    // A name makes an object with a filter to come; anything else none.
    static JFir* construct(duk_context* ctx, JSTask* task, bool from_native);

    // ---- native use ---------------------------------------------------------
    void setName(const char* name);  // null is ignored
    std::string getName() const;
    JSTask* getTask() const { return task_; }

    // Stores the sizes given (null: unchanged); an existing filter is built
    // again when one changed. False, nothing changed, for a size below 1, an
    // FFT size below 8 or sizes the filter cannot take.
    bool configure(const int* max_in, const int* max_out, const int* fft_size);
    // Low-pass of cutoff (fraction of the rate): adjusted in place on a
    // low-pass, else a new filter; sizes not configured get defaults (with a
    // warning naming `caller`).
    void buildWithCutoff(double cutoff, const char* caller = "setCutoff");
    // A filter of exactly these taps (taken over); false for none.
    bool buildWithTaps(std::vector<TYPECPX> taps, const char* caller = "setTaps");
    void updateCutoff(double cutoff);
    float getCutoff();      // 0 without a low-pass
    int getFFTSize();       // of the filter, 0 without one
    void reset();
    void setLO(double offset_hz, double rate);
    void clearLO();
    float getLO();
    int missingSamplesBeforeOuput();
    // -1 (nothing taken) without a filter or when n does not fit.
    int append(TYPECPX* in, unsigned n);
    // 0 without a filter, -1 when n does not fit.
    int appendcs16(const CS16* in, unsigned n, int full_scale);
    int get(TYPECPX* out, unsigned n);
    int getAvailable();
    bool hasFilter();

    // Time stamp, centre and rate of the last non-empty block written.
    void remember(const CpxBlock* b);
    int64_t lastTimestamp() const { return last_ts_; }
    int64_t lastCenter() const { return last_center_; }
    int64_t lastRate() const { return last_rate_; }

private:
    std::unique_ptr<OverlapSaveFir> makeFilter(int max_in, int max_out, int fft_size);
    void defaultSizes(const char* warn_prefix);

    int64_t last_ts_ = 0;
    int64_t last_center_ = 0;
    int64_t last_rate_ = 0;
    duk_context* ctx_;
    JSTask* task_;
    std::string name_;
    std::unique_ptr<OverlapSaveFir> fir_;
    int max_in_ = 0;
    int max_out_ = 0;
    int fft_size_ = 0;
    std::vector<TYPECPX> taps_;  // empty for a low-pass
    float cutoff_ = 0.0f;        // 0 for a filter of given taps
    mutable std::mutex mutex_;
};
