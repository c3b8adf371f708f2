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

// The answer as a reason, for the answers that refuse the library: `code`
// names the code that threw or ended the program, `doing` what crashed.
std::string reasonOf(const std::string& got, const std::string& code, const std::string& doing) {
    const std::string text = got.substr(1);
    switch (got[0]) {
    case kThrew:
        return code + " threw an exception (" + text + ")";
    case kSignal: {
        const int sig = atoi(text.c_str());
        const char* name = strsignal(sig);
        return doing + " crashed (" + std::string(name ? name : "signal") + ", signal " + text + ")";
    }
    case kExited:
        return code + " ended the program";
    default:
        return "the check program gave no answer it knows";
    }
}

std::string limitText(const std::string& what) {
    return what + " within " + std::to_string(kLoadLimitMs / 1000) + " s";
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

    // Until the check program has ended, not until the pipe closes: a
    // helper that the library's start-up code forks keeps the pipe open.
    std::string got;
    auto take = [&got, fd = rfd.fd] {
        char buf[kAnswerMax];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n == 0;  // true at the end of the pipe
            if (got.size() < kAnswerMax) got.append(buf, size_t(n));
        }
    };
    fcntl(rfd.fd, F_SETFL, O_NONBLOCK);
    StopQuery* stop = currentStop();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLoadLimitMs);
    bool ended = false, timed_out = false, stopped = false, pipe_done = false;
    while (!ended) {
        // SIGCHLD is ignored in tavex: the ended program is then reaped at
        // once and waitpid answers ECHILD.
        const pid_t w = waitpid(pid, nullptr, WNOHANG);
        if (w == pid || (w < 0 && errno == ECHILD)) {
            ended = true;
            break;
        }
        if (stop && stop->shouldStop()) {
            stopped = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            timed_out = true;
            break;
        }
        // The pipe wakes this when the program ends (unless a helper holds
        // it); otherwise a few milliseconds between looks.
        pollfd p{rfd.fd, POLLIN, 0};
        if (poll(&p, pipe_done ? 0 : 1, pipe_done ? 5 : 20) > 0) pipe_done = take();
    }
    if (!ended) {
        // Running at the look above: the pid is its own (were it reaped since,
        // pids are not handed out again within microseconds).
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    take();  // all it wrote is in the pipe by now
    if (stopped) return fail("loading it was interrupted");
    if (got.empty()) {
        if (timed_out) return fail(limitText("it did not finish loading"));
        return fail("cannot check it: the check program did not start");
    }
    if (got[0] == kStarted) got.erase(0, 1);
    if (got.empty())
        return fail(timed_out ? limitText("it did not finish loading") : "loading it ended the check program");
    if (got[0] == kRefused) return true;
    if (got[0] != kLoaded) return fail(reasonOf(got, "its start-up code", "loading it"));
    // Loaded; then its exit code ran, which may have failed on its own.
    got.erase(0, 1);
    if (!got.empty()) return fail(reasonOf(got, "its exit code", "its exit code"));
    if (timed_out) return fail(limitText("its exit code did not finish"));
    return true;
}

} // namespace plugincheck
