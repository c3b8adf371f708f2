// Module IO and class SQLite in a context without a task (as page scripts
// have): they work, and paths stay as given.
#include <duktape.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "js/binding.h"
#include "objects/io_module.h"
#include "objects/sqlite_obj.h"
#include "tests/testutil.h"

namespace {

// A file that can't be opened yields an empty string, so a missing file also fails the comparisons
// below.
std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

TEST(IOWithoutTask, FilesAndDatabasesUseThePathsAsGiven) {
    testutil::TempDir dir;
    duk_context* ctx = duk_create_heap_default();
    {
        // Both bindings live in this inner scope so that they are gone before duk_destroy_heap()
        // ends the context they were registered in.
        jsbind::ClassBinding<JSQLite> sqlite(nullptr, ctx);
        jsbind::ModuleBinding<IOModule> io(nullptr);
        io.registerWrapper(ctx);
        // The working directory belongs to the whole process, so the old one is kept and the
        // relative names in the script land in the temporary directory.
        char old_cwd[4096];
        ASSERT_TRUE(getcwd(old_cwd, sizeof old_cwd));
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        const std::string abs = dir.file("abs.txt");
        const std::string script =
            "var r = [IO.fwrite('rel.txt', 'relative'), IO.fwrite('" + abs + "', 'absolute'),"
            " IO.fread('rel.txt'), IO.getfsize('" + abs + "'), IO.ls('.').folder];"
            "var db = new SQLite('p'); r.push(db.open('page.db'));"
            "r.push(db.execSQL('CREATE TABLE t(a); INSERT INTO t VALUES (5); SELECT a FROM t;')[0].a);"
            "r.push(db.close()); JSON.stringify(r);";
        // The call leaves either the result or the error on the stack, so the text read next is
        // the JSON or the error message.
        const bool ok = duk_peval_string(ctx, script.c_str()) == 0;
        const std::string out = duk_safe_to_string(ctx, -1);
        // Restored before the script's outcome is asserted: a failed ASSERT returns at once and
        // would leave later tests in the temporary directory.
        ASSERT_EQ(chdir(old_cwd), 0);
        ASSERT_TRUE(ok) << out;
        // Both texts are 8 characters long, hence the three eights; the inserted 5 comes back as
        // the string "5".
        EXPECT_EQ(out, "[8,8,\"relative\",8,\".\",true,\"5\",true]");
        EXPECT_EQ(slurp(dir.file("rel.txt")), "relative");
        EXPECT_EQ(slurp(abs), "absolute");
        EXPECT_FALSE(slurp(dir.file("page.db")).empty());
        duk_pop(ctx);
    }
    duk_destroy_heap(ctx);
}
