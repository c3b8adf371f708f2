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

uint32_t atouint32_metric(const char* text, const char* prefix) {
    if (!text) {
        fprintf(stderr, "%smissing number argument\n", prefix);
        exit(1);
    }
    if (!*text) {
        fprintf(stderr, "%sempty number argument\n", prefix);
        exit(1);
    }
    char* end = nullptr;
    double value = strtod(text, &end);
    if (end == text) {
        fprintf(stderr, "%sinvalid number argument (%s)\n", prefix, text);
        exit(1);
    }
    if (value < 0) {
        fprintf(stderr, "%snon-negative number argument expected (%f)\n", prefix, value);
        exit(1);
    }
    while (*end == ' ' || *end == '\t') end++;
    switch (*end) {
    case '\0': break;
    case 'G': case 'g': value *= 1e9; break;
    case 'M': case 'm': value *= 1e6; break;
    case 'K': case 'k': value *= 1e3; break;
    default:
        fprintf(stderr, "%sunknown number suffix (%s)\n", prefix, end);
        exit(1);
    }
    if (value > 4294967295.0) {
        fprintf(stderr, "%snumber argument too big (%f)\n", prefix, value);
        exit(1);
    }
    value += 0.00001;
    double integral = std::floor(value);
    double fraction = value - integral;
    if (fraction > 0.00002)
        fprintf(stderr, "%sdecimal fraction (%f) did you forget k, M, or G suffix?\n", prefix, fraction);
    return uint32_t(integral);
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
