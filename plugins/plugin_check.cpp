#include "plugins/plugin_check.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/config_file.h"
#include "js/jstask.h"

extern char** environ;

namespace plugincheck {

namespace {

std::mutex g_program_mutex;
std::string g_program;  // empty: beside the executable

std::string program() {
    std::lock_guard<std::mutex> lock(g_program_mutex);
    return g_program.empty() ? getExePath() + "/" + kProgram : g_program;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// The answer as a reason, for the answers that refuse the library.
std::string reasonOf(const std::string& got) {
    const std::string text = got.substr(1);
    switch (got[0]) {
    case kThrew:
        return "its start-up code threw an exception (" + text + ")";
    case kSignal: {
        const int sig = atoi(text.c_str());
        const char* name = strsignal(sig);
        return "loading it crashed (" + std::string(name ? name : "signal") + ", signal " + text + ")";
    }
    case kExited:
        return "its start-up code ended the program";
    default:
        return "the check program gave no answer it knows";
    }
}

} // namespace

void setProgram(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_program_mutex);
    g_program = path;
}

bool loadsCleanly(const std::string& path, std::string* why) {
    auto fail = [why](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    const std::string checker = program();
    if (access(checker.c_str(), X_OK) != 0)
        return fail("cannot check it: " + checker + ": " + strerror(errno));
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("cannot check it: ") + strerror(errno));
    Fd rfd{fds[0]}, wfd{fds[1]};
    // dup2 onto itself would keep close-on-exec set.
    if (wfd.fd == kAnswerFd) {
        int moved = fcntl(wfd.fd, F_DUPFD_CLOEXEC, kAnswerFd + 1);
        if (moved < 0) return fail(std::string("cannot check it: ") + strerror(errno));
        close(wfd.fd);
        wfd.fd = moved;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The library's own output would come twice: once here, once at the load.
    for (int fd = 0; fd <= 2; fd++)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, wfd.fd, kAnswerFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, kAnswerFd + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Default dispositions and no blocked signals, whatever this thread has.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {const_cast<char*>(checker.c_str()), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, checker.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) return fail("cannot check it: " + checker + ": " + strerror(spawned));
    close(wfd.fd);
    wfd.fd = -1;

    // Read to the end: the answer, then the program's end closes the pipe.
    std::string got;
    StopQuery* stop = currentStop();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLoadLimitMs);
    bool ended = false, timed_out = false, stopped = false;
    while (!ended) {
        if (stop && stop->shouldStop()) {
            stopped = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            timed_out = true;
            break;
        }
        pollfd p{rfd.fd, POLLIN, 0};
        const int ready = poll(&p, 1, 50);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char buf[kAnswerMax];
        const ssize_t n = read(rfd.fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            ended = true;
        } else if (got.size() < kAnswerMax) {
            got.append(buf, size_t(n));
        }
    }
    // Still holding the pipe, so not yet reaped: the pid is still its own.
    if (!ended) kill(pid, SIGKILL);
    // With SIGCHLD ignored the program reaps itself; either way this returns.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (stopped) return fail("loading it was interrupted");
    if (timed_out) return fail("it did not finish loading within " + std::to_string(kLoadLimitMs / 1000) + " s");
    if (got.empty()) return fail("cannot check it: the check program did not start");
    if (got[0] == kStarted) got.erase(0, 1);
    if (got.empty()) return fail("loading it ended the check program");
    if (got[0] == kLoaded || got[0] == kRefused) return true;
    return fail(reasonOf(got));
}

} // namespace plugincheck
