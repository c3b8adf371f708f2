// What the task benchmarks share: the process's processor time and a count
// of the tasks the registry reports ended or failed.
#pragma once

#include <sys/resource.h>

#include <atomic>

#include "js/taskset.h"

// User + system seconds of the whole process.
inline double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + 1e-6 * double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// Counts the tasks that ended, and those whose script failed.
class EndCounter : public JSTaskSetObserver {
public:
    void notifyTaskCreated(long, long) override {}
    void notifyTaskEnded(long) override { ended++; }
    void notifyTaskFailed(long) override { failed++; }
    std::atomic<long> ended{0}, failed{0};
};
