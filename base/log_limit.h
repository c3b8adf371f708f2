// Warnings that can repeat, said once. A source (a queue, a stream, a heap,
// a mailbox) owns one LogLimit: its first line goes out, the next ones are
// counted, and at most one line per interval goes out again, carrying the
// count of those held back. Whatever is still held back when the source
// ends goes out as one summary line. Refusals of calls a person makes by
// hand may allow a few lines (burst) before holding back; a source that
// kept failing through a whole window gets one line in the next.
// A limiter that many things share (every file a call may fail to open,
// every port of a hub) keys its lines by the thing they name (a path, a
// port): each key is limited on its own, so a new one is named at once.
// Keys are remembered for as long as they are heard, up to kMaxKeys: a key
// quiet for an interval with nothing held back is forgotten, and past the
// bound the one heard longest ago is, its held-back count said first.
// Thread-safe; a held-back line costs a lock and a clock read, no
// formatting.
#pragma once

#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class LogLimit {
public:
    static constexpr int64_t kIntervalMs = 10000;
    // Refusals a script repeats in a loop, but a person also tries by hand.
    static constexpr int kRefusalBurst = 5;
    // Keys remembered at once (each a few hundred bytes at most): more
    // than a script fails on in a loop, so a key is not named twice while
    // it repeats.
    static constexpr size_t kMaxKeys = 8192;

    // interval_ms : length of the window in which the source says at most
    //               `burst` lines, > 0 [ms]
    // burst       : lines said per window before holding back, >= 1
    explicit LogLimit(int64_t interval_ms = kIntervalMs, int burst = 1);
    // Says what print() still holds back (flush).
    ~LogLimit();
    LogLimit(const LogLimit&) = delete;
    LogLimit& operator=(const LogLimit&) = delete;

    // One occurrence. True when it is to be said now; *held (may be null)
    // is then the number of occurrences held back before it and *since_ms
    // (may be null) the wall-clock time [ms since the epoch] of the line
    // said before them (of this occurrence for the first one).
    bool admit(uint64_t* held = nullptr, int64_t* since_ms = nullptr);
    // The same for an occurrence about key (a path, a port).
    bool admitFor(const std::string& key, uint64_t* held = nullptr, int64_t* since_ms = nullptr);
    // The occurrences held back (those admit() counted, without a key) once
    // the interval since the last line has run out, which then count as
    // said now; 0 when none is due.
    uint64_t takeDue(int64_t* since_ms = nullptr);
    // The occurrences held back (without a key), due or not, which then
    // count as said.
    uint64_t takeHeld(int64_t* since_ms = nullptr);

    // Prints one occurrence (printf format) on out and flushes it when
    // admitted; held-back ones are counted in " [N more like this since
    // HH:MM:SS]" before the line's end.
    void print(FILE* out, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // The same for an occurrence about key: each key is named once, then
    // counted on its own.
    void printFor(FILE* out, const std::string& key, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    // The held-back counts of print()'s lines go out now, each on the last
    // line said for its key.
    void flush();

    // Every occurrence so far, said or held back.
    uint64_t occurrences() const;
    // Keys remembered now (at most kMaxKeys).
    size_t keysRemembered() const;

private:
    struct Source {
        uint64_t key = 0;             // hash of the key's text
        bool said = false;
        int64_t window_ms = 0;        // start of the current window, steady clock
        int said_in_window = 0;
        bool burst_open = true;       // this window may say `burst_` lines
        int64_t last_ms = 0;          // the last occurrence, steady clock
        int64_t said_wall_ms = 0;     // the same moment, wall clock
        uint64_t held = 0;
        FILE* out = nullptr;          // print()'s stream
        std::string last_line;        // print()'s last line said, without its newline
    };

    using Lines = std::vector<std::pair<FILE*, std::string>>;

    // The source of key (empty: the one without a key); a key forgotten to
    // make room leaves its held-back line in *forgotten.
    Source& sourceLocked(const std::string& key, int64_t now_ms, Lines* forgotten);
    bool admitLocked(Source& s, int64_t now_ms, uint64_t* held, int64_t* since_ms);
    uint64_t takeLocked(Source& s, int64_t now_ms, int64_t* since_ms);
    // The held-back count of s as a line for lines, taken.
    void takeLineLocked(Source& s, int64_t now_ms, Lines* lines);
    void printKeyed(FILE* out, const std::string& key, const char* fmt, va_list ap);

    const int64_t interval_ms_;
    const int burst_;
    mutable std::mutex mutex_;
    Source plain_;                  // lines without a key
    std::list<Source> keyed_;       // heard last first, at most kMaxKeys
    std::unordered_map<uint64_t, std::list<Source>::iterator> index_;
    uint64_t occurrences_ = 0;
};

// "HH:MM:SS" of a wall-clock time [ms since the epoch], local time.
std::string logClockText(int64_t wall_ms);
// What print() adds to a line said after `held` were held back since
// since_ms: " [N more like this since HH:MM:SS]"; empty when none were.
std::string logHeldNote(uint64_t held, int64_t since_ms);

// One line of a message site, limited on its own: the site keeps one
// LogLimit for the life of the process, whichever object or call says it,
// so new objects do not start the count over. For failures a script may
// repeat in a loop; a person trying by hand still sees the first few.
#define TAVEX_LOG_LIMITED(out, ...)                                                            \
    do {                                                                                       \
        static LogLimit tavex_site_limit_(LogLimit::kIntervalMs, LogLimit::kRefusalBurst);     \
        tavex_site_limit_.print(out, __VA_ARGS__);                                             \
    } while (0)

// The same for a line about key (the path or port it names): each key is
// said and counted on its own.
#define TAVEX_LOG_LIMITED_FOR(out, key, ...)                                                   \
    do {                                                                                       \
        static LogLimit tavex_site_limit_(LogLimit::kIntervalMs, LogLimit::kRefusalBurst);     \
        tavex_site_limit_.printFor(out, key, __VA_ARGS__);                                     \
    } while (0)
