#include "app/stop_signals.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "app/daemon.h"
#include "app/journal.h"
#include "base/exit_hold.h"

namespace stopsignals {

namespace {

std::atomic<int> g_signal{0};
std::atomic<int> g_second{0};        // the signal that asks for the forced end
std::atomic<int64_t> g_since_ms{0};  // when the first came; 0 until then
std::atomic<int64_t> g_second_ms{0};  // when the second came
std::atomic<int> g_wake_fd{-1};      // the watcher's pipe, written by the handler

int64_t monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void wakeWatcher() {
    int fd = g_wake_fd.load();
    if (fd < 0) return;
    int saved = errno;
    const char c = 1;
    ssize_t n = write(fd, &c, 1);
    (void)n;
    errno = saved;
}

// Async-signal-safe: called from the handler too, before the watcher runs
// (no task, nothing open yet).
[[noreturn]] void endNow(int sig) {
    daemonEnded();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

// Unbuffered: another thread may hold the stdio locks.
void say(const char* text) {
    ssize_t n = write(STDERR_FILENO, text, strlen(text));
    (void)n;
}

// What is left of the time from the first signal to the end.
int64_t endLeftMs() { return std::max<int64_t>(0, g_since_ms.load() + kStopEndMs - monotonicMs()); }

// The end by force, on the watcher thread: saves under way finish, open
// recordings get their headers, then the process goes.
[[noreturn]] void forcedEnd(int sig) {
    if (exithold::writesUnderWay() > 0)
        say(journal::stderrIsJournal() ? "<4>[Warning] waiting for files being written\n"
                                       : "\33[43m[Warning]\33[0m waiting for files being written\n");
    exithold::finishAll(endLeftMs());
    // A second signal that cut the wait short is the one the process ends by.
    endNow(g_second.load() ? g_second.load() : sig);
}

} // namespace

const int kSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

void handle(int sig) {
    int none = 0;
    if (!g_signal.compare_exchange_strong(none, sig)) {  // the second one
        if (g_wake_fd.load() < 0) endNow(sig);
        // Also a forced end under way, waiting for a slow disk.
        exithold::hurry(kSecondStopMs);
        int64_t never = 0;
        g_second_ms.compare_exchange_strong(never, monotonicMs());
        int first = 0;
        g_second.compare_exchange_strong(first, sig);
        wakeWatcher();
        return;
    }
    g_since_ms = monotonicMs();
    wakeWatcher();
}

void install(bool keep_ignored, bool hangup) {
    auto one = [keep_ignored](int sig) {
        struct sigaction old;
        if (keep_ignored && sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = handle;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(sig, &sa, nullptr);
    };
    for (int sig : kSignals) one(sig);
    if (hangup) one(SIGHUP);
}

void startWatcher(std::function<void()> kill_all) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
        fcntl(fds[1], F_SETFL, O_NONBLOCK);  // the handler never blocks
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
    } else {
        fds[0] = fds[1] = -1;
    }
    std::thread([kill_all = std::move(kill_all), rfd = fds[0]] {
        // Up to ms for the handler's word; drains what it wrote.
        auto waitWord = [rfd](int ms) {
            if (rfd < 0) {
                usleep(useconds_t(ms < 0 ? 20 : ms) * 1000);
                return;
            }
            pollfd p{rfd, POLLIN, 0};
            if (poll(&p, 1, ms) > 0) {
                char buf[16];
                while (read(rfd, buf, sizeof buf) > 0) {
                }
            }
        };
        while (g_since_ms.load() == 0) waitWord(-1);
        printf("Terminating.\n");
        fflush(stdout);
        // The kills on a thread of their own: a task stuck in native code
        // while holding the registry (a library's start-up code that never
        // returns) must not hold the forced end too.
        static std::atomic<int> rounds{0};
        std::thread([kill_all] {
            for (;;) {
                kill_all();
                rounds++;
                usleep(20000);
            }
        }).detach();
        for (;;) {
            const bool grace_over = monotonicMs() - g_since_ms.load() >= kStopGraceMs;
            // Killed first: a write waiting on a task (a pipe's reader) ends
            // before the forced end waits for the writes; a kill that does
            // not come round soon is not waited for.
            if (int sig = g_second.load();
                sig && (rounds.load() > 0 || grace_over || monotonicMs() - g_second_ms.load() >= kSecondStopMs / 5))
                forcedEnd(sig);
            if (grace_over) {
                say(journal::stderrIsJournal()
                        ? "<4>[Warning] tasks still ending after the stop signal: ending now\n"
                        : "\33[43m[Warning]\33[0m tasks still ending after the stop signal: ending now\n");
                forcedEnd(g_signal.load());
            }
            waitWord(20);
        }
    }).detach();
    // Published once the thread exists: until then a second signal ends the
    // process from the handler.
    g_wake_fd = fds[1];
    if (g_since_ms.load() != 0) wakeWatcher();
}

int received() { return g_since_ms.load() != 0 ? g_signal.load() : 0; }

void finish(const std::function<bool()>& idle) {
    // Recordings still writing what was queued before the stop count too.
    while ((!idle() || exithold::drainingNow() > 0) && g_second.load() == 0 && monotonicMs() - g_since_ms.load() < kStopGraceMs - 100)
        usleep(10000);
    fflush(stdout);
    fflush(stderr);
    // Whatever recording is still open (a queue's writer) gets its header.
    exithold::finishAll(endLeftMs());
    endNow(g_second.load() ? g_second.load() : g_signal.load());
}

} // namespace stopsignals
