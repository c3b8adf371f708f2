// Libraries opened at their first use: the function found is the library's
// own, and a library or function that is missing says which package to
// install and ends the program, as the loader would have at start.
#include <gtest/gtest.h>

#include <cstring>

#include "base/lazy_library.h"

namespace {

LazyLibrary g_zlib("libz.so.1", "zlib1g");

TEST(LazyLibrary, FindsTheLibrarysOwnFunctionOnce) {
    using Version = const char* (*)();
    const auto version = reinterpret_cast<Version>(g_zlib.symbol("zlibVersion"));
    ASSERT_TRUE(version);
    EXPECT_EQ(version()[0], '1');
    EXPECT_EQ(reinterpret_cast<Version>(g_zlib.symbol("zlibVersion")), version);
}

TEST(LazyLibraryDeathTest, SaysWhatIsMissingAndEnds) {
    static LazyLibrary absent("libtavex-absent.so.9", "tavex-absent9");
    EXPECT_EXIT(absent.symbol("f"), testing::ExitedWithCode(127),
                "libtavex-absent.so.9: .*the Debian package tavex-absent9 is needed");
    EXPECT_EXIT(g_zlib.symbol("no_such_function"), testing::ExitedWithCode(127),
                "no_such_function: .*the Debian package zlib1g is needed");
}

}  // namespace
