#include "base/log_limit.h"

#include <chrono>
#include <cstdarg>
#include <ctime>

#include "base/clock.h"

namespace {

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void writeLine(FILE* out, const std::string& line) {
    fputs(line.c_str(), out);
    fputc('\n', out);
    fflush(out);
}

} // namespace

std::string logClockText(int64_t wall_ms) {
    const time_t t = time_t(wall_ms / 1000);
    struct tm parts;
    if (!localtime_r(&t, &parts)) return "?";
    char text[16];
    strftime(text, sizeof text, "%H:%M:%S", &parts);
    return text;
}

LogLimit::LogLimit(int64_t interval_ms, int burst)
    : interval_ms_(interval_ms > 0 ? interval_ms : 1), burst_(burst > 0 ? burst : 1) {}

LogLimit::~LogLimit() { flush(); }

bool LogLimit::admitLocked(int64_t now_ms, uint64_t* held, int64_t* since_ms) {
    occurrences_++;
    const bool new_window = !said_ || now_ms - window_ms_ >= interval_ms_;
    if (new_window) {
        // The burst is for a source heard again after a quiet spell; one
        // that never stopped (a retry loop) says one line a window.
        burst_open_ = held_ == 0 || now_ms - last_ms_ >= interval_ms_;
    }
    last_ms_ = now_ms;
    if (!new_window && said_in_window_ >= (burst_open_ ? burst_ : 1)) {
        held_++;
        return false;
    }
    if (new_window) {
        window_ms_ = now_ms;
        said_in_window_ = 0;
    }
    said_in_window_++;
    const int64_t wall = getTimeStamp();
    if (held) *held = held_;
    if (since_ms) *since_ms = said_ ? said_wall_ms_ : wall;
    said_ = true;
    said_wall_ms_ = wall;
    held_ = 0;
    return true;
}

bool LogLimit::admit(uint64_t* held, int64_t* since_ms) {
    const int64_t now = steadyMs();
    std::lock_guard<std::mutex> lock(mutex_);
    return admitLocked(now, held, since_ms);
}

uint64_t LogLimit::takeDue(int64_t* since_ms) {
    const int64_t now = steadyMs();
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_ == 0 || now - window_ms_ < interval_ms_) return 0;
    const uint64_t n = held_;
    if (since_ms) *since_ms = said_wall_ms_;
    window_ms_ = now;
    said_in_window_ = 1;
    said_wall_ms_ = getTimeStamp();
    held_ = 0;
    return n;
}

uint64_t LogLimit::takeHeld(int64_t* since_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t n = held_;
    if (n == 0) return 0;
    if (since_ms) *since_ms = said_wall_ms_;
    window_ms_ = steadyMs();
    said_in_window_ = 1;
    said_wall_ms_ = getTimeStamp();
    held_ = 0;
    return n;
}

void LogLimit::print(FILE* out, const char* fmt, ...) {
    uint64_t held = 0;
    int64_t since = 0;
    if (!out || !admit(&held, &since)) return;
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    char small[512];
    const int n = vsnprintf(small, sizeof small, fmt, ap);
    std::string line;
    if (n >= 0 && size_t(n) < sizeof small) {
        line.assign(small, size_t(n));
    } else if (n > 0) {
        line.resize(size_t(n) + 1);
        vsnprintf(&line[0], line.size(), fmt, again);
        line.resize(size_t(n));
    }
    va_end(again);
    va_end(ap);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        out_ = out;
        last_line_ = line;
    }
    if (held > 0) line += logHeldNote(held, since);
    writeLine(out, line);
}

void LogLimit::flush() {
    int64_t since = 0;
    const uint64_t held = takeHeld(&since);
    std::string line;
    FILE* out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        out = out_;
        line = last_line_;
    }
    if (held == 0 || !out) return;
    writeLine(out, line + logHeldNote(held, since));
}

uint64_t LogLimit::occurrences() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return occurrences_;
}

std::string logHeldNote(uint64_t held, int64_t since_ms) {
    if (held == 0) return std::string();
    char note[96];
    snprintf(note, sizeof note, " [%llu more like this since %s]", (unsigned long long)held,
             logClockText(since_ms).c_str());
    return note;
}
