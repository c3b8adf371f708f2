// Preloaded into the program by tests: every write to one file (or to the
// files of a pattern) takes seconds before it runs, or never returns, as on
// a dead USB stick or a network mount, while every other file's writes go
// as usual:
//   TAVEX_SLOW_FILE=NAME     the file: a path whose last part is NAME; a
//                            '*' in NAME stands for any text (hung*.wav)
//   TAVEX_SLOW_FILE_MS=N     how long each of its writes waits (20000);
//                            "never": the write never returns
//   TAVEX_SLOW_FILE_PAST=N   only once the file holds more than N bytes
//                            (0): the disk fails in the middle of a
//                            recording
//   TAVEX_SLOW_FILE_RATE=N   instead of the delay: the files share one disk
//                            of N bytes a second that takes the writes in
//                            turn, each when its turn comes; the call
//                            returns once the disk has had its time for it
// Nothing else changes.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);
using WritevFn = ssize_t (*)(int, const struct iovec*, int);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);

// Looked up once at load: a write may come from a signal handler, where
// neither dlsym nor getenv may run.
struct Setting {
    const char* name = nullptr;
    long ms = 20000;
    long long past = 0;
    long long rate = 0;  // bytes a second; 0: the delay instead
    WriteFn write = nullptr;
    WritevFn writev = nullptr;
    PwriteFn pwrite = nullptr, pwrite64 = nullptr;
} g;

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void setUp() {
    const char* name = getenv("TAVEX_SLOW_FILE");
    g.name = name && *name ? name : nullptr;
    if (const char* v = getenv("TAVEX_SLOW_FILE_MS"); v && *v) g.ms = strcmp(v, "never") == 0 ? -1 : strtol(v, nullptr, 10);
    if (const char* v = getenv("TAVEX_SLOW_FILE_PAST"); v && *v) g.past = strtoll(v, nullptr, 10);
    if (const char* v = getenv("TAVEX_SLOW_FILE_RATE"); v && *v) g.rate = strtoll(v, nullptr, 10);
    g.write = next<WriteFn>("write");
    g.writev = next<WritevFn>("writev");
    g.pwrite = next<PwriteFn>("pwrite");
    g.pwrite64 = next<PwriteFn>("pwrite64");
}

// Whether text matches pattern, whose '*' stands for any text (no
// library call: a write may come from a signal handler).
bool matches(const char* pattern, const char* text) {
    if (*pattern == '*') {
        for (;; text++) {
            if (matches(pattern + 1, text)) return true;
            if (!*text) return false;
        }
    }
    if (!*pattern) return !*text;
    return *pattern == *text && matches(pattern + 1, text + 1);
}

// Whether fd is the slow file (a regular file whose path ends in /NAME),
// past its first bytes.
bool slow(int fd) {
    if (!g.name || fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (long long)st.st_size <= g.past) return false;
    char link[32] = "/proc/self/fd/", digits[16];
    int n = 0;
    for (unsigned v = unsigned(fd); n == 0 || v > 0; v /= 10) digits[n++] = char('0' + v % 10);
    size_t at = strlen(link);
    while (n > 0) link[at++] = digits[--n];
    link[at] = 0;
    char path[4096];
    const ssize_t got = readlink(link, path, sizeof path - 1);
    if (got <= 0) return false;
    path[got] = 0;
    const char* last = strrchr(path, '/');
    return last && matches(g.name, last + 1);
}

long long monoNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

void sleepUntil(long long ns) {
    timespec t{time_t(ns / 1000000000LL), long(ns % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// The shared disk: the end of the last turn given out.
std::atomic<long long> g_busy_until{0};

// The turn of a write of n bytes on the shared disk: [start, end).
void turn(size_t n, long long* start, long long* end) {
    const long long took = (long long)((double)n * 1e9 / (double)g.rate);
    long long busy = g_busy_until.load();
    for (;;) {
        *start = busy > monoNs() ? busy : monoNs();
        *end = *start + took;
        if (g_busy_until.compare_exchange_weak(busy, *end)) return;
    }
}

// A write of the shared disk: done when its turn comes, returned at its end.
template <typename Write>
ssize_t shared(size_t n, const Write& write) {
    long long start, end;
    turn(n, &start, &end);
    sleepUntil(start);
    const ssize_t r = write();
    const int saved = errno;
    sleepUntil(end);
    errno = saved;
    return r;
}

// The disk's delay, whole even when a signal comes.
void delay(int fd) {
    if (g.rate > 0 || !slow(fd)) return;
    const int saved = errno;
    for (timespec day{86400, 0}; g.ms < 0;) nanosleep(&day, nullptr);
    timespec t{g.ms / 1000, (g.ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
    errno = saved;
}

} // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    delay(fd);
    if (!g.write) return errno = ENOSYS, -1;
    if (g.rate > 0 && slow(fd)) return shared(n, [&] { return g.write(fd, buf, n); });
    return g.write(fd, buf, n);
}

extern "C" ssize_t writev(int fd, const struct iovec* iov, int count) {
    delay(fd);
    if (!g.writev) return errno = ENOSYS, -1;
    if (g.rate > 0 && slow(fd)) {
        size_t n = 0;
        for (int k = 0; k < count; k++) n += iov[k].iov_len;
        return shared(n, [&] { return g.writev(fd, iov, count); });
    }
    return g.writev(fd, iov, count);
}

extern "C" ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
    delay(fd);
    if (!g.pwrite64) return errno = ENOSYS, -1;
    if (g.rate > 0 && slow(fd)) return shared(n, [&] { return g.pwrite64(fd, buf, n, at); });
    return g.pwrite64(fd, buf, n, at);
}

#if defined(_FILE_OFFSET_BITS) && _FILE_OFFSET_BITS == 64 && !defined(__LP64__)
// A 32-bit build with 64-bit offsets (armhf): here the name pwrite is
// glibc's pwrite64, so the entry point of 32-bit offsets is defined under
// its symbol.
extern "C" ssize_t pwriteOffset32(int fd, const void* buf, size_t n, long at) __asm__("pwrite");
extern "C" ssize_t pwriteOffset32(int fd, const void* buf, size_t n, long at) {
    return pwrite64(fd, buf, n, off_t(at));
}
#else
extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
    delay(fd);
    if (!g.pwrite) return errno = ENOSYS, -1;
    if (g.rate > 0 && slow(fd)) return shared(n, [&] { return g.pwrite(fd, buf, n, at); });
    return g.pwrite(fd, buf, n, at);
}
#endif
