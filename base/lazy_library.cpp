/*
 * Loads a shared library on first demand and fills a table of function pointers from it, all or
 * nothing. The outcome, success or failure, is settled once per object and returned to later
 * callers. A failure goes to stderr once, and script callers can also get it on their console,
 * rate-limited.
 */
#include "base/lazy_library.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<bool (*)()> g_script_here{nullptr};
std::atomic<void (*)(const std::string&)> g_script_say{nullptr};

} // namespace

LazyLibrary::LazyLibrary(const char* soname, const char* package, const char* const* names, void** slots,
                         size_t count)
    : soname_(soname), package_(package), names_(names), slots_(slots), count_(count) {}

bool LazyLibrary::open() {
    // Concurrent callers block here until the first finishes, so ok_ and problem_ can be read
    // afterwards without a lock. A failed attempt is not repeated.
    std::call_once(once_, [this] {
        std::string what;
        void* handle = dlopen(soname_, RTLD_LAZY | RTLD_LOCAL);
        if (!handle) {
            const char* e = dlerror();
            what = std::string(soname_) + ": " + (e ? e : "not found");
        }
        // The whole list first: a library either serves all of it or none.
        for (size_t i = 0; handle && i < count_ && what.empty(); i++) {
            // Clears any stale error, so the text read below belongs to this lookup.
            dlerror();
            if (!dlsym(handle, names_[i])) {
                const char* e = dlerror();
                what = std::string(names_[i]) + ": " + (e ? e : "not found");
            }
        }
        if (what.empty()) {
            for (size_t i = 0; i < count_; i++) slots_[i] = dlsym(handle, names_[i]);
            ok_ = true;
            return;
        }
        problem_ = what + "; the Debian package " + package_ + " is needed";
        fprintf(stderr, "[ERROR] %s\n", problem_.c_str());
        fflush(stderr);
    });
    return ok_;
}

bool LazyLibrary::openForScript() {
    if (open()) return true;
    // Each pointer is loaded once, so the one tested is the one called.
    bool (*here)() = g_script_here.load();
    void (*say)(const std::string&) = g_script_say.load();
    // Threads without a script (a stream's writer) have the line on stderr.
    if (!here || !say || !here()) return false;
    uint64_t held = 0;
    int64_t since = 0;
    // Seven failures within one window print five lines; the next window's first line reports two
    // more.
    if (script_lines_.admit(&held, &since)) say("[ERROR] " + problem_ + logHeldNote(held, since));
    return false;
}

void LazyLibrary::setScriptConsole(bool (*here)(), void (*say)(const std::string& line)) {
    g_script_here.store(here);
    g_script_say.store(say);
}

extern "C" void tavex_late_unbound() {
    fputs("[ERROR] a function of a library opened at first use was called before its library was opened\n", stderr);
    fflush(stderr);
    abort();
}
