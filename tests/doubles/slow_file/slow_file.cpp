// Preloaded into the program by tests: every write to one file takes
// seconds before it runs, as on a dead USB stick or a network mount, while
// every other file's writes go as usual:
//   TAVEX_SLOW_FILE=NAME     the file: a path whose last part is NAME
//   TAVEX_SLOW_FILE_MS=N     how long each of its writes waits (20000)
//   TAVEX_SLOW_FILE_PAST=N   only once the file holds more than N bytes
//                            (0): the disk fails in the middle of a
//                            recording
// Nothing else changes.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

const char* slowName() {
    static const char* name = getenv("TAVEX_SLOW_FILE");
    return name && *name ? name : nullptr;
}

long slowMs() {
    static const long ms = [] {
        const char* v = getenv("TAVEX_SLOW_FILE_MS");
        return v && *v ? strtol(v, nullptr, 10) : 20000L;
    }();
    return ms;
}

long long slowPast() {
    static const long long past = [] {
        const char* v = getenv("TAVEX_SLOW_FILE_PAST");
        return v && *v ? strtoll(v, nullptr, 10) : 0LL;
    }();
    return past;
}

// Whether fd is the slow file (a regular file whose path ends in /NAME),
// past its first bytes.
bool slow(int fd) {
    const char* name = slowName();
    if (!name) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (long long)st.st_size <= slowPast()) return false;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = 0;
    const size_t len = strlen(name), have = size_t(n);
    return have > len && path[have - len - 1] == '/' && strcmp(path + have - len, name) == 0;
}

// The disk's delay, whole even when a signal comes.
void delay(int fd) {
    if (!slow(fd)) return;
    const int saved = errno;
    timespec t{slowMs() / 1000, (slowMs() % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
    errno = saved;
}

} // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    delay(fd);
    if (!real) return errno = ENOSYS, -1;
    return real(fd, buf, n);
}

extern "C" ssize_t writev(int fd, const struct iovec* iov, int count) {
    static auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    delay(fd);
    if (!real) return errno = ENOSYS, -1;
    return real(fd, iov, count);
}

extern "C" ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
    static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
    delay(fd);
    if (!real) return errno = ENOSYS, -1;
    return real(fd, buf, n, at);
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
    static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    delay(fd);
    if (!real) return errno = ENOSYS, -1;
    return real(fd, buf, n, at);
}
#endif
