#include "app/stop_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "app/daemon.h"

namespace stopsignals {

namespace {

std::atomic<int> g_signal{0};
std::atomic<int64_t> g_since_ms{0};  // when the first came; 0 until then
std::atomic<int> g_wake_fd{-1};  // the watcher's pipe, written by the handler

int64_t monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Async-signal-safe: called from the handler too.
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

} // namespace

void handle(int sig) {
    int none = 0;
    if (!g_signal.compare_exchange_strong(none, sig)) endNow(sig);  // the second one
    g_since_ms = monotonicMs();
    int fd = g_wake_fd.load();
    if (fd >= 0) {
        int saved = errno;
        const char c = 1;
        ssize_t n = write(fd, &c, 1);
        (void)n;
        errno = saved;
    }
}

void install(bool keep_ignored) {
    for (int sig : {SIGINT, SIGTERM}) {
        struct sigaction old;
        if (keep_ignored && sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = handle;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(sig, &sa, nullptr);
    }
}

void startWatcher(std::function<void()> kill_all) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
        fcntl(fds[1], F_SETFL, O_NONBLOCK);  // the handler never blocks
    } else {
        fds[0] = fds[1] = -1;
    }
    g_wake_fd = fds[1];
    std::thread([kill_all = std::move(kill_all), rfd = fds[0]] {
        while (g_since_ms.load() == 0) {
            char c;
            if (rfd < 0 || (read(rfd, &c, 1) < 0 && errno != EINTR)) usleep(20000);
        }
        printf("Terminating.\n");
        fflush(stdout);
        for (;;) {
            kill_all();
            if (monotonicMs() - g_since_ms.load() >= kStopGraceMs) {
                // Unbuffered: the main thread may hold the stdio locks.
                static const char msg[] = "\33[43m[Warning]\33[0m tasks still ending after the stop signal: ending now\n";
                ssize_t n = write(STDERR_FILENO, msg, sizeof msg - 1);
                (void)n;
                endNow(g_signal.load());
            }
            usleep(20000);
        }
    }).detach();
}

int received() { return g_since_ms.load() != 0 ? g_signal.load() : 0; }

void finish(const std::function<bool()>& idle) {
    while (!idle() && monotonicMs() - g_since_ms.load() < kStopGraceMs - 100) usleep(10000);
    fflush(stdout);
    fflush(stderr);
    endNow(g_signal.load());
}

} // namespace stopsignals
