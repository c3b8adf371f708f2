#include "base/file_claims.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <mutex>
#include <utility>

#include "base/file_checks.h"
#include "base/log_limit.h"
#include "base/stop_query.h"

namespace fileclaim {

const char* const kHeldByRecording = "a recording of this program is writing it";
const char* const kHeldBySave = "another save of this program is still writing it";
const char* const kHeldByOtherRecording = "a recording of another run of this program is writing it";
const char* const kHeldByOtherSave = "a save of another run of this program is still writing it";
const char* const kHeldByOtherProcess = "another process holds a lock on it";

namespace {

struct Claims {
    std::mutex mutex;
    std::condition_variable released;
    std::map<std::pair<dev_t, ino_t>, Kind> files;
    std::map<std::string, const Claim*> paths;  // held for a recording not yet open
    std::atomic<size_t> reserved{0};            // paths.size(), read without the lock
    // Files whose description (and kernel lock) is being closed: a claim of
    // ours waits for that close rather than meet the lock.
    std::set<std::pair<dev_t, ino_t>> closing;
};

// Leaked: a writer may close its file while the process ends.
Claims& claims() {
    static Claims* r = new Claims;
    return *r;
}

const char* reason(Kind holder) { return holder == Kind::Recording ? kHeldByRecording : kHeldBySave; }

// The path of a file that exists, links resolved; of one that does not,
// its folder resolved and its name. "" when neither resolves.
std::string resolved(const char* path) {
    char buf[PATH_MAX];
    if (realpath(path, buf)) return buf;
    const std::string p = path;
    const size_t slash = p.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || !realpath(folder.c_str(), buf)) return "";
    const std::string dir = buf;
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// The path the descriptor was opened by, as the kernel resolved it.
std::string pathOf(int fd) {
    char link[64], buf[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// The kernel's side of a claim: a write lock over the whole file on an
// open file description, whose extent says what holds it. Neither reaches
// past every offset as another program's whole-file lock (l_len 0) does:
// that one is told apart as a lock that is none of ours.
constexpr off_t kSaveLockLength = std::numeric_limits<off_t>::max();
constexpr off_t kRecordingLockLength = kSaveLockLength - 1;

struct flock wholeFile(short type, Kind kind) {
    struct flock l;
    memset(&l, 0, sizeof l);  // l_pid must be 0 for a description's lock
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = kind == Kind::Save ? kSaveLockLength : kRecordingLockLength;
    return l;
}

enum class Lock { Free, Taken, Recording, Save, Foreign, Unsupported };

// What holds a lock on the file open at fd that a writer's would meet: a
// lock over every offset, whatever its extent.
Lock lockHolder(int fd) {
    struct flock l = wholeFile(F_WRLCK, Kind::Recording);
    l.l_len = 0;
    if (fcntl(fd, F_OFD_GETLK, &l) != 0) return Lock::Unsupported;
    if (l.l_type == F_UNLCK) return Lock::Free;
    // A process's own (POSIX) lock names its process; a description's -1.
    if (l.l_pid != -1 || l.l_start != 0) return Lock::Foreign;
    return l.l_len == kRecordingLockLength ? Lock::Recording
           : l.l_len == kSaveLockLength    ? Lock::Save
                                           : Lock::Foreign;
}

// Takes the kernel's lock for kind on fd's description; what holds it
// when it cannot. errno tells why for Unsupported.
Lock lockFile(int fd, Kind kind) {
    struct flock l = wholeFile(F_WRLCK, kind);
    for (int tries = 0; tries < 8; tries++) {
        if (fcntl(fd, F_OFD_SETLK, &l) == 0) return Lock::Taken;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EACCES) return Lock::Unsupported;
        const Lock holder = lockHolder(fd);
        if (holder != Lock::Free) return holder;  // else let go meanwhile: again
    }
    return Lock::Foreign;
}

void unlockFile(int fd) {
    struct flock l = wholeFile(F_UNLCK, Kind::Recording);
    l.l_len = 0;  // every offset, whichever kind was taken
    while (fcntl(fd, F_OFD_SETLK, &l) != 0 && errno == EINTR) {
    }
}

const char* otherReason(Lock holder) {
    return holder == Lock::Recording ? kHeldByOtherRecording
           : holder == Lock::Save    ? kHeldByOtherSave
                                     : kHeldByOtherProcess;
}

// Why another run of the program (or another process) keeps a writer off
// the regular file at path; null when nothing does. With recordings_only a
// save there does not count (it is waited for).
const char* heldElsewhere(const char* path, bool recordings_only) {
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    struct stat st;
    const Lock holder = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? lockHolder(fd) : Lock::Free;
    ::close(fd);
    if (holder == Lock::Free || holder == Lock::Unsupported || (recordings_only && holder == Lock::Save))
        return nullptr;
    return otherReason(holder);
}

// Whether a claim other than self holds the file at path (or its path for a
// recording not yet open), or another run of the program holds it; with
// recordings_only, a save's hold does not count.
// With elsewhere false other runs are not asked: the caller's own claim of
// the file will meet their lock.
bool heldAt(const char* path, const Claim* self, bool recordings_only, const char** why, bool elsewhere = true) {
    if (!path) return false;
    Claims& r = claims();
    // Paths are held rarely; resolving one costs a call per folder.
    const std::string at = r.reserved.load(std::memory_order_acquire) ? resolved(path) : std::string();
    struct stat st;
    const bool exists = stat(path, &st) == 0 && S_ISREG(st.st_mode);
    std::unique_lock<std::mutex> lock(r.mutex);
    const auto held = at.empty() ? r.paths.end() : r.paths.find(at);
    if (held != r.paths.end() && held->second != self) {
        if (why) *why = kHeldByRecording;
        return true;
    }
    if (!exists) return false;
    const auto it = r.files.find(std::make_pair(st.st_dev, st.st_ino));
    if (it != r.files.end()) {
        if (recordings_only && it->second != Kind::Recording) return false;
        if (why) *why = reason(it->second);
        return true;
    }
    lock.unlock();
    if (!elsewhere) return false;
    const char* other = heldElsewhere(path, recordings_only);
    if (other && why) *why = other;
    return other != nullptr;
}

} // namespace

bool Claim::take(int fd, Kind kind, bool wait, const char** why) {
    releaseFile();
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        release();
        return true;
    }
    const auto key = std::make_pair(st.st_dev, st.st_ino);
    Claims& r = claims();
    const std::string at = r.reserved.load(std::memory_order_acquire) ? pathOf(fd) : std::string();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSaveWaitMs);
    const StopQuery* stop = threadStopQuery();
    std::unique_lock<std::mutex> lock(r.mutex);
    bool unlocked = false;  // a file system that takes no lock of the kernel's
    int lock_error = 0;
    for (;;) {
        const auto held = r.paths.find(at);
        if (!at.empty() && held != r.paths.end() && held->second != this) {
            if (why) *why = kHeldByRecording;
            return false;
        }
        if (r.closing.count(key)) {  // a close of ours under way: a matter of microseconds
            r.released.wait_for(lock, std::chrono::milliseconds(1));
            continue;
        }
        const char* holder;
        bool waitable;
        bool elsewhere = false;
        const auto it = r.files.find(key);
        if (it != r.files.end()) {
            holder = reason(it->second);
            waitable = it->second == Kind::Save;
        } else {
            // Ours from here on in this process, so that no other claim of
            // ours meets the kernel's lock while it is taken (outside the
            // registry's lock: a file system may take its time).
            r.files.emplace(key, kind);
            lock.unlock();
            const Lock got = lockFile(fd, kind);
            lock_error = errno;
            lock.lock();
            if (got == Lock::Taken || got == Lock::Unsupported) {
                unlocked = got == Lock::Unsupported;
                break;
            }
            r.files.erase(key);
            r.released.notify_all();
            holder = otherReason(got);
            waitable = got == Lock::Save;
            elsewhere = true;
        }
        // A save ends by itself; a recording may last for days.
        if (!wait || !waitable || std::chrono::steady_clock::now() >= until || (stop && stop->shouldStop())) {
            if (why) *why = holder;
            return false;
        }
        // In steps, so that the caller's kill request is seen. Another run
        // tells nobody when it lets go, and takes the file again soon when
        // it appends in a loop: asked often, so that each gets its turn.
        r.released.wait_for(lock, std::chrono::milliseconds(elsewhere ? 2 : 20));
    }
    held_ = true;
    fd_ = unlocked ? -1 : fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    // The path held for this file is its claim from now on.
    if (!reserved_.empty()) {
        r.paths.erase(reserved_);
        r.reserved.store(r.paths.size(), std::memory_order_release);
        reserved_.clear();
    }
    lock.unlock();
    if (unlocked)
        TAVEX_LOG_LIMITED_FOR(stderr, std::to_string(uint64_t(st.st_dev)),
                              "\33[43m[WARNING]\33[0m cannot lock file %s against other runs of this program (%s): "
                              "written without that lock\n", at.c_str(), strerror(lock_error));
    return true;
}

