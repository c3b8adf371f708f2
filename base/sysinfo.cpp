/*
 * Measures CPU and memory use, checks mount points, makes named pipes and runs external programs.
 * CPU load comes from two snapshots of the kernel's running counters, of which only the
 * differences count. Command::execute() forks, learns through a status pipe whether the exec
 * worked, then feeds input and collects output and errors in one poll loop until both output
 * streams end, the stop function answers true or the size limit is passed.
 */
#include "base/sysinfo.h"

#include "base/log_limit.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// ---------------------------------------------------------------------------
// CPU load

void CPUData::ReadData(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    // The exact word STR_CPU becomes STR_TOT; a longer one keeps what follows its first
    // LEN_STR_CPU characters. The min() keeps substr() from throwing on a shorter word.
    label = word == STR_CPU ? STR_TOT : word.substr(std::min(word.size(), LEN_STR_CPU));
    for (int i = 0; i < kCounters; i++) {
        uint64_t v;
        // A line with fewer numbers leaves the remaining counters as they were.
        if (!(in >> v)) break;
        counters[i] = v;
    }
}

uint64_t CPUData::activeTime() const {
    // user nice system irq softirq steal guest guest_nice
    return counters[0] + counters[1] + counters[2] + counters[5] + counters[6] + counters[7] + counters[8] +
           counters[9];
}

// Idle and iowait: time spent waiting for I/O counts as not busy.
uint64_t CPUData::idleTime() const { return counters[3] + counters[4]; }

CPUSnapshot::CPUSnapshot(const char* path) {
    std::ifstream in(path);
    if (!in) return;
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, CPUData::LEN_STR_CPU, CPUData::STR_CPU) != 0) continue;
        entries.emplace_back();
        entries.back().ReadData(line);
    }
    // Stays false when the file cannot be opened or holds no CPU line, so callers check it before
    // using front().
    valid = !entries.empty();
}

