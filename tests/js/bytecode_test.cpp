// Precompiled scripts: a 0xFF marker byte followed by an engine bytecode dump.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <duktape.h>

#include "tests/testutil.h"

namespace {

std::string runTavex(const std::string& dir, const std::string& file) {
    const char* env = getenv("TAVEX_BIN");
    std::string bin = env ? env : std::string(TAVEX_BINARY_DIR) + "/app/tavex";
    return testutil::runCommand("cd '" + dir + "' && timeout 30 '" + bin + "' -f '" + file + "'");
}

std::string dumpOf(const char* source) {
    duk_context* ctx = duk_create_heap_default();
    duk_push_string(ctx, source);
    duk_push_string(ctx, "input.js");
    duk_compile(ctx, 0);
    duk_dump_function(ctx);
    duk_size_t len = 0;
    const char* bytes = static_cast<const char*>(duk_get_buffer(ctx, -1, &len));
    std::string dump(bytes, len);
    duk_destroy_heap(ctx);
    return dump;
}

TEST(Bytecode, MarkedDumpRunsAndRawGarbageIsRefused) {
    testutil::TempDir tmp;
    const std::string& dir = tmp.path();
    std::string dump = dumpOf("print('from bytecode ' + (6 * 7));");
    ASSERT_GT(dump.size(), 1u);
    ASSERT_EQ(static_cast<unsigned char>(dump[0]), 0xBF);
    std::ofstream(dir + "/pre.js", std::ios::binary) << '\xFF' << dump;  // dumps hold zero bytes
    std::string out = runTavex(dir, "pre.js");
    EXPECT_NE(out.find("(boot:0)> from bytecode 42"), std::string::npos) << out;

    std::ofstream(dir + "/junk.js", std::ios::binary) << "\xFF\x01\x02\x03";
    out = runTavex(dir, "junk.js");
    EXPECT_NE(out.find("Task 0 [boot] unexpected end:"), std::string::npos) << out;

    // A one-byte 0xFF text is compiled as source (and fails as such).
    std::ofstream(dir + "/one.js", std::ios::binary) << '\xFF';
    out = runTavex(dir, "one.js");
    EXPECT_NE(out.find("SyntaxError"), std::string::npos) << out;
}

} // namespace
