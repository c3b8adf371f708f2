// The entry points of the template engine: a render with its bounds, and
// the line that reports a failed one. The engine's parts are in the files
// template_lexer, template_parser, template_loader, template_eval,
// template_builtins and template_values (template_parts.h).
#include "system/web/template_render.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <new>

#include "base/config_file.h"
#include "base/stack_thread.h"
#include "system/web/template_parts.h"

namespace tpl {

namespace {

bool failWith(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}

// Parses with the loader's help, renders, and turns every failure into text.
template <class Load>
bool renderWith(Load load, const std::string& fallback_name, const std::string& data_text, std::string* out,
                std::string* error, const Limits& limits) {
    using namespace parts;
    try {
        Loader loader(limits);
        try {
            const Template* t = load(loader);
            json data = parseData(data_text);
            Renderer r(data, limits);
            r.run(*t);
            if (out) *out = std::move(r.out);
            return true;
        } catch (const Failure& f) {
            return failWith(error, describe(f));
        }
    } catch (const std::bad_alloc&) {
        return failWith(error, fallback_name + ": out of memory");
    } catch (const std::exception& ex) {
        return failWith(error, fallback_name + ": " + ex.what());
    }
}

// The deepest template the bounds let through needs about 128 KiB of stack
// in an optimised build; a render starts on a stack with at least this left.
constexpr size_t kStackWanted = size_t(512) << 10;
// How long a render waits for a thread with a deep stack: the script web
// server's request time-out.
constexpr int64_t kThreadWaitMs = 10000;

// The bytes of stack left below the caller; SIZE_MAX when unknown. The
// main thread's stack grows to its limit (8 MiB by default) and finding its
// bounds means reading the process's maps: it is taken as deep enough.
size_t stackLeft() {
    if (getpid() == pid_t(syscall(SYS_gettid))) return SIZE_MAX;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return SIZE_MAX;
    void* low = nullptr;
    size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    char here;
    if (rc != 0 || &here < static_cast<char*>(low)) return SIZE_MAX;
    return size_t(&here - static_cast<char*>(low));
}

// Runs f where the stack is deep enough: on the caller's thread, else (an
// HTTP worker has about 100 KiB) on one of the threads with big stacks,
// which the caller waits for. False when none takes it in time.
bool onDeepStack(const std::function<void()>& f) {
    if (stackLeft() >= kStackWanted) {
        f();
        return true;
    }
    return StackPool::shared().run(f, kThreadWaitMs) == StackPool::Result::kDone;
}

template <class Load>
bool renderSafely(Load load, const std::string& fallback_name, const std::string& data_text, std::string* out,
                  std::string* error, const Limits& limits) {
    bool ok = false;
    if (!onDeepStack([&] { ok = renderWith(load, fallback_name, data_text, out, error, limits); }))
        return failWith(error, fallback_name + ": no thread to render on");
    return ok;
}

} // namespace

const Limits& Limits::configured() {
    static const Limits limits = [] {
        Limits l;
        l.max_output_bytes = size_t(settings().getInt("http_server", "template_max_output_kib",
                                                       int64_t(l.max_output_bytes >> 10), 1, int64_t(1) << 22, "KiB"))
                             << 10;
        l.max_steps = uint64_t(settings().getInt("http_server", "template_max_steps", int64_t(l.max_steps), 1000,
                                                 int64_t(1) << 40, "steps"));
        return l;
    }();
    return limits;
}

bool render(const std::string& text, const std::string& data, std::string* out, std::string* error,
            const Limits& limits) {
    return renderSafely([&](parts::Loader& l) { return l.text(text); }, "template", data, out, error, limits);
}

bool renderFile(const std::string& path, const std::string& data, std::string* out, std::string* error,
                const Limits& limits) {
    return renderSafely([&](parts::Loader& l) { return l.top(path); }, path, data, out, error, limits);
}

void logError(const char* who, const std::string& error) {
    constexpr double kBurst = 20;
    static std::mutex mutex;
    static double tokens = kBurst;
    static std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    static unsigned dropped = 0;
    // A name a request gave may be any length: the line keeps its start and
    // the end, which says what failed.
    constexpr size_t kHead = 240, kTail = 120;
    std::string line = error.size() > kHead + kTail + 3
                           ? error.substr(0, kHead) + "..." + error.substr(error.size() - kTail)
                           : error;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    std::lock_guard<std::mutex> lock(mutex);
    auto now = std::chrono::steady_clock::now();
    tokens = std::min(kBurst, tokens + std::chrono::duration<double>(now - last).count());
    last = now;
    if (tokens < 1) {
        dropped++;
        return;
    }
    tokens -= 1;
    if (dropped) fprintf(stderr, "%s: %s (%u template errors not shown before)\n", who, line.c_str(), dropped);
    else fprintf(stderr, "%s: %s\n", who, line.c_str());
    dropped = 0;
}

} // namespace tpl
