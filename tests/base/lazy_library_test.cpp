// Libraries opened at their first use: every listed function is bound at the
// first open, and a library or function that is missing makes open() false
// with the package to install named, said once, the program going on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/lazy_library.h"

// The program's own lists (cmake/TavexLate.cmake).
LazyLibrary& lazy_curl();
LazyLibrary& lazy_ssh2();
LazyLibrary& lazy_zmq();
LazyLibrary& lazy_sqlite3();
LazyLibrary& lazy_mosquitto();
LazyLibrary& lazy_archive();
LazyLibrary& lazy_sndfile();

// A list of our own, with the trampolines the program's lists get (on the
// processors that have them).
#if defined(TAVEX_LATE_TRAMPOLINE)
#define TAVEX_LATE_SLOTS test_zlib_slots
extern "C" {
__attribute__((visibility("hidden"))) void* test_zlib_slots[2] = {reinterpret_cast<void*>(&tavex_late_unbound),
                                                                   reinterpret_cast<void*>(&tavex_late_unbound)};
const char* test_zlib_version();
int test_zlib_compress_bound(unsigned long);
}
TAVEX_LATE_TRAMPOLINE(test_zlib_version, 0)
TAVEX_LATE_TRAMPOLINE(test_zlib_compress_bound, 8)
#undef TAVEX_LATE_SLOTS
#endif

namespace {

#if defined(TAVEX_LATE_TRAMPOLINE)
const char* const kZlib[] = {"zlibVersion", "compressBound"};
#endif

TEST(LazyLibrary, EveryListedFunctionOfTheInstalledLibrariesIsFound) {
    for (LazyLibrary* l : {&lazy_curl(), &lazy_ssh2(), &lazy_zmq(), &lazy_sqlite3(), &lazy_mosquitto(),
                           &lazy_archive(), &lazy_sndfile()}) {
        EXPECT_TRUE(l->open()) << l->soname() << ": " << l->problem();
        EXPECT_GT(l->size(), 0u) << l->soname();
        EXPECT_EQ(l->problem(), "");
    }
}

TEST(LazyLibrary, TrampolinesReachTheLibraryWithTheArgumentsUntouched) {
#if !defined(TAVEX_LATE_TRAMPOLINE)
    GTEST_SKIP() << "no trampolines on this processor: the libraries are linked";
#else
    static LazyLibrary zlib("libz.so.1", "zlib1g", kZlib, test_zlib_slots, 2);
    ASSERT_TRUE(zlib.open());
    EXPECT_TRUE(zlib.open());  // once
    EXPECT_EQ(test_zlib_version()[0], '1');
    // compressBound(n) grows with n: the argument arrived.
    EXPECT_GT(test_zlib_compress_bound(1000000), 1000000);
    EXPECT_LT(test_zlib_compress_bound(10), test_zlib_compress_bound(1000));
#endif
}

TEST(LazyLibrary, AMissingLibraryOrFunctionIsAFalseNamingThePackage) {
    struct Case {
        const char* soname;
        const char* package;
        const char* name;
        const char* said;
    };
    const Case cases[] = {
        {"libtavex-absent.so.9", "tavex-absent9", "f", "libtavex-absent.so.9: "},
        {"libz.so.1", "zlib1g", "no_such_function", "no_such_function: "},
    };
    for (const Case& c : cases) {
        void* slot = reinterpret_cast<void*>(&tavex_late_unbound);
        const char* names[] = {c.name};
        LazyLibrary l(c.soname, c.package, names, &slot, 1);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(l.open());
        EXPECT_FALSE(l.open());
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string want = std::string("the Debian package ") + c.package + " is needed";
        EXPECT_EQ(l.problem().rfind(c.said, 0), 0u) << l.problem();
        EXPECT_NE(l.problem().find(want), std::string::npos) << l.problem();
        // One line, however often it is asked.
        EXPECT_EQ(err, "[ERROR] " + l.problem() + "\n");
        EXPECT_EQ(slot, reinterpret_cast<void*>(&tavex_late_unbound));
    }
}

// The script runtime's console, as a test sees it: whether a script's call
// runs on this thread, and what its console got.
bool g_script_here = false;
std::vector<std::string> g_console;

TEST(LazyLibrary, AMissingLibraryIsSaidOnTheAskingScriptsConsoleAFewTimes) {
    LazyLibrary::setScriptConsole([] { return g_script_here; },
                                  [](const std::string& line) { g_console.push_back(line); });
    void* slot = reinterpret_cast<void*>(&tavex_late_unbound);
    const char* names[] = {"f"};
    LazyLibrary l("libtavex-absent.so.9", "tavex-absent9", names, &slot, 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(l.openForScript());  // a thread without a script: stderr only
    g_script_here = true;
    for (int i = 0; i < 1000; i++) EXPECT_FALSE(l.openForScript());
    EXPECT_FALSE(l.open());  // users that throw say it themselves
    EXPECT_TRUE(lazy_sqlite3().openForScript());  // an installed library says nothing
    LazyLibrary::setScriptConsole(nullptr, nullptr);
    EXPECT_FALSE(l.openForScript());  // no runtime, no console
    g_script_here = false;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR] " + l.problem() + "\n");
    // The first calls of a script are said; one retrying in a loop is held back.
    ASSERT_EQ(g_console.size(), size_t(LogLimit::kRefusalBurst));
    for (const std::string& line : g_console) EXPECT_EQ(line, "[ERROR] " + l.problem());
    g_console.clear();
}

}  // namespace
