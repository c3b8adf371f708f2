/*
 * Guards file access by path and carries reads and writes through short counts and signals.
 * Opening checks the path before the open and the descriptor after it, and the stream variant
 * builds on that same open, so both refuse alike. Failures on that route pass through one helper
 * that sets the reason and errno together. Replacing a file instead builds a complete temporary
 * one and renames it; its name counter is the only state kept between calls.
 */
#include "base/file_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace filecheck {

const char* const kNotRegular = "not a regular file";

namespace {

int refuse(const char** why, const char* reason, int err) {
    if (why) *why = reason;
    errno = err;
    return -1;
}

} // namespace

int openRegular(const char* path, int flags, mode_t mode, const char** why, struct stat* st_out) {
    if (!path || !*path) return refuse(why, strerror(ENOENT), ENOENT);
    struct stat st;
    // A device is not even opened: opening one can have effects of its own.
    if (stat(path, &st) == 0) {
        if (!S_ISREG(st.st_mode)) return refuse(why, kNotRegular, EINVAL);
    } else if (errno != ENOENT || !(flags & O_CREAT)) {
        // Saved first, since strerror may itself change errno.
        const int err = errno;
        return refuse(why, strerror(err), err);
    }
    int fd;
    do {
        fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        return refuse(why, strerror(err), err);
    }
    // Fills st again from the descriptor, so the check and st_out describe the file really opened,
    // even if the path changed after stat.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse(why, kNotRegular, EINVAL);
    }
    const int fl = fcntl(fd, F_GETFL);
    // O_NONBLOCK was only for the open; callers get ordinary blocking reads and writes.
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    if (st_out) *st_out = st;
    return fd;
}

FILE* fopenRegular(const char* path, const char** why) {
    const int fd = openRegular(path, O_RDONLY, 0, why);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "rb");
    if (!f) {
        const int err = errno;
        ::close(fd);
        refuse(why, strerror(err), err);
    }
    return f;
}

uint64_t bytesLeft(FILE* f) {
    struct stat st;
    const off_t at = f ? ftello(f) : -1;
    if (at < 0 || fstat(fileno(f), &st) != 0) return UINT64_MAX;
    // A position beyond the end gives 0; the unsigned subtraction would otherwise wrap to a huge
    // count.
    return st.st_size > at ? uint64_t(st.st_size - at) : 0;
}

bool replaceFile(const std::string& path, const char* data, size_t length) {
    static std::atomic<uint64_t> counter{0};
    size_t slash = path.rfind('/');
    // For "/a" the slash is at 0 and dir is empty, yet tmp is still "/.new-..." because name
    // starts with a slash. Sharing the target's folder keeps the rename within one file system.
    std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        // The counter, shifted to bit 40, separates calls of this process that read the same clock
        // tick; the pid helps separate processes.
        uint64_t salt = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                        (counter.fetch_add(1) << 40) ^ uint64_t(getpid());
        char name[40];
        snprintf(name, sizeof name, "/.new-%016llx", (unsigned long long)salt);
        tmp = dir + name;
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a name already taken earns another attempt, with a new salt.
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    size_t done = 0;
    while (done < length) {
        ssize_t w = write(fd, data + done, length - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += size_t(w);
    }
    // close comes first in the condition so that it runs even after a short write; its own failure
    // also stops the rename.
    bool ok = close(fd) == 0 && done == length;
    if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

size_t preadAll(int fd, void* buf, size_t bytes, uint64_t at) {
    size_t done = 0;
    while (done < bytes) {
        // With 100 bytes asked at offset 50 of a 120-byte file, the first call gives 70, the next,
        // at 120, gives 0, and 70 is returned.
        const ssize_t n = pread(fd, static_cast<char*>(buf) + done, bytes - done, off_t(at + done));
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    return done;
}

size_t pwriteAll(int fd, const void* buf, size_t bytes, uint64_t at) {
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = pwrite(fd, static_cast<const char*>(buf) + done, bytes - done, off_t(at + done));
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 sets no errno, so a caller would otherwise read a stale one.
        if (n == 0) errno = ENOSPC;
        break;
    }
    return done;
}

} // namespace filecheck
