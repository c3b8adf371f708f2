// Preloaded into a writer by tests: writes to regular files (write at the
// file's offset, pwrite) behave as on a disk set by the environment, so
// that a recording can pass 4 GiB without writing 4 GiB:
//   TAVEX_DISK_HOLE=FROM:TO  bytes in [FROM, TO) are not written (the file
//                            keeps a hole there; the write still succeeds)
//   TAVEX_DISK_FULL_AT=N     the disk is full at byte N: a write reaching
//                            past it writes up to it, the next one fails
//                            with ENOSPC
//   TAVEX_DISK_SYNC_LOG=PATH every fsync, fdatasync, syncfs and sync adds a
//                            line to PATH
// Nothing else changes.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);

struct Disk {
    uint64_t hole_from = 0, hole_to = 0;
    uint64_t full_at = UINT64_MAX;
    const char* sync_log = nullptr;
    Disk() {
        if (const char* h = getenv("TAVEX_DISK_HOLE")) {
            char* end = nullptr;
            hole_from = strtoull(h, &end, 10);
            if (end && *end == ':') hole_to = strtoull(end + 1, nullptr, 10);
        }
        if (const char* f = getenv("TAVEX_DISK_FULL_AT")) full_at = strtoull(f, nullptr, 10);
        sync_log = getenv("TAVEX_DISK_SYNC_LOG");
    }
};

const Disk& disk() {
    static const Disk d;
    return d;
}

bool regular(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// What the disk does with a write of n bytes at `at`: skips `skip` (in
// the hole), then writes `put`; nothing at all when it is full there.
struct Plan {
    bool full = false;
    size_t skip = 0, put = 0;
};

Plan plan(uint64_t at, size_t n) {
    const Disk& d = disk();
    Plan p;
    if (at >= d.full_at) {
        p.full = true;
        return p;
    }
    const size_t take = size_t(std::min<uint64_t>(n, d.full_at - at));
    if (at >= d.hole_from && at < d.hole_to) p.skip = size_t(std::min<uint64_t>(take, d.hole_to - at));
    p.put = take - p.skip;
    if (at < d.hole_from && at + p.put > d.hole_from) p.put = size_t(d.hole_from - at);
    return p;
}

ssize_t taken(const Plan& p, ssize_t put) {
    if (put < 0) return p.skip > 0 ? ssize_t(p.skip) : -1;
    return ssize_t(p.skip) + put;
}

void logSync(const char* what) {
    const char* path = disk().sync_log;
    if (!path) return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    static auto real = next<WriteFn>("write");
    char line[64];
    const int n = snprintf(line, sizeof line, "%s\n", what);
    if (real && n > 0 && real(fd, line, size_t(n)) < 0) {
    }
    close(fd);
}

} // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    static auto real = next<WriteFn>("write");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    const off_t at = n > 0 && regular(fd) ? lseek(fd, 0, SEEK_CUR) : -1;
    if (at < 0) return real(fd, buf, n);
    const Plan p = plan(uint64_t(at), n);
    if (p.full) {
        errno = ENOSPC;
        return -1;
    }
    if (p.skip > 0) lseek(fd, off_t(p.skip), SEEK_CUR);
    if (p.put == 0) return ssize_t(p.skip);
    return taken(p, real(fd, static_cast<const char*>(buf) + p.skip, p.put));
}

namespace {

ssize_t positioned(PwriteFn real, int fd, const void* buf, size_t n, off_t at) {
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    if (n == 0 || at < 0 || !regular(fd)) return real(fd, buf, n, at);
    const Plan p = plan(uint64_t(at), n);
    if (p.full) {
        errno = ENOSPC;
        return -1;
    }
    if (p.put == 0) return ssize_t(p.skip);
    return taken(p, real(fd, static_cast<const char*>(buf) + p.skip, p.put, off_t(uint64_t(at) + p.skip)));
}

} // namespace

extern "C" ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
    static auto real = next<PwriteFn>("pwrite64");
    return positioned(real, fd, buf, n, at);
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
    static auto real = next<PwriteFn>("pwrite");
    return positioned(real, fd, buf, n, at);
}
#endif

extern "C" int fsync(int fd) {
    static auto real = next<int (*)(int)>("fsync");
    logSync("fsync");
    return real ? real(fd) : 0;
}

extern "C" int fdatasync(int fd) {
    static auto real = next<int (*)(int)>("fdatasync");
    logSync("fdatasync");
    return real ? real(fd) : 0;
}

extern "C" int syncfs(int fd) {
    static auto real = next<int (*)(int)>("syncfs");
    logSync("syncfs");
    return real ? real(fd) : 0;
}

extern "C" void sync() {
    static auto real = next<void (*)()>("sync");
    logSync("sync");
    if (real) real();
}
