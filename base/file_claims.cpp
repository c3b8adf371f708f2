#include "base/file_claims.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "base/stop_query.h"

namespace fileclaim {

const char* const kHeldByRecording = "a recording of this program is writing it";
const char* const kHeldBySave = "another save of this program is still writing it";

namespace {

struct Claims {
    std::mutex mutex;
    std::condition_variable released;
    std::map<std::pair<dev_t, ino_t>, Kind> files;
    std::map<std::string, const Claim*> paths;  // held for a recording not yet open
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

// Whether a claim other than self holds the file at path (or its path for a
// recording not yet open); with recordings_only, a save's hold does not count.
bool heldAt(const char* path, const Claim* self, bool recordings_only, const char** why) {
    if (!path) return false;
    const std::string at = resolved(path);
    struct stat st;
    const bool exists = stat(path, &st) == 0 && S_ISREG(st.st_mode);
    Claims& r = claims();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto held = at.empty() ? r.paths.end() : r.paths.find(at);
    if (held != r.paths.end() && held->second != self) {
        if (why) *why = kHeldByRecording;
        return true;
    }
    if (!exists) return false;
    const auto it = r.files.find(std::make_pair(st.st_dev, st.st_ino));
    if (it == r.files.end() || (recordings_only && it->second != Kind::Recording)) return false;
    if (why) *why = reason(it->second);
    return true;
}

// The path the descriptor was opened by, as the kernel resolved it.
std::string pathOf(int fd) {
    char link[64], buf[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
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
    const std::string at = pathOf(fd);
    Claims& r = claims();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSaveWaitMs);
    const StopQuery* stop = threadStopQuery();
    std::unique_lock<std::mutex> lock(r.mutex);
    for (;;) {
        const auto held = r.paths.find(at);
        if (!at.empty() && held != r.paths.end() && held->second != this) {
            if (why) *why = kHeldByRecording;
            return false;
        }
        const auto it = r.files.find(key);
        if (it == r.files.end()) break;
        // A save ends by itself; a recording may last for days.
        const bool waitable = wait && it->second == Kind::Save && std::chrono::steady_clock::now() < until &&
                              !(stop && stop->shouldStop());
        if (!waitable) {
            if (why) *why = reason(it->second);
            return false;
        }
        // In steps, so that the caller's kill request is seen.
        r.released.wait_for(lock, std::chrono::milliseconds(20));
    }
    r.files.emplace(key, kind);
    held_ = true;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    // The path held for this file is its claim from now on.
    if (!reserved_.empty()) {
        r.paths.erase(reserved_);
        reserved_.clear();
    }
    return true;
}

bool Claim::reserve(const char* path, const char** why) {
    release();
    const std::string at = path ? resolved(path) : "";
    if (at.empty()) return true;
    struct stat st;
    const bool exists = stat(at.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    Claims& r = claims();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (exists) {
        const auto it = r.files.find(std::make_pair(st.st_dev, st.st_ino));
        if (it != r.files.end()) {
            if (why) *why = reason(it->second);
            return false;
        }
    }
    if (!r.paths.emplace(at, this).second) {
        if (why) *why = kHeldByRecording;
        return false;
    }
    reserved_ = at;
    return true;
}

bool Claim::refusedAt(const char* path, const char** why) const { return heldAt(path, this, true, why); }

void Claim::releaseFile() {
    if (!held_) return;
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
    reserved_.clear();
}

bool claimed(const char* path, const char** why) { return heldAt(path, nullptr, false, why); }

} // namespace fileclaim
