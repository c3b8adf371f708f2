#include "base/log_limit.h"

#include <cstdarg>
#include <ctime>
#include <functional>
#include <utility>

#include "base/clock.h"

namespace {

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

namespace {

// A key as remembered: long ones (a path of any length) keep their start
// and a hash of the whole, so a limiter's memory stays bounded.
constexpr size_t kKeyBytes = 200;

std::string shortenedKey(const std::string& key) {
    return key.substr(0, kKeyBytes) + "#" + std::to_string(std::hash<std::string>()(key));
}

// The line of an admitted occurrence, without its trailing newlines.
std::string formatLine(const char* fmt, va_list ap) {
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
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

} // namespace

LogLimit::LogLimit(int64_t interval_ms, int burst)
    : interval_ms_(interval_ms > 0 ? interval_ms : 1), burst_(burst > 0 ? burst : 1) {}

LogLimit::~LogLimit() { flush(); }

LogLimit::Source& LogLimit::sourceLocked(const std::string& key, int64_t now_ms) {
    // A short key is looked up as it is: a held-back line allocates nothing.
    std::string long_key;
    if (key.size() > kKeyBytes) long_key = shortenedKey(key);
    const std::string& stored = key.size() > kKeyBytes ? long_key : key;
    for (Source& s : sources_)
        if (s.key == stored) return s;
    if (sources_.size() < kMaxKeys) {
        sources_.emplace_back();
        sources_.back().key = stored;
        return sources_.back();
    }
    // A key quiet for a window with nothing held back has nothing to
    // remember: a fresh one behaves the same.
    for (Source& s : sources_) {
        if (s.held == 0 && now_ms - s.last_ms >= interval_ms_) {
            s = Source();
            s.key = stored;
            return s;
        }
    }
    return others_;
}

bool LogLimit::admitLocked(Source& s, int64_t now_ms, uint64_t* held, int64_t* since_ms) {
    occurrences_++;
    const bool new_window = !s.said || now_ms - s.window_ms >= interval_ms_;
    if (new_window) {
        // The burst is for a source heard again after a quiet spell; one
        // that never stopped (a retry loop) says one line a window.
        s.burst_open = s.held == 0 || now_ms - s.last_ms >= interval_ms_;
    }
    s.last_ms = now_ms;
    if (!new_window && s.said_in_window >= (s.burst_open ? burst_ : 1)) {
        s.held++;
        return false;
    }
    if (new_window) {
        s.window_ms = now_ms;
        s.said_in_window = 0;
    }
    s.said_in_window++;
    const int64_t wall = getTimeStamp();
    if (held) *held = s.held;
    if (since_ms) *since_ms = s.said ? s.said_wall_ms : wall;
    s.said = true;
    s.said_wall_ms = wall;
    s.held = 0;
    return true;
}

uint64_t LogLimit::takeLocked(Source& s, int64_t now_ms, int64_t* since_ms) {
    const uint64_t n = s.held;
    if (n == 0) return 0;
    if (since_ms) *since_ms = s.said_wall_ms;
    s.window_ms = now_ms;
    s.said_in_window = 1;
    s.said_wall_ms = getTimeStamp();
    s.held = 0;
    return n;
}

bool LogLimit::admit(uint64_t* held, int64_t* since_ms) { return admitFor(std::string(), held, since_ms); }

bool LogLimit::admitFor(const std::string& key, uint64_t* held, int64_t* since_ms) {
    const int64_t now = steadyMs();
    std::lock_guard<std::mutex> lock(mutex_);
    return admitLocked(sourceLocked(key, now), now, held, since_ms);
}

uint64_t LogLimit::takeDue(int64_t* since_ms) {
    const int64_t now = steadyMs();
    std::lock_guard<std::mutex> lock(mutex_);
    Source& s = sourceLocked(std::string(), now);
    if (s.held == 0 || now - s.window_ms < interval_ms_) return 0;
    return takeLocked(s, now, since_ms);
}

uint64_t LogLimit::takeHeld(int64_t* since_ms) {
    const int64_t now = steadyMs();
    std::lock_guard<std::mutex> lock(mutex_);
    return takeLocked(sourceLocked(std::string(), now), now, since_ms);
}

void LogLimit::printKeyed(FILE* out, const std::string& key, const char* fmt, va_list ap) {
    if (!out) return;
    const int64_t now = steadyMs();
    uint64_t held = 0;
    int64_t since = 0;
    std::string line;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Source& s = sourceLocked(key, now);
        if (!admitLocked(s, now, &held, &since)) return;
        // Only a line said is formatted, and kept for the count at the end.
        line = formatLine(fmt, ap);
        s.out = out;
        s.last_line = line;
    }
    if (held > 0) line += logHeldNote(held, since);
    writeLine(out, line);
}

void LogLimit::print(FILE* out, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    printKeyed(out, std::string(), fmt, ap);
    va_end(ap);
}

void LogLimit::printFor(FILE* out, const std::string& key, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    printKeyed(out, key, fmt, ap);
    va_end(ap);
}

void LogLimit::flush() {
    std::vector<std::pair<FILE*, std::string>> lines;
    {
        const int64_t now = steadyMs();
        std::lock_guard<std::mutex> lock(mutex_);
        auto take = [&](Source& s) {
            int64_t since = 0;
            const uint64_t held = takeLocked(s, now, &since);
            if (held > 0 && s.out) lines.emplace_back(s.out, s.last_line + logHeldNote(held, since));
        };
        for (Source& s : sources_) take(s);
        take(others_);
    }
    for (const auto& l : lines) writeLine(l.first, l.second);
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
