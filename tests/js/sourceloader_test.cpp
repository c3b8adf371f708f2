// Where the loaders find what a script names: the paths they map and the
// resources they hand out, for plain files and for bundles.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "js/sourceloader.h"
#include "tests/testutil.h"

namespace {

// mapPath gets no buffer size, so each caller must provide the full 4096 bytes, which hold up to
// 4095 characters and the closing NUL.
std::string mapped(SourceLoader& loader, const char* name) {
    char out[4096];
    loader.mapPath(name, out);
    return out;
}

// A null resource becomes the text "<null>", so one table column can expect either content or no
// resource. Passing the length keeps any NUL bytes in the content.
std::string content(const SourceCode* code) { return code ? std::string(code->getContent(), code->getLength()) : "<null>"; }

TEST(SourceLoader, PlainFilePathsMapNextToTheRootScript) {
    testutil::TempDir tmp;
    ASSERT_EQ(mkdir(tmp.file("scripts").c_str(), 0700), 0);
    std::string root = tmp.write("scripts/run.js", "1;");
    char real[PATH_MAX];
    // The expected paths start from the resolved folder, because the temporary directory may be
    // reached through a symbolic link and the mapped path is compared as plain text.
    ASSERT_TRUE(realpath(tmp.file("scripts").c_str(), real));
    const std::string folder = real;

    LocalSourceLoader loaded(root.c_str());
    // Makes sure the root script was really read. The next test maps relative names without this
    // call, so the mapping does not depend on it.
    ASSERT_NE(loaded.getRootResource(), nullptr);
    LocalSourceLoader unloaded(tmp.file("scripts/missing.js").c_str());  // folder never learnt

    struct Case {
        LocalSourceLoader* loader;
        const char* name;
        std::string want;
    };
    // Only a relative name is joined to the root script's folder. Absolute paths and URLs come
    // back unchanged, and without a known folder a relative name does too.
    const Case cases[] = {
        {&loaded, "lib.js", folder + "/lib.js"},
        {&loaded, "sub/lib.js", folder + "/sub/lib.js"},
        {&loaded, "/etc/absolute.js", "/etc/absolute.js"},
        {&loaded, "http://127.0.0.1/x.js", "http://127.0.0.1/x.js"},
        {&unloaded, "lib.js", "lib.js"},
        {&unloaded, "/etc/absolute.js", "/etc/absolute.js"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mapped(*c.loader, c.name), c.want) << c.name;
        EXPECT_EQ(mapScriptPath(c.loader, c.name), c.want) << c.name;
        EXPECT_EQ(mapScriptPath(nullptr, c.name), c.name);  // no loader: as the script wrote it
    }
    EXPECT_EQ(mapScriptPath(&loaded, nullptr), "");
    const std::string relative(5000, 'r');
    // The cut applies to the joined path, not to the name: with a folder of 20 characters, the
    // slash and 4074 of the 5000 letters remain, 4095 in all.
    EXPECT_EQ(mapScriptPath(&loaded, relative.c_str()), (folder + "/" + relative).substr(0, 4095));
}

TEST(SourceLoader, MappedPathsAreCutAt4095Characters) {
    testutil::TempDir tmp;
    std::string root = tmp.write("run.js", "1;");
    LocalSourceLoader loaded(root.c_str());
    LocalSourceLoader unloaded(tmp.file("missing.js").c_str());
    char real[PATH_MAX];
    ASSERT_TRUE(realpath(tmp.path().c_str(), real));
    const std::string relative(5000, 'r'), absolute = "/" + std::string(5000, 'a');
    struct Case {
        SourceLoader* loader;
        // A reference is enough here, since both long names are locals that outlive the table.
        const std::string& name;
        std::string want;
    };
    const Case cases[] = {
        {&loaded, relative, (std::string(real) + "/" + relative).substr(0, 4095)},
        {&loaded, absolute, absolute.substr(0, 4095)},
        {&unloaded, relative, relative.substr(0, 4095)},
    };
    for (const Case& c : cases) {
        // Sixteen extra bytes act as a guard zone. Everything is filled with 'x' first, so a
        // missing NUL at index 4095 or a write at index 4096 shows up.
        char out[4096 + 16];
        std::memset(out, 'x', sizeof out);
        c.loader->mapPath(c.name.c_str(), out);
        EXPECT_EQ(std::string(out), c.want);
        EXPECT_EQ(out[4095], '\0');
        EXPECT_EQ(out[4096], 'x');  // nothing past the caller's 4096 bytes
    }
    // A null name gives no resource, whether or not the root script could be read.
    EXPECT_EQ(loaded.loadRelatedResource(nullptr), nullptr);
    EXPECT_EQ(unloaded.loadRelatedResource(nullptr), nullptr);
}

TEST(SourceLoader, PlainFileResources) {
    testutil::TempDir tmp;
    std::string root = tmp.write("run.js", "1;");
    tmp.write("lib.js", "print('lib');");
    LocalSourceLoader loader(root.c_str());

    struct Case {
        const char* name;
        std::string want;      // content, or "<null>"
        std::string err;       // what standard error must hold
    };
    // An empty name fails silently, while a missing file is reported under its mapped path, not
    // under the name the script used.
    const Case cases[] = {
        {"lib.js", "print('lib');", ""},
        {"", "<null>", ""},
        {"missing.js", "<null>",
         "\33[43m[ERROR]\33[0m opening file [" + mapped(loader, "missing.js") + "]: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        SourceCode* code = loader.loadRelatedResource(c.name);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(content(code), c.want) << c.name;
        EXPECT_EQ(err, c.err) << c.name;
        // Also reached with null for the rows that find nothing, so releasing null has to be
        // harmless.
        loader.releaseResource(code);
    }

    // Pseudo files claim no size: their first page is what they hold.
    // (qemu-user 10 opens a copy of its own for some, a file with a size.)
    for (const char* name : {"/proc/self/smaps", "/proc/self/status"}) {
        struct stat st {};
        const int fd = open(name, O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(fstat(fd, &st), 0) << name;
        ::close(fd);
        SourceCode* code = loader.loadRelatedResource(name);
        ASSERT_NE(code, nullptr) << name;
        // A loader that trusted a reported size of 0 would hand out nothing here, although reading
        // the file yields data.
        EXPECT_GT(code->getLength(), 0u) << name;
        if (st.st_size == 0) {
            EXPECT_LE(code->getLength(), 4096u) << name;
        }
        loader.releaseResource(code);
    }
}

TEST(SourceLoader, BundleEntriesByName) {
    testutil::TempDir tmp;
    ASSERT_EQ(mkdir(tmp.file("b").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(tmp.file("b/sub").c_str(), 0700), 0);
    tmp.write("b/boot.js", "print('boot');");
    tmp.write("b/lib.js", "print('lib');");
    tmp.write("b/sub/x.js", "print('x');");
    tmp.write("b/empty.js", "");
    const std::string bundle = tmp.file("scripts.tar");
    int status = 0;
    // With -C and the files listed one by one, the entries are stored as "lib.js" and "sub/x.js",
    // without the folder "b" or a leading "./".
    testutil::runCommand("tar -C " + tmp.file("b") + " -cf " + bundle + " boot.js lib.js empty.js sub/x.js",
                         &status);
    ASSERT_EQ(status, 0);
    std::unique_ptr<SourceLoader> loader(SourceLoader::loaderFactory(bundle.c_str()));
    ASSERT_NE(loader, nullptr);

    struct Case {
        const char* name;
        std::string want;
    };
    // "./lib.js" and ".lib.js" both find the entry "lib.js", but "../lib.js" does not. An entry of
    // zero length gives null, just like a missing one.
    const Case cases[] = {
        {"lib.js", "print('lib');"},   {"./lib.js", "print('lib');"}, {".lib.js", "print('lib');"},
        {"sub/x.js", "print('x');"},   {"./sub/x.js", "print('x');"}, {"empty.js", "<null>"},
        {"missing.js", "<null>"},      {"", "<null>"},                {"../lib.js", "<null>"},
    };
    for (const Case& c : cases) {
        SourceCode* first = loader->loadRelatedResource(c.name);
        EXPECT_EQ(content(first), c.want) << c.name;
        // The loader keeps what it hands out: asked again, the same resource.
        if (first) {
            // Compares pointers, not contents. The loader still owns the resource, so unlike in
            // the plain file test nothing is released here.
            EXPECT_EQ(loader->loadRelatedResource(c.name), first) << c.name;
        }
    }
    // Mapping leaves every name as written for a bundle: "./lib.js" keeps its prefix here, even
    // though the lookup above accepts it for "lib.js".
    for (const char* name : {"lib.js", "./lib.js", "/abs/x.js", "http://127.0.0.1/x.js"})
        EXPECT_EQ(mapped(*loader, name), name);
}

} // namespace
