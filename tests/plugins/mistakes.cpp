// Plug-ins with one mistake, or one start-up that does something to the
// process, each, built from this file with one of:
//   MISTAKE_THROW          a static constructor throws
//   MISTAKE_CRASH          a static constructor dereferences null
//   MISTAKE_MISSING_SYMBOL calls a function no library defines
//   MISTAKE_GONE           sound, but linked to a library that is not
//                          installed where the dynamic loader looks
//   STARTUP_LOCK           takes the lock file "plugin.lock" in the working
//                          folder (throws when it is taken); its exit code
//                          gives it back
//   STARTUP_ONCE           starts once per folder ("plugin.started"): the
//                          next start-up throws, as one that fails in tavex
//                          only
//   STARTUP_FORK           forks a helper that keeps the inherited
//                          descriptors (not the standard ones) for a minute;
//                          its pid goes to "plugin.helpers"
//   STARTUP_IGNORE_STOP    sets SIGTERM and SIGINT to ignored and blocks
//                          SIGTERM in the loading thread
// Apart from that each is a plug-in with one class-less factory.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "plugins/tavex_plugin.h"

#if defined(MISTAKE_MISSING_SYMBOL)
extern "C" const char* tavexNoSuchFunction();
#elif defined(MISTAKE_GONE)
extern "C" const char* tavexGoneName();
#endif

namespace {

// Creates file, which must not be there yet; else throws `taken`.
[[maybe_unused]] void take(const char* file, const char* taken) {
    const int fd = open(file, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error(taken);
    close(fd);
}

#if defined(MISTAKE_THROW)
struct Start {
    Start() { throw std::runtime_error("no radio attached"); }
} g_start;
#elif defined(MISTAKE_CRASH)
struct Start {
    Start() {
        static volatile uintptr_t nowhere = 0;
        *reinterpret_cast<volatile int*>(nowhere) = 1;
    }
} g_start;
#elif defined(STARTUP_LOCK)
struct Start {
    Start() { take("plugin.lock", "plugin.lock is taken"); }
    ~Start() { unlink("plugin.lock"); }
} g_start;
#elif defined(STARTUP_ONCE)
struct Start {
    Start() { take("plugin.started", "started before"); }
} g_start;
#elif defined(STARTUP_FORK)
struct Start {
    Start() {
        if (fork() != 0) return;
        const int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; fd++) dup2(null, fd);
        // No allocation: the forking process has other threads.
        char line[32];
        const int n = snprintf(line, sizeof line, "%d\n", int(getpid()));
        const int out = open("plugin.helpers", O_CREAT | O_APPEND | O_WRONLY, 0644);
        if (out >= 0 && write(out, line, size_t(n)) > 0) close(out);
        sleep(60);
        _exit(0);
    }
} g_start;
#elif defined(STARTUP_IGNORE_STOP)
struct Start {
    Start() {
        signal(SIGTERM, SIG_IGN);
        signal(SIGINT, SIG_IGN);
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, nullptr);
    }
} g_start;
#endif

class Factory : public IPluginFactory {
public:
    const char* name() override {
#if defined(MISTAKE_MISSING_SYMBOL)
        return tavexNoSuchFunction();
#elif defined(MISTAKE_GONE)
        return tavexGoneName();
#else
        return "mistake";
#endif
    }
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
