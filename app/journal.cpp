#include "app/journal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ext/stdio_sync_filebuf.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace journal {

namespace {

std::atomic<bool> g_stderr_is_journal{false};

constexpr char kEsc = '\33';
// Enough of a line's start to hold a task's end line with a long name.
constexpr size_t kLookAhead = 160;

bool startsWith(const char* s, size_t n, const char* prefix) {
    size_t k = strlen(prefix);
    return n >= k && memcmp(s, prefix, k) == 0;
}

// A word at the start followed by anything but a letter ("Error:",
// "WARNING :", "ERROR").
bool startsWithWord(const char* s, size_t n, const char* word) {
    size_t k = strlen(word);
    if (!startsWith(s, n, word)) return false;
    if (n == k) return true;
    char c = s[k];
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

struct Tag {
    const char* text;
    bool word;  // a word, else a bracketed tag as it stands
    int priority;
};

// The tags the program's own lines and SoapySDR's logger begin with.
const Tag kTags[] = {
    {"[FATAL]", false, 2},     {"[CRITICAL]", false, 2}, {"[ERROR]", false, 3},
    {"[WARNING]", false, 4},   {"[Warning]", false, 4},  {"FATAL", true, 2},
    {"Script engine fatal error", false, 2},             {"ERROR", true, 3},
    {"Error", true, 3},        {"WARNING", true, 4},     {"Warning", true, 4},
    {"Sandbox maximum allocation size reached", false, 4},
    {"Console queue full", false, 4},
};

// Whether c belongs to a terminal code ("ESC [" parameters, a final
// byte), escape being the state before it: 0 outside, 1 after ESC, 2 inside.
bool inEscape(int& escape, char c) {
    if (escape == 1) {
        escape = 0;
        if (c == '[') {
            escape = 2;
            return true;
        }
    } else if (escape == 2) {
        if (c >= 0x40 && c <= 0x7e) escape = 0;
        return true;
    }
    if (c == kEsc) {
        escape = 1;
        return true;
    }
    return false;
}

// The visible text of a line from data on, as far as kLookAhead, colour
// codes left out (escape is the state at data).
std::string visibleStart(const char* data, size_t size, int escape) {
    std::string text;
    for (size_t i = 0; i < size && text.size() < kLookAhead; i++) {
        char c = data[i];
        if (inEscape(escape, c)) continue;
        if (c == '\n') break;
        text += c;
    }
    return text;
}

struct MarkedStream {
    int fd;
    LineMarker marker;
};

ssize_t writeMarked(void* cookie, const char* data, size_t size) {
    auto* stream = static_cast<MarkedStream*>(cookie);
    const std::string out = stream->marker.mark(data, size);
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = write(stream->fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += size_t(n);
    }
    return ssize_t(size);
}

// Whether fd is the stream JOURNAL_STREAM names ("device:inode").
bool isJournal(int fd) {
    const char* named = getenv("JOURNAL_STREAM");
    if (!named) return false;
    unsigned long long dev = 0, ino = 0;
    char rest = 0;
    if (sscanf(named, "%llu:%llu%c", &dev, &ino, &rest) != 2) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    return (unsigned long long)st.st_dev == dev && (unsigned long long)st.st_ino == ino;
}

// The streams' states, kept for the process's life: the C library holds
// them only through its FILE, where a leak check does not look.
MarkedStream* g_marked[2] = {nullptr, nullptr};

// A stream over fd that marks each line, or old when none can be made.
FILE* markedStream(int fd, FILE* old, bool unbuffered) {
    auto* stream = new MarkedStream{fd, LineMarker()};
    cookie_io_functions_t io{};
    io.write = writeMarked;
    FILE* f = fopencookie(stream, "w", io);
    if (!f) {
        delete stream;
        return old;
    }
    if (unbuffered) setvbuf(f, nullptr, _IONBF, 0);
    g_marked[unbuffered ? 1 : 0] = stream;
    return f;
}

// The length of a task's console prefix "(name:N)> " at the start of the
// line, 0 when there is none.
size_t consolePrefix(const char* line, size_t size) {
    if (size == 0 || line[0] != '(') return 0;
    for (size_t i = 1; i + 2 < size; i++) {
        if (line[i] != ':') continue;
        size_t j = i + 1;
        while (j < size && line[j] >= '0' && line[j] <= '9') j++;
        if (j > i + 1 && j + 2 < size && line[j] == ')' && line[j + 1] == '>' && line[j + 2] == ' ') return j + 3;
    }
    return 0;
}

} // namespace

int priorityOf(const char* line, size_t size) {
    // What a native call says on a task's console ("Error : Soapy device
    // ...") goes by its own words, as the program's lines do.
    const size_t console = consolePrefix(line, size);
    line += console;
    size -= console;
    while (size > 0 && (*line == ' ' || *line == '\t')) {
        line++;
        size--;
    }
    for (const Tag& tag : kTags)
        if (tag.word ? startsWithWord(line, size, tag.text) : startsWith(line, size, tag.text)) return tag.priority;
    // "Task 3 [boot] unexpected end: ...", a script's uncaught error.
    if (startsWith(line, size, "Task ")) {
        std::string text(line, size);
        size_t bracket = text.find("] unexpected end");
        if (bracket != std::string::npos && text.find(" [") < bracket) return 3;
    }
    return 0;
}

void LineMarker::startLine(const char* data, size_t size) {
    const std::string start = visibleStart(data, size, escape_);
    int priority = priorityOf(start.data(), start.size());
    // Indented lines under an error or warning are its own (a stack, the
    // script an engine error came from).
    if (priority == 0 && !start.empty() && (start[0] == ' ' || start[0] == '\t') && last_priority_ < 6)
        priority = last_priority_;
    priority_ = priority ? priority : 6;
    at_start_ = false;
    blank_ = true;
}

std::string LineMarker::mark(const char* data, size_t size) {
    std::string out;
    out.reserve(size + 8);
    for (size_t i = 0; i < size; i++) {
        char c = data[i];
        if (inEscape(escape_, c)) continue;
        if (at_start_) {
            startLine(data + i, size - i);
            out += '<';
            out += char('0' + priority_);
            out += '>';
        }
        out += c;
        if (c == '\n') {
            last_priority_ = blank_ ? 6 : priority_;
            at_start_ = true;
        } else if (c != ' ' && c != '\t' && c != '\r') {
            blank_ = false;
        }
    }
    return out;
}

void adoptStandardStreams() {
    // The C++ streams write through the FILE they were made with: they get
    // the new one. Never freed: they flush at exit, after every destructor.
    if (isJournal(STDOUT_FILENO)) {
        fflush(stdout);
        FILE* marked = markedStream(STDOUT_FILENO, stdout, false);
        if (marked != stdout) {
            stdout = marked;
            std::cout.rdbuf(new __gnu_cxx::stdio_sync_filebuf<char>(stdout));
        }
    }
    if (isJournal(STDERR_FILENO)) {
        fflush(stderr);
        FILE* marked = markedStream(STDERR_FILENO, stderr, true);
        if (marked != stderr) {
            stderr = marked;
            auto* buf = new __gnu_cxx::stdio_sync_filebuf<char>(stderr);
            std::cerr.rdbuf(buf);
            std::clog.rdbuf(buf);
            g_stderr_is_journal = true;
        }
    }
}

bool stderrIsJournal() { return g_stderr_is_journal.load(std::memory_order_relaxed); }

} // namespace journal
