// Plug-ins whose start-up code does something to the process, built from
// this file with one of:
//   STARTUP_LOCK        takes the lock file "plugin.lock" in the working
//                       folder (throws when it is taken); its exit code
//                       gives it back
//   STARTUP_ONCE        starts once per folder ("plugin.started"): the next
//                       start-up throws, as one that fails in tavex only
//   STARTUP_FORK        forks a helper that keeps the inherited descriptors
//                       (not the standard ones) for a minute; its pid goes
//                       to "plugin.helpers"
//   STARTUP_IGNORE_STOP sets SIGTERM and SIGINT to ignored and blocks
//                       SIGTERM in the loading thread
// Apart from that each is a plug-in with one class-less factory.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "plugins/tavex_plugin.h"

namespace {

#if defined(STARTUP_LOCK)
struct Lock {
    Lock() {
        const int fd = open("plugin.lock", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("plugin.lock is taken");
        close(fd);
    }
    ~Lock() { unlink("plugin.lock"); }
} g_lock;
#elif defined(STARTUP_ONCE)
struct Once {
    Once() {
        const int fd = open("plugin.started", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("started before");
        close(fd);
    }
} g_once;
#elif defined(STARTUP_FORK)
struct Helper {
    Helper() {
        const pid_t pid = fork();
        if (pid != 0) return;
        const int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; fd++) dup2(null, fd);
        const std::string line = std::to_string(getpid()) + "\n";
        const int out = open("plugin.helpers", O_CREAT | O_APPEND | O_WRONLY, 0644);
        if (out >= 0 && write(out, line.data(), line.size()) > 0) close(out);
        sleep(60);
        _exit(0);
    }
} g_helper;
#elif defined(STARTUP_IGNORE_STOP)
struct Deaf {
    Deaf() {
        signal(SIGTERM, SIG_IGN);
        signal(SIGINT, SIG_IGN);
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, nullptr);
    }
} g_deaf;
#endif

class Factory : public IPluginFactory {
public:
    const char* name() override { return "startup"; }
    const char* version() override { return "1"; }
    uint64_t count() override { return 0; }
    const char* className(uint64_t) override { return nullptr; }
    IJSClass* create(const char*) override { return nullptr; }
};

} // namespace

extern "C" __attribute__((visibility("default"))) IPluginFactory* GetPluginFactory() {
    static Factory factory;
    return &factory;
}