namespace {
void pauseMs(int ms) {
    // 1500 ms becomes 1 s and 500000000 ns. nanosleep() writes the time left back into the same
    // struct, so a signal does not shorten or restart the pause.
    struct timespec left = {ms / 1000, long(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
} // namespace

float getCPULoad(const char* path, int pause_ms) {
    CPUSnapshot first(path);
    pauseMs(pause_ms);
    CPUSnapshot second(path);
    if (!first.valid || !second.valid) return -1.0f;
    const CPUData& a = first.entries.front();
    const CPUData& b = second.entries.front();
    // The counters only have meaning as differences. If active goes from 200 to 260 and idle from
    // 800 to 940, the load is 100 * 60 / (60 + 140) = 30.
    float active = float(uint64_t(b.activeTime() - a.activeTime()));
    float idle = float(uint64_t(b.idleTime() - a.idleTime()));
    return 100.0f * active / (active + idle);
}

// ---------------------------------------------------------------------------
// Memory, mounts, pipes

float getRamUse() {
    struct sysinfo info;
    if (sysinfo(&info) != 0 || info.totalram == 0) return 0.0f;
    // The unit of the two fields cancels out in the ratio: 8 total and 2 free give 75 percent.
    // freeram leaves out the page cache, so cached files count as used.
    double used = double(info.totalram - info.freeram) / double(info.totalram);
    return float(used) * 100.0f;
}

bool isMountPoint(const char* path) {
    if (!path || !*path) return false;
    size_t len = strlen(path);
    // Leaves room for the terminating zero that memcpy() takes along.
    if (len >= 4096) return false;
    char self[4096];
    memcpy(self, path, len + 1);
    // "/" stays itself; "/proc/" becomes "/proc".
    if (len > 1 && self[len - 1] == '/') self[len - 1] = '\0';
    struct stat st_self, st_parent;
    if (stat(self, &st_self) != 0) {
        TAVEX_LOG_LIMITED_FOR(stderr, path, "System.isMounted() : failed to stat mountpoint %s\n", path);
        return false;
    }
    // The 4 extra bytes hold "/.." and its zero, so the longest accepted path still fits.
    char parent[4096 + 4];
    snprintf(parent, sizeof parent, "%s/..", path);
    if (stat(parent, &st_parent) != 0) {
        TAVEX_LOG_LIMITED_FOR(stderr, parent, "System.isMounted() : failed to stat mountpoint parent %s\n", parent);
        return false;
    }
    // A different device, or the root directory, which is its own parent.
    return st_self.st_dev != st_parent.st_dev || st_self.st_ino == st_parent.st_ino;
}

bool makeFifo(const char* path) {
    if (!path || !*path) return false;
    if (mkfifo(path, 0666) == 0) return true;
    // An existing path is accepted if it is a FIFO, or a link to one, since stat() follows links.
    if (errno != EEXIST) return false;
    struct stat st;
    return stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
}

// ---------------------------------------------------------------------------
// Program runner

namespace {

void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    // With -1 stored, closeAll() can run after some ends were closed without closing a number that
    // has since been given out again.
    fd = -1;
}

// Puts fd on target in the child; a descriptor already there loses close-on-exec.
void moveTo(int fd, int target) {
    // dup2() onto the same number does nothing and would leave close-on-exec set, so the flag is
    // cleared directly.
    if (fd == target) fcntl(fd, F_SETFD, 0);
    else dup2(fd, target);
}

} // namespace

Command::Outcome Command::execute(const std::function<bool()>& stop) {
    if (args.empty()) {
        start_error = "no argument vector";
        return Outcome::NotStarted;
    }
    // Built before the fork because the child must not allocate. The pointers lead into args,
    // whose strings must stay unchanged until the exec.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    // in, out, err, and a status pipe that carries errno of a failed exec.
    int fds[4][2] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};
    auto closeAll = [&] {
        for (auto& p : fds) {
            closeFd(p[0]);
            closeFd(p[1]);
        }
    };
    for (auto& p : fds) {
        // Close-on-exec makes a successful exec close the status pipe's write end, which the
        // parent reads as end of file.
        if (pipe2(p, O_CLOEXEC) != 0) {
            std::string text = strerror(errno);
            closeAll();
            throw std::runtime_error(text);
        }
    }

    pid_t pid = fork();
    if (pid < 0) {
        closeAll();
        throw std::runtime_error("Failed to fork");
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here: other threads may hold locks.
        moveTo(fds[0][0], STDIN_FILENO);
        moveTo(fds[1][1], STDOUT_FILENO);
        moveTo(fds[2][1], STDERR_FILENO);
        // The host ignores these; the program gets the usual behaviour.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGCHLD, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Sockets and files of the host stay out of the program.
        syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        execv(argv[0], argv.data());
        // Saved at once, before write() can change errno.
        int e = errno;
        ssize_t rc = write(fds[3][1], &e, sizeof e);
        (void)rc;
        _exit(127);
    }

    // The parent drops the child's ends; while it held a write end open, the reads below would
    // never see end of file.
    closeFd(fds[0][0]);
    closeFd(fds[1][1]);
    closeFd(fds[2][1]);
    closeFd(fds[3][1]);

    int exec_errno = 0;
    ssize_t n;
    do {
        // Blocks until the exec is decided: 0 bytes when it worked, a whole int when it failed.
        n = read(fds[3][0], &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    closeFd(fds[3][0]);
    if (n == ssize_t(sizeof exec_errno)) {
        start_error = strerror(exec_errno);
        closeAll();
        waitpid(pid, nullptr, 0);  // the child has ended already
        return Outcome::NotStarted;
    }

    output.clear();
    errors.clear();
    size_t written = 0;
    // Closing at once gives the program end of file on its input. Otherwise writes are
    // non-blocking: a blocking one could wait on a program that itself waits for its output to be
    // read.
    if (input.empty()) closeFd(fds[0][1]);
    else fcntl(fds[0][1], F_SETFL, fcntl(fds[0][1], F_GETFL) | O_NONBLOCK);
    char buf[1024];
    for (;;) {
        struct pollfd p[3];
        int np = 0;
        if (fds[0][1] >= 0) p[np++] = {fds[0][1], POLLOUT, 0};
        if (fds[1][0] >= 0) p[np++] = {fds[1][0], POLLIN, 0};
        if (fds[2][0] >= 0) p[np++] = {fds[2][0], POLLIN, 0};
        // Input still unsent does not keep the loop going once both output streams are closed.
        if (fds[1][0] < 0 && fds[2][0] < 0) break;
        if (stop && stop()) {
            kill(pid, SIGTERM);
            closeAll();
            return Outcome::Stopped;
        }
        // The 100 ms limit makes the loop ask stop() again even when the program is silent.
        int rc = poll(p, nfds_t(np), 100);
        if (rc < 0 && errno != EINTR) break;
        if (rc <= 0) continue;
        for (int i = 0; i < np; i++) {
            if (!p[i].revents) continue;
            int fd = p[i].fd;
            if (fd == fds[0][1]) {
                ssize_t w = write(fd, input.data() + written, input.size() - written);
                if (w < 0 && errno != EINTR && errno != EAGAIN) {
                    std::string text = strerror(errno);
                    kill(pid, SIGTERM);
                    closeAll();
                    throw std::runtime_error(text);
                }
                if (w > 0) written += size_t(w);
                // Closing after the last byte tells the program that its input has ended.
                if (written >= input.size()) closeFd(fds[0][1]);
                continue;
            }
            ssize_t r = read(fd, buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                // End of file, or a read error ends collection of this stream.
                if (fd == fds[1][0]) closeFd(fds[1][0]);
                else closeFd(fds[2][0]);
                continue;
            }
            // Checked before appending, so the two texts together never exceed the limit; 0 means
            // no limit. With a limit of 1000, 600 bytes of output and 300 of errors, a read of 100
            // is kept and one of 101 ends the run.
            if (max_output && output.size() + errors.size() + size_t(r) > max_output) {
                kill(pid, SIGTERM);
                closeAll();
                output.clear();
                errors.clear();
                output.shrink_to_fit();
                errors.shrink_to_fit();
                return Outcome::TooLarge;
            }
            (fd == fds[1][0] ? output : errors).append(buf, size_t(r));
        }
    }
    status = 0;
    closeAll();
    waitpid(pid, nullptr, WNOHANG);  // reaps it when it has ended already
    return Outcome::Finished;
}
