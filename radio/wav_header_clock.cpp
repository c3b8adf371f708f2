#include "radio/wav_header_clock.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/clock.h"
#include "base/file_checks.h"
#include "base/log_limit.h"

namespace {

using Clock = std::chrono::steady_clock;

// How many times a writer that ran out of files yields before it sleeps
// (some 100 us on an idle processor).
constexpr int kAwake = 256;

// A writer's calls are a lock, a header of 80 bytes and one pwrite.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kWriterStack = size_t(1) << 20;
#else
constexpr size_t kWriterStack = size_t(256) << 10;
#endif

} // namespace

bool WavHeaderFile::writeLocked() {
    const uint64_t end = data_end.load(std::memory_order_acquire);
    const uint64_t n = (end - kWavHeaderBytes) / (2 * uint64_t(channels));
    unsigned char head[kWavHeaderBytes];
    wavHeader(fmt, n * 2 * uint64_t(channels), n, head);
    writing_since.store(std::max<int64_t>(1, steadyMs()), std::memory_order_release);
    const bool whole = filecheck::pwriteAll(fd, head, sizeof head, 0) == sizeof head;
    writing_since.store(0, std::memory_order_release);
    if (!whole) return false;
    declared.store(end, std::memory_order_release);
    return true;
}

bool WavHeaderFile::writingFor(int64_t ms) const {
    const int64_t since = writing_since.load(std::memory_order_acquire);
    return since != 0 && steadyMs() - since >= ms;
}

void WavHeaderFile::finishClose() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (fd >= 0) {
            close_ok = !behind() || writeLocked();
            close_errno = close_ok ? 0 : errno;
            if (claim) claim->releaseAndClose(fd);  // the claim goes with the descriptor
            else ::close(fd);
            fd = -1;
        }
        closed.store(true, std::memory_order_release);
    }
    closers.notifyAll();
}

WavHeaderClock& WavHeaderClock::get() {
    static WavHeaderClock* clock = new WavHeaderClock;
    return *clock;
}

void WavHeaderClock::add(const std::shared_ptr<WavHeaderFile>& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_.push_back(f);
    if (running_) return;
    if (start(&WavHeaderClock::run, false)) running_ = true;
}

void WavHeaderClock::remove(const WavHeaderFile* f) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_.erase(std::remove_if(files_.begin(), files_.end(), [f](const auto& g) { return g.get() == f; }),
                 files_.end());
}

bool WavHeaderClock::close(const std::shared_ptr<WavHeaderFile>& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (f->handed_) {
        f->closing_ = true;
        return true;
    }
    queue_.push_front(f);
    if (size_t(idle_ + starting_) < queue_.size() && !startWriter()) {
        queue_.pop_front();
        return false;
    }
    queued_.store(queue_.size(), std::memory_order_release);
    f->handed_ = true;
    f->closing_ = true;
    more_.notify_one();
    return true;
}

bool WavHeaderClock::closeHere(const std::shared_ptr<WavHeaderFile>& f) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (f->handed_) return false;
        // Never handed out from here on.
        f->handed_ = true;
        f->closing_ = true;
    }
    f->finishClose();
    std::lock_guard<std::mutex> lock(mutex_);
    files_.erase(std::remove(files_.begin(), files_.end(), f), files_.end());
    return true;
}

int WavHeaderClock::writers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writers_;
}

namespace {
struct Start {
    WavHeaderClock* clock;
    void (WavHeaderClock::*fn)();
};
} // namespace

void* WavHeaderClock::entry(void* arg) {
    const Start s = *static_cast<Start*>(arg);
    delete static_cast<Start*>(arg);
    (s.clock->*s.fn)();
    return nullptr;
}

// The files are still written whole without the thread; only their headers
// wait for a writer's rewrite (the amount bound) or the close.
bool WavHeaderClock::start(void (WavHeaderClock::*fn)(), bool small_stack) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (small_stack) pthread_attr_setstacksize(&attr, kWriterStack);
    auto* s = new Start{this, fn};
    pthread_t thread;
    const int err = pthread_create(&thread, &attr, &WavHeaderClock::entry, s);
    pthread_attr_destroy(&attr);
    if (err == 0) return true;
    delete s;
    TAVEX_LOG_LIMITED(stderr, "\33[43m[ERROR]\33[0m cannot start a thread that keeps WAV headers current: %s\n",
                      strerror(err));
    return false;
}

