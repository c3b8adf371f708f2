#pragma once
// A Debian library opened at its first use instead of at start-up. Mapping
// and relocating a library with all it pulls in costs every run of the
// program, also the runs whose scripts never ask for its service: libcurl,
// libarchive, libsndfile, libssh2, libzmq, libmosquitto and libsqlite3 bring
// some forty libraries and most of the program's start-up time.
//
// Each such library has one list of the functions used (cmake/TavexLate.cmake
// generates the trampolines and the LazyLibrary of each list). Every path
// into a library calls its open() first and turns a false into its own
// failure: a missing library then costs the asking script an error, never
// the program.
#include <cstddef>
#include <mutex>
#include <string>

#include "base/log_limit.h"

class LazyLibrary {
public:
    // `soname` as the loader finds it; `package` the Debian package with it;
    // `slots[i]` receives the address of `names[i]`.
    LazyLibrary(const char* soname, const char* package, const char* const* names, void** slots, size_t count);
    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    // Opens the library and binds every function of its list, all on the
    // first call. False when the library or one of the functions is missing;
    // the reason (naming the package to install) is then problem(), written
    // once to stderr.
    bool open();
    // open(), for users that answer a script's call with a plain false or
    // undefined when the library is missing: the console of the script
    // whose call runs on this thread then says problem() as well, a few
    // times, then counted (a script may retry in a loop).
    bool openForScript();
    // How the script runtime lets such a line reach the asking script:
    // `here` is true while a script's call runs on the calling thread,
    // `say` puts a line on that script's console. Set once at start.
    static void setScriptConsole(bool (*here)(), void (*say)(const std::string& line));
    // Empty while nothing failed; stays put once set.
    const std::string& problem() const { return problem_; }

    const char* soname() const { return soname_; }
    size_t size() const { return count_; }

private:
    const char* const soname_;
    const char* const package_;
    const char* const* const names_;
    void** const slots_;
    const size_t count_;
    std::once_flag once_;
    bool ok_ = false;
    std::string problem_;
    LogLimit script_lines_{LogLimit::kIntervalMs, LogLimit::kRefusalBurst};
};

// What a slot holds until its library is open: a call there is a path that
// skipped open(), a fault of the program, which it names before aborting.
extern "C" void tavex_late_unbound();

// One trampoline: jumps through TAVEX_LATE_SLOTS + offset, leaving every
// argument register, the stack and the return address as the caller set them.
#define TAVEX_LATE_STR2(x) #x
#define TAVEX_LATE_STR(x) TAVEX_LATE_STR2(x)
#if defined(__x86_64__)
#if defined(__CET__)
#define TAVEX_LATE_LANDING "\tendbr64\n"
#else
#define TAVEX_LATE_LANDING ""
#endif
#define TAVEX_LATE_JUMP(offset) \
    "\tjmp *" TAVEX_LATE_STR(TAVEX_LATE_SLOTS) "+" #offset "(%rip)\n"
#elif defined(__aarch64__)
#if defined(__ARM_FEATURE_BTI_DEFAULT)
#define TAVEX_LATE_LANDING "\thint 34\n"
#else
#define TAVEX_LATE_LANDING ""
#endif
#define TAVEX_LATE_JUMP(offset)                                                   \
    "\tadrp x16, " TAVEX_LATE_STR(TAVEX_LATE_SLOTS) "+" #offset "\n"              \
    "\tldr x16, [x16, :lo12:" TAVEX_LATE_STR(TAVEX_LATE_SLOTS) "+" #offset "]\n" \
    "\tbr x16\n"
#endif
// Other processors have none: their late libraries are linked as usual
// (TAVEX_LATE_LIBRARIES=OFF, cmake/TavexLate.cmake).
#if defined(TAVEX_LATE_JUMP)
#define TAVEX_LATE_TRAMPOLINE(name, offset)                                                          \
    asm(".pushsection .text\n.globl " #name "\n.hidden " #name "\n.type " #name ", %function\n" \
        ".p2align 4\n" #name ":\n" TAVEX_LATE_LANDING TAVEX_LATE_JUMP(offset) ".size " #name ", .-" #name      \
        "\n.popsection\n");
#endif
