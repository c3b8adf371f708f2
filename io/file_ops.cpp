// First of all: GCC 12 wrongly warns that the std::function inside the
// regex compiler's states may be used uninitialised (its own headers'
// code, nothing of ours), so only those headers are excused.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <exception>
#include <functional>
#include <regex>
#pragma GCC diagnostic pop

#include "io/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/file_checks.h"
#include "base/file_claims.h"
#include "base/kill_signal.h"
#include "base/stop_query.h"

namespace fileops {

std::mutex& fileMutex() {
    static std::mutex m;
    return m;
}

int64_t fileSize(const std::string& path) {
    // O_NONBLOCK: a pipe without a writer must not hold the caller.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    // A folder has no length of its own (seeking to its end gives a hash
    // position on some file systems).
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return 0;
    }
    off_t end = ::lseek(fd, 0, SEEK_END);
    ::close(fd);
    return end < 0 ? 0 : int64_t(end);
}

namespace {

constexpr int kWaitStepMs = 20;  // between looks at a pipe that has no reader or no room

// Waits one step unless stop asks to give up; false then (and without a stop
// query, which could never end the wait).
bool waitStep(const StopQuery* stop) {
    if (!stop || stop->shouldStop()) return false;
    if (KillSignal* signal = const_cast<StopQuery*>(stop)->stopSignal())
        signal->waitFor(kWaitStepMs);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
    return !stop->shouldStop();
}

int openFlags(WriteMode mode) {
    return O_WRONLY | O_NOCTTY | O_CLOEXEC | (mode == WriteMode::Truncate ? O_TRUNC : O_APPEND);
}

// Writes all bytes to a regular file; the count written.
int64_t writeRegular(int fd, const char* data, size_t len) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    return int64_t(done);
}

// Writes to a non-blocking pipe or device: waits for room in steps while
// stop allows; a reader that left (EPIPE) or another failure ends it.
int64_t writeSpecial(int fd, const char* data, size_t len, const StopQuery* stop) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::write(fd, data + done, len - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && stop) {
            // Room comes when the reader reads; a kill is seen within a step.
            struct pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, kWaitStepMs);
            if (stop->shouldStop()) break;
            continue;
        }
        break;
    }
    return int64_t(done);
}

int64_t writeAll(int fd, bool special, const char* data, size_t len, WriteMode mode, const StopQuery* stop) {
    int64_t n = special ? writeSpecial(fd, data, len, stop) : writeRegular(fd, data, len);
    if (mode == WriteMode::AppendText && n == int64_t(len)) {
        const int64_t nl = special ? writeSpecial(fd, "\n", 1, stop) : writeRegular(fd, "\n", 1);
        n += nl;
    }
    return n;
}

} // namespace

int64_t writeFile(const std::string& path, const char* data, size_t len, WriteMode mode, const StopQuery* stop,
                  const char** held) {
    struct stat st;
    const bool special_path = stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    if (!special_path) {
        // Claimed as one whole save, and waited for another save of it,
        // before the lock (a wait under it would hold every task's file
        // calls); emptied under the lock, once it is ours.
        fileclaim::Claim claim;
        const fileclaim::Opened file =
            fileclaim::openClaimed(path.c_str(), O_WRONLY | (mode == WriteMode::Truncate ? 0 : O_APPEND),
                                   fileclaim::Kind::Save, true, false, claim);
        if (file.refused) {
            if (held) *held = file.why;
            errno = EBUSY;
            return -1;
        }
        if (file.fd >= 0) {
            int64_t n = -1;
            int err = 0;
            {
                std::lock_guard<std::mutex> lk(fileMutex());
                // Truncated only when it holds bytes: a truncate to 0 makes
                // some file systems write the file back at its close.
                struct stat now;
                if (mode == WriteMode::Truncate && (fstat(file.fd, &now) != 0 || (now.st_size > 0 &&
                                                                                   ftruncate(file.fd, 0) != 0)))
                    err = errno;
                else
                    n = writeAll(file.fd, false, data, len, mode, stop);
            }
            claim.releaseAndClose(file.fd);
            if (n < 0) errno = err;
            return n;
        }
        // A pipe or device there meanwhile is written below; anything
        // else cannot be opened.
        if (file.why != filecheck::kNotRegular) return -1;
    }
    // A pipe or a device: without the lock. A pipe without a reader refuses
    // the non-blocking open (ENXIO) until one comes.
    int fd;
    for (;;) {
        fd = ::open(path.c_str(), openFlags(mode) | O_NONBLOCK);
        if (fd >= 0 || errno == EINTR) {
            if (fd >= 0) break;
            continue;
        }
        if (errno != ENXIO) return -1;
        if (!waitStep(stop)) {
            errno = ENXIO;
            return -1;
        }
    }
    const int64_t n = writeAll(fd, true, data, len, mode, stop);
    ::close(fd);
    return n;
}

bool readFile(const std::string& path, std::string& out) {
    std::lock_guard<std::mutex> lk(fileMutex());
    const int fd = filecheck::openRegular(path.c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    bool ok = false;
    const off_t n = ::lseek(fd, 0, SEEK_END);
    // A length past what a string holds would wrap in size_t on a 32-bit
    // processor, and a part of the file read as if it were all.
    if (n >= 0 && uint64_t(n) < uint64_t(out.max_size()) && ::lseek(fd, 0, SEEK_SET) == 0) {
        try {
            out.assign(size_t(n), '\0');
            size_t done = 0;
            while (done < size_t(n)) {
                const ssize_t got = ::read(fd, &out[done], size_t(n) - done);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                done += size_t(got);
            }
            ok = done == size_t(n);
        } catch (const std::exception&) {  // too long for memory
            ok = false;
        }
    }
    ::close(fd);
    return ok;
}

struct NameFilter::Impl {
    std::regex re;
};

NameFilter::NameFilter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NameFilter::~NameFilter() = default;

std::unique_ptr<NameFilter> NameFilter::make(const std::string& pattern) {
    try {
        auto impl = std::make_unique<Impl>();
        impl->re.assign(pattern, std::regex::ECMAScript);
        return std::unique_ptr<NameFilter>(new NameFilter(std::move(impl)));
    } catch (const std::regex_error&) {
        return nullptr;
    }
}

bool NameFilter::keeps(const std::string& name) const {
    std::smatch m;
    return std::regex_match(name, m, impl_->re) && m.length(0) > 0;
}

namespace {
constexpr size_t kMaxPath = 4096;
}

std::vector<Entry> listFolder(const std::string& path, const NameFilter* filter) {
    std::vector<Entry> out;
    DIR* d = opendir(path.c_str());
    if (!d) return out;
    while (struct dirent* de = readdir(d)) {
        const std::string name = de->d_name;
        if (de->d_type == DT_DIR) {
            if (name == "." || name == "..") continue;
            Entry e;
            e.folder = true;
            e.name = name;
            e.path = path + "/" + name;
            if (e.path.size() > kMaxPath) e.path.resize(kMaxPath);
            out.push_back(std::move(e));
            continue;
        }
        if (filter && !filter->keeps(name)) continue;
        Entry e;
        e.name = name;
        e.subtype = de->d_type == DT_FIFO ? "FIFO" : de->d_type == DT_LNK ? "LINK" : "FILE";
        // A pipe is never opened: that would wait for a writer.
        if (de->d_type != DT_FIFO) e.size = fileSize(path + "/" + name);
        out.push_back(std::move(e));
    }
    closedir(d);
    for (Entry& e : out)
        if (e.folder) e.children = listFolder(e.path, filter);
    return out;
}

} // namespace fileops
