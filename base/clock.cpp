/*
 * Stateless wrappers turn system clock readings into whole milliseconds, dropping fractions, and
 * fetch the caller's kernel id.
 */
#include "base/clock.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

static_assert(sizeof(time_t) == 8, "times pass 2038: build with _TIME_BITS=64");

int64_t getTimeStamp() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Equals getpid() only in the main thread, despite the name.
int64_t getSysPID() { return int64_t(syscall(SYS_gettid)); }