// A round each kRoundMs; the clock never writes itself.
void WavHeaderClock::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    int empty_rounds = 0;
    Clock::time_point next = Clock::now() + std::chrono::milliseconds(kRoundMs);
    for (;;) {
        round_.wait_until(lock, next);
        const Clock::time_point now = Clock::now();
        if (now < next) continue;
        next += std::chrono::milliseconds(kRoundMs);
        if (next < now)  // the machine stood still: no rounds to make up
            next = now + std::chrono::milliseconds(kRoundMs);
        if (files_.empty()) {
            if (++empty_rounds > 1) {
                running_ = false;
                more_.notify_all();
                return;
            }
            continue;
        }
        empty_rounds = 0;
        // None whose write is still under way.
        auto hand = [this](const std::shared_ptr<WavHeaderFile>& f, WavHeaderFile::Last last) {
            if (f->handed_ || f->last_ != last || !f->behind()) return;
            f->handed_ = true;
            queue_.push_back(f);
            queued_.store(queue_.size(), std::memory_order_release);
        };
        for (const auto& f : files_) hand(f, WavHeaderFile::Last::Quick);
        for (auto it = files_.rbegin(); it != files_.rend(); ++it) hand(*it, WavHeaderFile::Last::None);
        for (const auto& f : files_) hand(f, WavHeaderFile::Last::Slow);
        if (queue_.empty()) continue;
        for (size_t k = 0; k < queue_.size() && k < size_t(idle_); k++) more_.notify_one();
        // A writer for each file handed out that no free writer takes: any
        // of them may never return, and a new thread runs at once, where a
        // chain of starts would wait for the scheduler at each link.
        while (size_t(idle_ + starting_) < queue_.size() && startWriter()) {
        }
    }
}

bool WavHeaderClock::startWriter() {
    if (!start(&WavHeaderClock::write, true)) return false;
    writers_++;
    starting_++;
    return true;
}

// A writer: the files handed out, one at a time.
void WavHeaderClock::write() {
    std::unique_lock<std::mutex> lock(mutex_);
    starting_--;
    for (;;) {
        if (queue_.empty()) {
            idle_++;
            // Awake a moment longer: a burst of closes (recordings made one
            // after another) is taken without a wake-up each, on either side.
            lock.unlock();
            for (int k = 0; k < kAwake && queued_.load(std::memory_order_acquire) == 0; k++) sched_yield();
            lock.lock();
            if (!queue_.empty()) {
                idle_--;
                continue;
            }
            const bool woken = more_.wait_for(lock, std::chrono::milliseconds(kIdleRounds * kRoundMs),
                                              [this] { return !queue_.empty() || !running_; });
            idle_--;
            if (queue_.empty() && (!running_ || (!woken && writers_ > 1))) {
                writers_--;
                return;
            }
            continue;
        }
        std::shared_ptr<WavHeaderFile> f = std::move(queue_.front());
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_release);
        // This write may never return: the files behind it that no free
        // writer takes get one first.
        if (size_t(idle_ + starting_) < queue_.size()) startWriter();
        bool closing = f->closing_;
        lock.unlock();
        const Clock::time_point t0 = Clock::now();
        if (closing) {
            f->finishClose();
        } else {
            std::lock_guard<std::mutex> file(f->mutex);
            if (f->fd >= 0 && f->behind()) f->writeLocked();
        }
        const bool slow = Clock::now() - t0 >= std::chrono::milliseconds(kSlowMs);
        lock.lock();
        if (!closing && f->closing_) {
            // Closed while this write was under way: its owner may be gone.
            closing = true;
            lock.unlock();
            f->finishClose();
            lock.lock();
        }
        f->handed_ = false;
        f->last_ = slow ? WavHeaderFile::Last::Slow : WavHeaderFile::Last::Quick;
        if (closing)
            files_.erase(std::remove(files_.begin(), files_.end(), f), files_.end());
    }
}
