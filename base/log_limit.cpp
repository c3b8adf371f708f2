#include "base/log_limit.h"

#include <cstdarg>
#include <ctime>
#include <utility>

#include "base/clock.h"

namespace {

// One write with its end of line: standard error is unbuffered, and a
// line written in two parts was split by another thread's output.
void writeLine(FILE* out, const std::string& line) {
    const std::string whole = line + '\n';
    fwrite(whole.data(), 1, whole.size(), out);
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

// A key as remembered: a 64-bit hash of its text (FNV-1a), whatever its
// length, so a limiter's memory stays bounded; two keys that share one
// would share a count.
uint64_t keyHash(const std::string& key) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : key) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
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

LogLimit::Source& LogLimit::sourceLocked(const std::string& key, int64_t now_ms, Lines* forgotten) {
    if (key.empty()) return plain_;
    const uint64_t h = keyHash(key);
    auto found = index_.find(h);
    if (found != index_.end()) {
        keyed_.splice(keyed_.begin(), keyed_, found->second);  // heard last
        return keyed_.front();
    }
    // A key quiet for an interval with nothing held back has nothing to
    // remember: heard again, it is said as a fresh one would be.
    while (!keyed_.empty() && keyed_.back().held == 0 && now_ms - keyed_.back().last_ms >= interval_ms_) {
        index_.erase(keyed_.back().key);
        keyed_.pop_back();
    }
    if (keyed_.size() >= kMaxKeys) {
        takeLineLocked(keyed_.back(), now_ms, forgotten);
        index_.erase(keyed_.back().key);
        keyed_.pop_back();
    }
    keyed_.emplace_front();
    keyed_.front().key = h;
    index_[h] = keyed_.begin();
    return keyed_.front();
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

void LogLimit::takeLineLocked(Source& s, int64_t now_ms, Lines* lines) {
    int64_t since = 0;
    const uint64_t held = takeLocked(s, now_ms, &since);
    if (held > 0 && s.out && lines) lines->emplace_back(s.out, s.last_line + logHeldNote(held, since));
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
    Lines forgotten;
    bool admitted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        admitted = admitLocked(sourceLocked(key, now, &forgotten), now, held, since_ms);
    }
    for (const auto& l : forgotten) writeLine(l.first, l.second);
    return admitted;
}

uint64_t LogLimit::takeDue(int64_t* since_ms) {
    const int64_t now = steadyMs();
    std::lock_guard<std::mutex> lock(mutex_);
    if (plain_.held == 0 || now - plain_.window_ms < interval_ms_) return 0;
    return takeLocked(plain_, now, since_ms);
}

uint64_t LogLimit::takeHeld(int64_t* since_ms) {
    const int64_t now = steadyMs();
    std::lock_guard<std::mutex> lock(mutex_);
    return takeLocked(plain_, now, since_ms);
}

void LogLimit::printKeyed(FILE* out, const std::string& key, const char* fmt, va_list ap) {
    if (!out) return;
    const int64_t now = steadyMs();
    uint64_t held = 0;
    int64_t since = 0;
    std::string line;
    Lines forgotten;
    bool admitted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Source& s = sourceLocked(key, now, &forgotten);
        admitted = admitLocked(s, now, &held, &since);
        if (admitted) {
            // Only a line said is formatted, and kept for the count at the end.
            line = formatLine(fmt, ap);
            s.out = out;
            s.last_line = line;
        }
    }
    for (const auto& l : forgotten) writeLine(l.first, l.second);
    if (!admitted) return;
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
    Lines lines;
    {
        const int64_t now = steadyMs();
        std::lock_guard<std::mutex> lock(mutex_);
        // The keys heard longest ago first.
        for (auto s = keyed_.rbegin(); s != keyed_.rend(); ++s) takeLineLocked(*s, now, &lines);
        takeLineLocked(plain_, now, &lines);
    }
    for (const auto& l : lines) writeLine(l.first, l.second);
}

uint64_t LogLimit::occurrences() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return occurrences_;
}

size_t LogLimit::keysRemembered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keyed_.size();
}

std::string logHeldNote(uint64_t held, int64_t since_ms) {
    if (held == 0) return std::string();
    char note[96];
    snprintf(note, sizeof note, " [%llu more like this since %s]", (unsigned long long)held,
             logClockText(since_ms).c_str());
    return note;
}
