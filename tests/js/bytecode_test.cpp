// Precompiled scripts: marker byte, engine dump, checked trailer. Damaged or
// foreign dumps never reach the engine's loader.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <duktape.h>

#include "js/bytecode.h"
#include "tests/emulator.h"
#include "tests/testutil.h"

namespace {

using testutil::TempDir;
using testutil::writeFile;

std::string programPath() {
    const char* env = getenv("TAVEX_BIN");
    return env ? env : std::string(TAVEX_BINARY_DIR) + "/app/tavex";
}

std::string runTavex(const std::string& dir, const std::string& file, int* status, const std::string& bin = programPath()) {
    return testutil::runCommand("cd '" + dir + "' && timeout 120 " + testutil::emulator() + "'" + bin + "' -f '" + file + "'",
                                status);
}

// A copy of the program in a folder of its own: its "scripts" folder beside
// it is the trusted one, and its settings file is its own.
struct OwnProgram {
    TempDir dir;
    std::string bin = dir.file("tavex");
    std::string scripts = dir.file("scripts");
    OwnProgram() {
        EXPECT_EQ(system(("cp '" + programPath() + "' '" + bin + "' && mkdir -p '" + scripts + "' '" +
                          dir.file("conf") + "'").c_str()),
                  0);
        char abs[PATH_MAX];
        if (realpath(scripts.c_str(), abs)) scripts = abs;  // as the program names it
    }
};

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

std::string compiled(const std::string& source, const std::string& name = "pre.js") {
    std::string out, error;
    EXPECT_TRUE(bytecode::compile(source, name, &out, &error)) << error;
    return out;
}

// The engine's raw dump, as older precompiled files held it after the marker.
std::string rawDump(const std::string& source) {
    duk_context* ctx = duk_create_heap_default();
    duk_push_string(ctx, source.c_str());
    duk_push_string(ctx, "raw.js");
    duk_compile(ctx, 0);
    duk_dump_function(ctx);
    duk_size_t len = 0;
    const char* bytes = static_cast<const char*>(duk_get_buffer(ctx, -1, &len));
    std::string dump(bytes, len);
    duk_destroy_heap(ctx);
    return dump;
}

const char* kSource = "var s = 0; for (var i = 0; i < 10; i++) s += i; print('from bytecode ' + s);";

TEST(Bytecode, VerifyAcceptsOnlyWholeUnchangedDumps) {
    const std::string good = compiled(kSource);
    ASSERT_GT(good.size(), 1 + bytecode::kTrailerSize);
    const char* dump = nullptr;
    size_t dump_len = 0;
    const char* why = nullptr;
    ASSERT_TRUE(bytecode::verify(good.data(), good.size(), &dump, &dump_len, &why));
    EXPECT_EQ(dump, good.data() + 1);
    EXPECT_EQ(dump_len, good.size() - 1 - bytecode::kTrailerSize);

    std::string wrong_version = good;
    wrong_version[good.size() - 16] ^= 0x01;
    std::string wrong_length = good;
    wrong_length[good.size() - 24] ^= 0x01;
    struct Case {
        const char* what;
        std::string text;
        const char* reason;
    } cases[] = {
        {"raw dump without trailer", "\xFF" + rawDump(kSource), "trailer"},
        {"marker and trailer only", std::string("\xFF") + good.substr(good.size() - bytecode::kTrailerSize), "short"},
        {"other engine version", wrong_version, "engine version"},
        {"length field", wrong_length, "length"},
        {"dump byte", [&] { std::string t = good; t[5] ^= 0x40; return t; }(), "checksum"},
        {"byte appended", good + "x", "trailer"},
    };
    for (const Case& c : cases) {
        why = nullptr;
        EXPECT_FALSE(bytecode::verify(c.text.data(), c.text.size(), nullptr, nullptr, &why)) << c.what;
        ASSERT_NE(why, nullptr) << c.what;
        EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << c.what << ": " << why;
    }
    // Every prefix is refused.
    for (size_t n = 0; n < good.size(); n++)
        EXPECT_FALSE(bytecode::verify(good.data(), n, nullptr, nullptr, &why)) << "prefix " << n;
}

TEST(Bytecode, ValidDumpRunsFromTheTrustedFolderAndKeepsItsFileName) {
    OwnProgram p;
    writeFile(p.scripts + "/pre.js", compiled(kSource));
    writeFile(p.scripts + "/throws.js", compiled("var x = 1;\nthrow new Error('thrown in bytecode');", "lib/orig.js"));
    int status = 0;
    std::string out = runTavex(p.scripts, "pre.js", &status, p.bin);
    EXPECT_NE(out.find("(boot:0)> from bytecode 45"), std::string::npos) << out;
    EXPECT_TRUE(exitedWith(status, 0)) << out;
    out = runTavex(p.scripts, "throws.js", &status, p.bin);
    EXPECT_NE(out.find("Error: thrown in bytecode"), std::string::npos) << out;
    EXPECT_NE(out.find("lib/orig.js"), std::string::npos) << out;
    EXPECT_TRUE(exitedWith(status, 1)) << out;
}

// The trailer proves a dump whole, not harmless: a crafted dump with a
// recomputed trailer passes verify(). Outside the trusted folder every
// precompiled script is refused before the engine's loader sees it, also
// when a task starts another; the setting names another trusted folder.
TEST(Bytecode, DumpsRunOnlyFromTheTrustedFolder) {
    OwnProgram p;
    const std::string good = compiled(kSource);
    const std::string dump = good.substr(1, good.size() - 1 - bytecode::kTrailerSize);
    std::vector<std::string> texts{good};
    std::mt19937 rng(4511);
    auto pick = [&](size_t n) { return size_t(std::uniform_int_distribution<size_t>(0, n - 1)(rng)); };
    for (int i = 0; i < 60; i++) {
        std::string d = dump;
        for (int k = 0, n = 1 + int(pick(4)); k < n; k++) d[pick(d.size())] = char(pick(256));
        texts.push_back(bytecode::wrap(d.data(), d.size()));  // a trailer that checks out
    }
    TempDir outside;
    for (size_t i = 0; i < texts.size(); i++) {
        const char* why = nullptr;
        EXPECT_TRUE(bytecode::verify(texts[i].data(), texts[i].size(), nullptr, nullptr, &why)) << i;
        writeFile(outside.file("t" + std::to_string(i) + ".js"), texts[i]);
    }
    writeFile(outside.file("boot.js"), "for (var i = 0; i < " + std::to_string(texts.size()) +
                                           "; i++) { var t = createTask('t' + i + '.js'); waitTask(t); }\n"
                                           "print('all ended');");
    int status = 0;
    std::string out = runTavex(outside.path(), "boot.js", &status, p.bin);
    EXPECT_TRUE(exitedWith(status, 0)) << status << "\n" << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    EXPECT_NE(out.find("(boot:0)> all ended"), std::string::npos);
    EXPECT_EQ(out.find("from bytecode"), std::string::npos);
    EXPECT_EQ(count(out, " refused: precompiled script from outside the trusted folder " + p.scripts), texts.size());

    // The valid dump as a boot script outside: refused, and the run fails.
    out = runTavex(outside.path(), "t0.js", &status, p.bin);
    EXPECT_NE(out.find("t0.js refused: precompiled script from outside the trusted folder"), std::string::npos) << out;
    EXPECT_TRUE(exitedWith(status, 1)) << out;

    // A setting names the trusted folder instead.
    writeFile(p.dir.file("conf/tavex.conf"), "[scripts]\nprecompiled_folder = " + outside.path() + "\n");
    out = runTavex(outside.path(), "t0.js", &status, p.bin);
    EXPECT_NE(out.find("(boot:0)> from bytecode 45"), std::string::npos) << out;
    EXPECT_TRUE(exitedWith(status, 0)) << out;
    writeFile(p.scripts + "/pre.js", good);
    out = runTavex(p.scripts, "pre.js", &status, p.bin);
    EXPECT_NE(out.find("refused: precompiled script from outside the trusted folder"), std::string::npos) << out;
}

TEST(Bytecode, RefusedBootEndsWithAReadableErrorAndFailureStatus) {
    OwnProgram p;
    const std::string dir = p.scripts;
    writeFile(dir + "/raw.js", "\xFF" + rawDump(kSource));
    writeFile(dir + "/junk.js", "\xFF\x01\x02\x03");
    for (const char* name : {"raw.js", "junk.js"}) {
        int status = 0;
        std::string out = runTavex(dir, name, &status, p.bin);
        EXPECT_NE(out.find("Task 0 [boot] unexpected end: Error: " + std::string(name) + " refused: precompiled"),
                  std::string::npos)
            << out;
        EXPECT_TRUE(exitedWith(status, 1)) << out;
    }
    // A one-byte 0xFF text is compiled as source (and fails as such).
    writeFile(dir + "/one.js", "\xFF");
    int status = 0;
    std::string out = runTavex(dir, "one.js", &status, p.bin);
    EXPECT_NE(out.find("SyntaxError"), std::string::npos) << out;
}

// Every prefix of a valid precompiled script and 200 seeded mutations of it,
// each run as a task of one process: every task ends with a readable error,
// none crashes or hangs the process, and the boot that ran them ends well.
TEST(Bytecode, PrefixesAndMutationsEndOnlyTheirTask) {
    const std::string good = compiled(kSource);
    std::vector<std::string> texts;
    for (size_t n = 1; n < good.size(); n++) texts.push_back(good.substr(0, n));
    std::mt19937 rng(20240611);
    auto pick = [&](size_t n) { return size_t(std::uniform_int_distribution<size_t>(0, n - 1)(rng)); };
    for (int i = 0; i < 200; i++) {
        std::string t = good;
        switch (i % 5) {
        case 0:  // one byte changed, the marker kept
            t[1 + pick(t.size() - 1)] ^= char(1 + pick(255));
            break;
        case 1:  // a few bytes changed anywhere in the dump
            for (int k = 0, n = 2 + int(pick(6)); k < n; k++) t[1 + pick(t.size() - 1)] = char(pick(256));
            if (t == good) t[1] ^= 1;
            break;
        case 2:  // a byte removed
            t.erase(1 + pick(t.size() - 1), 1);
            break;
        case 3:  // a byte inserted
            t.insert(1 + pick(t.size() - 1), 1, char(pick(256)));
            break;
        default:  // the dump changed and the trailer copied from the original
            t[1 + pick(t.size() - 1 - bytecode::kTrailerSize)] ^= char(1 + pick(255));
            break;
        }
        texts.push_back(t);
    }
    // In the trusted folder: the trailer check is what refuses them.
    OwnProgram p;
    auto file = [&p](const std::string& name) { return p.scripts + "/" + name; };
    for (size_t i = 0; i < texts.size(); i++) writeFile(file("t" + std::to_string(i) + ".js"), texts[i]);
    writeFile(file("boot.js"), "for (var i = 0; i < " + std::to_string(texts.size()) +
                                   "; i++) { var t = createTask('t' + i + '.js'); if (t < 0) print('no task ' + i);"
                                   " waitTask(t); }\nprint('all ended');");
    int status = 0;
    std::string out = runTavex(p.scripts, "boot.js", &status, p.bin);
    EXPECT_TRUE(exitedWith(status, 0)) << status << "\n" << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    EXPECT_NE(out.find("(boot:0)> all ended"), std::string::npos);
    EXPECT_EQ(out.find("no task"), std::string::npos);
    EXPECT_EQ(out.find("from bytecode"), std::string::npos);
    EXPECT_EQ(count(out, "[task] unexpected end: "), texts.size());
    // The one-byte prefix is a source text; every other one is refused before loading.
    EXPECT_EQ(count(out, " refused: precompiled script"), texts.size() - 1);
    EXPECT_EQ(count(out, "SyntaxError"), 1u);
}

} // namespace
