/*
 * Serialises FFTW planning and plan destruction behind one mutex and keeps a map of the plans
 * made. Plans from the unnamed planAlloc are recorded under the text of their own address, which
 * planFree looks up again; named ones are recorded under the caller's name.
 */
#include "dsp/fftwmt.h"

#include <cstdio>
#include <sstream>

extern "C" void fftwf_make_planner_thread_safe(void);

FFTWMT* FFTWMT::getInstance() {
    // Never destroyed: objects owned by other singletons release their plans
    // during exit, possibly after this function's statics would be gone. The
    // plans still recorded then are left alone either way.
    static FFTWMT* instance = new FFTWMT();
    return instance;
}

FFTWMT::~FFTWMT() { plans_.clear(); }

void FFTWMT::makePlannerThreadSafe() {
    static std::once_flag once;
    std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
}

std::string FFTWMT::keyOf(fftwf_plan plan) {
    std::ostringstream os;
    os << static_cast<const void*>(plan);
    return os.str();
}

fftwf_plan FFTWMT::planAlloc(int n, fftwf_complex* in, fftwf_complex* out, int sign) {
    std::lock_guard<std::mutex> lock(mutex_);
    // FFTW_ESTIMATE leaves the contents of in and out alone while planning.
    fftwf_plan plan = fftwf_plan_dft_1d(n, in, out, sign, FFTW_ESTIMATE);
    if (plan) plans_[keyOf(plan)] = plan;
    return plan;
}

void FFTWMT::planFree(fftwf_plan plan) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!plan) return;
    auto it = plans_.find(keyOf(plan));
    // An address without an entry, such as a plan freed already, is not passed to FFTW.
    if (it == plans_.end() || it->second != plan) {
        fprintf(stderr, "PlanFree ???");
        fflush(stdout);
        return;
    }
    fftwf_destroy_plan(plan);
    // Erased under the same lock, since FFTW may hand the same address to the next plan.
    plans_.erase(it);
}

fftwf_plan FFTWMT::getPlan(std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = plans_.find(name);
    if (it == plans_.end()) {
        plans_[name] = nullptr;
        return nullptr;
    }
    return it->second;
}

fftwf_plan FFTWMT::planAlloc(std::string name, int n, fftwf_complex* in, fftwf_complex* out, int sign) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = plans_.find(name);
    // An entry holding null, left by getPlan or by a failed plan, is filled below.
    if (it != plans_.end() && it->second) return nullptr;
    fftwf_plan plan = fftwf_plan_dft_1d(n, in, out, sign, FFTW_ESTIMATE);
    plans_[name] = plan;
    return plan;
}
