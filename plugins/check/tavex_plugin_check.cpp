// tavex_plugin_check LIBRARY: opens a plug-in library as tavex does, with
// every symbol bound, and writes to descriptor 3 a first byte saying it runs,
// then one answer (plugins/plugin_check.h) however the load goes: loaded,
// refused by the dynamic loader, an exception out of its start-up code, a
// fatal signal, or an exit() in it.
// Then it ends as a process ends, with exit(): the library's exit code
// (destructors, atexit) runs as it will at tavex's end, so what its start-up
// took (a lock file, a device) is given back before tavex opens it. A crash
// or an exception there is a second answer after "loaded".

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "plugins/plugin_check.h"

namespace {

using namespace plugincheck;

bool g_answered = false;

// One write: the answer arrives whole or not at all. Async-signal-safe.
void answer(char kind, const char* text, size_t length) {
    char buf[kAnswerMax];
    buf[0] = kind;
    if (length > sizeof buf - 1) length = sizeof buf - 1;
    if (length) memcpy(buf + 1, text, length);
    ssize_t n = write(kAnswerFd, buf, length + 1);
    (void)n;
    g_answered = true;
}

void answer(char kind, const char* text) { answer(kind, text, text ? strlen(text) : 0); }

void onFatalSignal(int sig) {
    char digits[16];
    int n = 0;
    for (int v = sig; n == 0 || v > 0; v /= 10) digits[n++] = char('0' + v % 10);
    char text[16];
    for (int i = 0; i < n; i++) text[i] = digits[n - 1 - i];
    answer(kSignal, text, size_t(n));
    _exit(2);
}

const char* whatOf(std::exception_ptr e) {
    static std::string text;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        text = x.what() ? x.what() : "";
    } catch (...) {
        text = "not a standard exception";
    }
    return text.c_str();
}

// An exception thrown where nothing can catch it (a noexcept frame).
[[noreturn]] void onTerminate() {
    std::exception_ptr e = std::current_exception();
    answer(kThrew, e ? whatOf(e) : "terminate called");
    _exit(2);
}

// exit() called by the library's start-up code.
void onExit() {
    if (!g_answered) answer(kExited, "");
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const char started = kStarted;
    if (write(kAnswerFd, &started, 1) != 1) return 2;
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS}) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = onFatalSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;
        sigaction(sig, &sa, nullptr);
    }
    std::set_terminate(onTerminate);
    atexit(onExit);
    try {
        if (dlopen(argv[1], RTLD_NOW | RTLD_LOCAL)) {
            answer(kLoaded, "");
        } else {
            const char* why = dlerror();
            answer(kRefused, why ? why : "");
        }
    } catch (...) {
        answer(kThrew, whatOf(std::current_exception()));
    }
    exit(0);
}