bool Claim::reserve(const char* path, const char** why) {
    release();
    const std::string at = path ? resolved(path) : "";
    if (at.empty()) return true;
    struct stat st;
    const bool exists = stat(at.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // Another run recording it: this writer's first block would be refused
    // (a save there is waited for then).
    const char* other = exists ? heldElsewhere(at.c_str(), true) : nullptr;
    Claims& r = claims();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (exists) {
        const auto it = r.files.find(std::make_pair(st.st_dev, st.st_ino));
        if (it != r.files.end()) {
            if (why) *why = reason(it->second);
            return false;
        }
        if (other) {
            if (why) *why = other;
            return false;
        }
    }
    if (!r.paths.emplace(at, this).second) {
        if (why) *why = kHeldByRecording;
        return false;
    }
    r.reserved.store(r.paths.size(), std::memory_order_release);
    reserved_ = at;
    return true;
}

bool Claim::refusedAt(const char* path, const char** why) const { return heldAt(path, this, true, why); }

void Claim::releaseFile() {
    if (!held_) return;
    // Before this process's registry lets go: another claim of ours must
    // not meet the kernel's lock.
    if (fd_ >= 0) unlockFile(fd_);
    fd_ = -1;
    Claims& r = claims();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.files.erase(std::make_pair(dev_, ino_));
    }
    r.released.notify_all();
    held_ = false;
}

