#include "app/daemon.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/stop_signals.h"

namespace {

struct DaemonInfo {
    unsigned flags = 0;  // bit 1: detached
    const char* pid_file = "rorozazer.pid";
    const char* log_file = "rorozazer.log";
    const char* cmd_pipe = "/tmp/rorozazer.cmd";
} daemon_info;

constexpr unsigned kDetached = 1u << 1;

// The pid file by absolute path: a later change of the working directory
// (-d, System.cwd) must not keep the signal handler from removing it.
char pid_file_abs[4096 + 32];

// The write end of the pipe on which the launcher waits: one zero byte once
// the daemon holds its pid file; closed unwritten (the daemon ended) means
// it could not start.
int ready_fd = -1;

// The process that holds the pid file (0: none): only it removes the file,
// never another daemon's nor a child forked to run a command.
pid_t pid_file_owner = 0;

// Async-signal-safe.
void remove_daemon_files() {
    if (pid_file_owner == 0 || getpid() != pid_file_owner) return;
    unlink(pid_file_abs[0] ? pid_file_abs : daemon_info.pid_file);
    unlink(daemon_info.cmd_pipe);
}

[[noreturn]] void daemon_error_exit(const char* format, ...) {
    remove_daemon_files();
    if (format && *format) {
        fprintf(stderr, "%s: ", "RORozazer");
        va_list ap;
        va_start(ap, format);
        vfprintf(stderr, format, ap);
        va_end(ap);
        fflush(stderr);
    }
    _exit(1);
}

// A crash also takes the pid file away; the signal then does what it does.
void crash_handler(int sig) {
    remove_daemon_files();
    raise(sig);  // the disposition was reset on entry
}

int create_pid_file(const char* path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    int fd = open(path, O_RDWR | O_CREAT, 0644);
    if (fd < 0) return -1;
    if (lockf(fd, F_TLOCK, 0) < 0 || ftruncate(fd, 0) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    char buf[32];
    int n = snprintf(buf, sizeof buf, "%ld\n", long(getpid()));
    if (write(fd, buf, size_t(n)) != n) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void set_sig_handler(int sig, void (*handler)(int)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    if (sigaction(sig, &sa, nullptr) < 0) daemon_error_exit("Can't set handler for signal: %d %s\n", sig, strerror(errno));
}

} // namespace

const char* daemonDirectory() {
    const char* dir = getenv("TAVEX_DAEMON_DIR");
    return dir && *dir ? dir : "/";
}

void init(void*) {
    // The stop signals stop the program in order, as outside daemon mode,
    // even those the launcher's shell ignored; a hang-up is ignored below.
    stopsignals::install(false, false);
    set_sig_handler(SIGCHLD, SIG_IGN);
    set_sig_handler(SIGTSTP, SIG_IGN);
    set_sig_handler(SIGTTOU, SIG_IGN);
    set_sig_handler(SIGTTIN, SIG_IGN);
    set_sig_handler(SIGHUP, SIG_IGN);
}

void daemonEnded() { remove_daemon_files(); }

void daemonize2(void (*optional_init)(void*), void* data) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) < 0) daemon_error_exit("Can't make a pipe: %s\n", strerror(errno));
    pid_t pid = fork();
    if (pid < 0) daemon_error_exit("Can't fork: %s\n", strerror(errno));
    if (pid > 0) {
        // The launcher's status tells whether the daemon did start.
        close(ready[1]);
        char status = 1;
        ssize_t n;
        do n = read(ready[0], &status, 1);
        while (n < 0 && errno == EINTR);
        _exit(n == 1 && status == 0 ? 0 : 1);
    }
    close(ready[0]);
    ready_fd = ready[1];
    // Files the daemon creates must not be writable by everyone.
    umask(022);
    if (setsid() < 0) daemon_error_exit("Can't setsid: %s\n", strerror(errno));
    if (chdir(daemonDirectory()) < 0) daemon_error_exit("Can't chdir: %s\n", strerror(errno));
    if (daemon_info.pid_file) {
        char dir[4096];
        if (getcwd(dir, sizeof dir))
            snprintf(pid_file_abs, sizeof pid_file_abs, "%s/%s", strcmp(dir, "/") == 0 ? "" : dir,
                     daemon_info.pid_file);
        if (create_pid_file(pid_file_abs[0] ? pid_file_abs : daemon_info.pid_file) < 0)
            daemon_error_exit("Can't create pid file: %s: %s\n", daemon_info.pid_file, strerror(errno));
        // From here every way out removes it: the normal end and signals
        // (daemonEnded), exit() from anywhere, and crashes.
        pid_file_owner = getpid();
        atexit(remove_daemon_files);
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = crash_handler;
        sa.sa_flags = SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
    }
    if (optional_init) optional_init(data);
    printf("Starting...\n");
    fflush(stdout);
}

void daemonReady(bool started) {
    if (ready_fd < 0) return;
    if (!started) {
        // The launcher reads no word and ends with status 1.
        fflush(stderr);
        daemon_error_exit("");
    }
    const char ok = 0;
    if (write(ready_fd, &ok, 1) != 1) daemon_error_exit("Can't tell the launcher: %s\n", strerror(errno));
    close(ready_fd);
    ready_fd = -1;
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0 || dup2(fd, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
        daemon_error_exit("Can't redirect stdio to /dev/null: %s\n", strerror(errno));
    if (fd > 2) close(fd);
    daemon_info.flags |= kDetached;
}
