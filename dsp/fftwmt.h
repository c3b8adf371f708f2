// Process-wide FFT planning guard: FFTW's planner is not thread-safe, plan
// execution is. Every plan of our own code is made and freed here.
#pragma once

#include <fftw3.h>
#include <map>
#include <mutex>
#include <string>

class FFTWMT {
public:
    // The process-wide guard, made on first use (thread-safe) and kept until
    // the process ends.
    static FFTWMT* getInstance();

    // 1-D complex DFT plan of size n (sign -1 forward, +1 backward), FFTW_ESTIMATE.
    virtual fftwf_plan planAlloc(int n, fftwf_complex* in, fftwf_complex* out, int sign);
    // Destroys a plan this guard made; anything else prints "PlanFree ???".
    virtual void planFree(fftwf_plan plan);

    // The plan recorded under name, or null (an empty entry is then recorded).
    fftwf_plan getPlan(std::string name);
    // A named plan; null when the name already holds one.
    fftwf_plan planAlloc(std::string name, int n, fftwf_complex* in, fftwf_complex* out, int sign);

    // Makes the planner safe for liquid-dsp, which plans without this guard.
    static void makePlannerThreadSafe();

private:
    FFTWMT() = default;
    ~FFTWMT();
    static std::string keyOf(fftwf_plan plan);

    std::mutex mutex_;
    std::map<std::string, fftwf_plan> plans_;
};