void Claim::release() {
    releaseFile();
    if (reserved_.empty()) return;
    Claims& r = claims();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.paths.erase(reserved_);
    r.reserved.store(r.paths.size(), std::memory_order_release);
    reserved_.clear();
}

int Claim::releaseAndClose(int fd) {
    if (!held_ || fd_ < 0 || fd != fd_) {
        release();
        return ::close(fd);
    }
    // The kernel's lock goes with the description's close: not given back
    // first. Meanwhile a claim of ours of the file waits for the close.
    Claims& r = claims();
    const auto key = std::make_pair(dev_, ino_);
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.files.erase(key);
        r.closing.insert(key);
    }
    held_ = false;
    fd_ = -1;
    const int closed = ::close(fd);
    const int err = errno;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.closing.erase(key);
    }
    r.released.notify_all();
    release();  // the path held, if any
    errno = err;
    return closed;
}

bool claimed(const char* path, const char** why) { return heldAt(path, nullptr, false, why); }

Opened openClaimed(const char* path, int flags, Kind kind, bool wait, bool empty, Claim& claim) {
    Opened out;
    const char* why = "";
    // Not even opened when a recording of ours holds it: no file is made
    // where one is to be. Another run's lock is met by the claim itself
    // (there is no lock on a file that does not exist yet).
    if (heldAt(path, &claim, true, &why, false)) {
        out.refused = true;
        out.why = why;
        errno = EBUSY;
        return out;
    }
    why = "";
    const int fd = filecheck::openRegular(path, (flags & ~O_TRUNC) | O_CREAT, 0644, &why, &out.st);
    if (fd < 0) {
        out.why = why ? why : "";
        return out;
    }
    if (!claim.take(fd, kind, wait, &why)) {
        ::close(fd);
        out.refused = true;
        out.why = why;
        errno = EBUSY;
        return out;
    }
    // Looked at only once claimed: a writer that held it may have added to it.
    if (fstat(fd, &out.st) != 0 || (empty && out.st.st_size > 0 && ftruncate(fd, 0) != 0)) {
        const int err = errno;
        claim.release();
        ::close(fd);
        out.why = strerror(err);
        errno = err;
        return out;
    }
    if (empty) out.st.st_size = 0;
    out.fd = fd;
    return out;
}

} // namespace fileclaim
