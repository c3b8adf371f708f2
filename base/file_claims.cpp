#include "base/file_claims.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "base/stop_query.h"

namespace fileclaim {

const char* const kHeldByRecording = "a recording of this program is writing it";
const char* const kHeldBySave = "another save of this program is still writing it";

namespace {

struct Registry {
    std::mutex mutex;
    std::condition_variable released;
    std::map<std::pair<dev_t, ino_t>, Kind> files;
};

// Leaked: a writer may close its file while the process ends.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

const char* reason(Kind holder) { return holder == Kind::Recording ? kHeldByRecording : kHeldBySave; }

} // namespace

bool Claim::take(int fd, Kind kind, bool wait, const char** why) {
    release();
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
    const auto key = std::make_pair(st.st_dev, st.st_ino);
    Registry& r = registry();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSaveWaitMs);
    const StopQuery* stop = threadStopQuery();
    std::unique_lock<std::mutex> lock(r.mutex);
    for (;;) {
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
    return true;
}

void Claim::release() {
    if (!held_) return;
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.files.erase(std::make_pair(dev_, ino_));
    }
    r.released.notify_all();
    held_ = false;
}

bool claimed(const char* path, const char** why) {
    struct stat st;
    if (!path || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.files.find(std::make_pair(st.st_dev, st.st_ino));
    if (it == r.files.end()) return false;
    if (why) *why = reason(it->second);
    return true;
}

} // namespace fileclaim
