// The entry points of the template engine: a render with its bounds, and
// the line that reports a failed one. The engine's parts are in the files
// template_lexer, template_parser, template_loader, template_eval,
// template_builtins and template_values (template_parts.h).
#include "system/web/template_render.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// Stack a render keeps free below its deepest check: for the frames between
// two checks, the library calls below the last one and the throw that
// abandons the attempt: about twice (four times optimised) what the
// deepest templates were seen to need. ASan's frames are several times
// larger; an HTTP worker has some 75 KiB left when it renders.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackMargin = size_t(48) << 10;
#else
constexpr size_t kStackMargin = size_t(32) << 10;
#endif
// How long a render waits for a thread with a deep stack: the script web
// server's request time-out.
constexpr int64_t kThreadWaitMs = 10000;

std::atomic<uint64_t> g_moved{0};

// The lowest address of this thread's stack, looked up once per thread; 0
// when unknown. The main thread's stack grows to its limit (8 MiB by
// default) and finding its bounds means reading the process's maps: it is
// taken as deep enough.
uintptr_t stackLow() {
    static thread_local uintptr_t low = 1; // not looked up yet
    if (low != 1) return low;
    low = 0;
    if (getpid() == pid_t(syscall(SYS_gettid))) return low;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return low;
    void* bottom = nullptr;
    size_t size = 0;
    const uintptr_t here = uintptr_t(__builtin_frame_address(0));
    if (pthread_attr_getstack(&attr, &bottom, &size) == 0 && here > uintptr_t(bottom) &&
        here - uintptr_t(bottom) <= size)
        low = uintptr_t(bottom);
    pthread_attr_destroy(&attr);
    return low;
}

// The floor of the renders on this thread while this object lives.
class StackFloor {
public:
    StackFloor() : back_(parts::t_stack_floor) {
        const uintptr_t low = stackLow();
        parts::t_stack_floor = low ? low + kStackMargin : 0;
    }
    ~StackFloor() { parts::t_stack_floor = back_; }
    StackFloor(const StackFloor&) = delete;
    StackFloor& operator=(const StackFloor&) = delete;

private:
    const uintptr_t back_;
};

// Renders on the caller's stack; when that runs short, renders again from
// the start on one of the threads with big stacks and waits for it.
template <class Load>
bool renderSafely(Load load, const std::string& fallback_name, const std::string& data_text, std::string* out,
                  std::string* error, const Limits& limits) {
    try {
        StackFloor floor;
        parts::checkStack();
        return renderWith(load, fallback_name, data_text, out, error, limits);
    } catch (const parts::StackShort&) {
    }
    g_moved.fetch_add(1, std::memory_order_relaxed);
    bool ok = false;
    auto again = [&] {
        StackFloor floor;
        try {
            ok = renderWith(load, fallback_name, data_text, out, error, limits);
        } catch (const parts::StackShort&) {
            ok = failWith(error, fallback_name + ": too deep for the stack");
        }
    };
    if (StackPool::shared().run(again, kThreadWaitMs) != StackPool::Result::kDone)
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

uint64_t movedRenders() { return g_moved.load(std::memory_order_relaxed); }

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
