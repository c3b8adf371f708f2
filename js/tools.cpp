#include "js/tools.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

int64_t getTimeStamp() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t getSysPID() { return int64_t(syscall(SYS_gettid)); }

bool parseUint32Metric(const char* text, const char* prefix, uint32_t* out, std::string* error) {
    char msg[512];
    auto fail = [&](void) {
        if (error) *error = msg;
        return false;
    };
    if (!text) {
        snprintf(msg, sizeof msg, "%smissing number argument\n", prefix);
        return fail();
    }
    if (!*text) {
        snprintf(msg, sizeof msg, "%sempty number argument\n", prefix);
        return fail();
    }
    char* end = nullptr;
    double value = strtod(text, &end);
    if (end == text) {
        snprintf(msg, sizeof msg, "%sinvalid number argument (%s)\n", prefix, text);
        return fail();
    }
    if (value < 0) {
        snprintf(msg, sizeof msg, "%snon-negative number argument expected (%f)\n", prefix, value);
        return fail();
    }
    while (*end == ' ' || *end == '\t') end++;
    switch (*end) {
    case '\0': break;
    case 'G': case 'g': value *= 1e9; break;
    case 'M': case 'm': value *= 1e6; break;
    case 'K': case 'k': value *= 1e3; break;
    default:
        snprintf(msg, sizeof msg, "%sunknown number suffix (%s)\n", prefix, end);
        return fail();
    }
    if (!(value <= 4294967295.0)) {
        snprintf(msg, sizeof msg, "%snumber argument too big (%f)\n", prefix, value);
        return fail();
    }
    value += 0.00001;
    double integral = std::floor(value);
    double fraction = value - integral;
    if (fraction > 0.00002)
        fprintf(stderr, "%sdecimal fraction (%f) did you forget k, M, or G suffix?\n", prefix, fraction);
    *out = uint32_t(integral);
    return true;
}

uint32_t atouint32_metric(const char* text, const char* prefix) {
    uint32_t value = 0;
    std::string error;
    if (!parseUint32Metric(text, prefix, &value, &error)) {
        fputs(error.c_str(), stderr);
        exit(1);
    }
    return value;
}

namespace localuuid {
std::string generate_uuid() {
    std::random_device rd;
    std::mt19937 gen(rd());
    std::uniform_int_distribution<int> digit(0, 15);
    std::uniform_int_distribution<int> variant(8, 11);
    static const char* hex = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    auto put = [&](int n) {
        for (int i = 0; i < n; i++) s += hex[digit(gen)];
    };
    put(8);
    s += '-';
    put(4);
    s += "-4";
    put(3);
    s += '-';
    s += hex[variant(gen)];
    put(3);
    s += '-';
    put(12);
    return s;
}
} // namespace localuuid

void MSemaphore::release(int n) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        count_ += n;
    }
    cond_.notify_one();
}

void MSemaphore::wait(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [&] { return count_ >= n; });
    count_ -= n;
}

bool MSemaphore::waitFor(int n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return count_ >= n; }))
        return false;
    count_ -= n;
    return true;
}
