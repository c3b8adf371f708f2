/*
 * Checks SQLiteHandle against real database files in a temporary directory. Handles opened under
 * the same name share one connection, counted by openConnections(), so what one handle writes is
 * read back through another, and the connection must last until its last user closes. Stop
 * requests are tried on a running statement and on a handle waiting for it. The second half
 * compares exec() with plain sqlite3_exec, then checks which texts the connection keeps for reuse,
 * how a kept statement restarts after an aborted run, and that the last close lets go of the file.
 */
#include "io/sqlite_db.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/stop_query.h"
#include "tests/testutil.h"

namespace {

// Collects rows through a callback that returns true to keep going. On failure it returns the rows
// seen so far, so a caller that passes no `error` cannot tell a failed statement from one without
// rows. `error` is written on success too, as "", so one string can serve several calls.
std::vector<SQLiteRow> query(SQLiteHandle& h, const std::string& sql, std::string* error = nullptr) {
    std::vector<SQLiteRow> rows;
    std::string e;
    const bool ok = h.exec(sql, [&](const SQLiteRow& r) {
        rows.push_back(r);
        return true;
    }, e);
    if (error) *error = ok ? "" : e;
    return rows;
}

// The flag is atomic because the test thread raises it while another thread is inside exec()
// asking shouldStop().
struct Flag : StopQuery {
    std::atomic<bool> stop{false};
    bool shouldStop() const override { return stop.load(); }
};

// The recursion has no LIMIT and count(*) yields its row only after the last input row, so this
// statement never calls the row callback and can end only by being interrupted.
const char* kEndless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c;";

}  // namespace

TEST(SQLiteShare, OneConnectionPerNameUntilItsLastUser) {
    testutil::TempDir dir;
    // The count covers the whole process, so every check is made relative to this starting value.
    const size_t before = SQLiteHandle::openConnections();
    const std::string name = dir.file("a.db");
    std::string err;
    SQLiteHandle a, b, c;
    ASSERT_TRUE(a.open(name, err));
    ASSERT_TRUE(b.open(name, err));
    EXPECT_EQ(SQLiteHandle::openConnections(), before + 1);
    // Another spelling of the same file is another connection.
    ASSERT_TRUE(c.open(dir.path() + "/./a.db", err));
    EXPECT_EQ(SQLiteHandle::openConnections(), before + 2);
    // Written through `a` and read through `b` after `a` has closed: the shared connection must
    // survive the first close. The NULL row also fixes how NULL reaches callers, as the text
    // "nullptr".
    query(a, "CREATE TABLE t(v); INSERT INTO t VALUES (5), (NULL);");
    a.close();
    const auto rows = query(b, "SELECT v FROM t;");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (SQLiteRow{{"v", "5"}}));
    EXPECT_EQ(rows[1], (SQLiteRow{{"v", "nullptr"}}));
    b.close();
    c.close();
    EXPECT_EQ(SQLiteHandle::openConnections(), before);
    {
        SQLiteHandle d;  // released by its destructor
        ASSERT_TRUE(d.open(name, err));
        EXPECT_EQ(SQLiteHandle::openConnections(), before + 1);
    }
    EXPECT_EQ(SQLiteHandle::openConnections(), before);
}

TEST(SQLiteShare, FailuresLeaveNothingOpen) {
    testutil::TempDir dir;
    const size_t before = SQLiteHandle::openConnections();
    SQLiteHandle h;
    std::string err;
    // The folders no/such do not exist, and SQLite creates a missing file but not missing
    // directories.
    EXPECT_FALSE(h.open(dir.file("no/such/x.db"), err));
    EXPECT_NE(err.find("unable to open database file"), std::string::npos);
    EXPECT_FALSE(h.isOpen());
    EXPECT_EQ(SQLiteHandle::openConnections(), before);
    // The same handle must still be usable after its failed open.
    ASSERT_TRUE(h.open(dir.file("x.db"), err));
    query(h, "SELEC 1", &err);
    EXPECT_EQ(err, "near \"SELEC\": syntax error");
}

TEST(SQLiteShare, ThreadsShareOneConnectionSafely) {
    testutil::TempDir dir;
    const std::string name = dir.file("mt.db");
    std::string err;
    SQLiteHandle setup;
    // `setup` stays open throughout, so the handles opened and closed by the threads never are the
    // last users and the connection is not torn down between inserts.
    ASSERT_TRUE(setup.open(name, err));
    query(setup, "CREATE TABLE t(v);");
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&] {
            for (int k = 0; k < 20; k++) {
                SQLiteHandle h;
                std::string e;
                // In a lambda a failed ASSERT returns from the lambda only, which ends this
                // thread's loop; the missing rows then show in the final count.
                ASSERT_TRUE(h.open(name, e));
                query(h, "INSERT INTO t VALUES (1);");
            }
        });
    for (auto& t : threads) t.join();
    // 4 threads times 20 inserts give 80 rows; a lost or failed insert would lower the number.
    EXPECT_EQ(query(setup, "SELECT count(*) AS n FROM t;")[0][0].second, "80");
}

// A stop request interrupts a running statement and ends the wait of
// another user for it; the connection serves both afterwards.
TEST(SQLiteShare, AStopEndsARunningStatementAndAWaitForIt) {
    testutil::TempDir dir;
    const std::string name = dir.file("stop.db");
    std::string err;
    SQLiteHandle runner, waiter;
    ASSERT_TRUE(runner.open(name, err));
    ASSERT_TRUE(waiter.open(name, err));
    Flag run_stop, wait_stop;
    std::atomic<bool> started{false}, run_done{false}, wait_done{false};
    std::string run_err, wait_err;
    // Both start as true so that the false expected later must have come from exec().
    bool run_ok = true, wait_ok = true;
    std::thread r([&] {
        run_ok = runner.exec(kEndless, [&](const SQLiteRow&) { return true; }, run_err, &run_stop);
        run_done = true;
    });
    // The runner holds the statement lock once its statement is under way;
    // a closing user other than the last one never waits for it.
    const bool held = testutil::waitUntil([&] {
        SQLiteHandle probe;
        std::string e;
        if (!probe.open(name, e)) return false;
        Flag instant;
        // Raised before the call, so the probe gives up rather than queueing behind the endless
        // statement. Only a failure with exactly "interrupted" counts as the lock being held; any
        // other result makes waitUntil try again.
        instant.stop = true;
        return !probe.exec("SELECT 1;", [](const SQLiteRow&) { return true; }, e, &instant) && e == "interrupted";
    }, 20000);
    // The runner must be stopped and joined before FAIL() returns, since destroying a std::thread
    // that is still joinable terminates the process.
    if (!held) {
        run_stop.stop = true;
        r.join();
        FAIL() << "the statement never took the lock";
    }
    std::thread w([&] {
        wait_ok = waiter.exec("SELECT 1;", [](const SQLiteRow&) { return true; }, wait_err, &wait_stop);
        wait_done = true;
    });
    // Only the waiter's flag goes up here. The check of run_done below shows that stopping one
    // user leaves the other's statement running, although both use the same connection.
    wait_stop.stop = true;
    w.join();
    EXPECT_FALSE(wait_ok);
    EXPECT_EQ(wait_err, "interrupted");
    EXPECT_FALSE(run_done.load());
    run_stop.stop = true;
    // The join also makes the plain run_ok and run_err readable here without a lock.
    r.join();
    EXPECT_FALSE(run_ok);
    EXPECT_EQ(run_err, "interrupted");
    EXPECT_EQ(query(waiter, "SELECT 7 AS n;"), (std::vector<SQLiteRow>{{{"n", "7"}}}));
}

// ---------------------------------------------------------------------------
// Kept statements: every text gives what sqlite3_exec gives, run after run

namespace {

// All that a caller can observe of one run. Rows delivered before an error count as well, so
// "SELECT 1 AS one; SELEC 2;" must give its first row and then the failure on both sides.
struct Outcome {
    bool ok;
    std::string error;
    std::vector<SQLiteRow> rows;
    bool operator==(const Outcome& o) const { return ok == o.ok && error == o.error && rows == o.rows; }
};

// Lets the test framework print both sides of a mismatch; it has to sit in the namespace of
// Outcome to be found.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    os << (o.ok ? "ok" : "failed: " + o.error) << " [";
    for (const SQLiteRow& r : o.rows) {
        os << "{";
        for (const auto& c : r) os << c.first << "=" << c.second << " ";
        os << "}";
    }
    return os << "]";
}

// The row callback of the class, on sqlite3_exec itself.
int referenceRow(void* user, int n, char** values, char** names) {
    // A nonzero return makes sqlite3_exec abort the query.
    if (n <= 0) return 1;
    // With empty_result_callbacks on, sqlite3_exec calls back once for an empty result, with
    // column names but no values. That is not a row, so nothing is recorded.
    if (!values) return 0;
    SQLiteRow row;
    for (int i = 0; i < n; i++) row.emplace_back(names[i], values[i] ? values[i] : "nullptr");
    static_cast<Outcome*>(user)->rows.push_back(row);
    return 0;
}

// The message is allocated by SQLite and copied before it is freed; sqlite3_free accepts the null
// left by a successful run.
Outcome viaExec(sqlite3* db, const std::string& sql) {
    Outcome o{true, "", {}};
    char* msg = nullptr;
    o.ok = sqlite3_exec(db, sql.c_str(), referenceRow, &o, &msg) == SQLITE_OK;
    if (!o.ok) o.error = msg ? msg : "";
    sqlite3_free(msg);
    return o;
}

// exec() writes straight into o.error, so a message left behind by a successful run would show as
// a difference from viaExec().
Outcome viaHandle(SQLiteHandle& h, const std::string& sql) {
    Outcome o{true, "", {}};
    o.ok = h.exec(sql, [&](const SQLiteRow& r) {
        o.rows.push_back(r);
        return true;
    }, o.error);
    return o;
}

}  // namespace

TEST(SQLiteKeptStatements, EveryTextGivesWhatSqliteExecGives) {
    // In order, on two fresh databases: ours and sqlite3_exec's. Repeated
    // texts run from the kept statement; between them the schema changes,
    // a temporary table hides the main one, settings change what statements
    // give, and statements fail.
    const std::vector<std::string> texts = {
        "CREATE TABLE t(a, b);",
        "INSERT INTO t VALUES (1, 'x');",
        "INSERT INTO t VALUES (1, 'x');",
        "SELECT * FROM t;",
        "SELECT * FROM t;",
        "ALTER TABLE t ADD COLUMN c DEFAULT 'z';",
        "SELECT * FROM t;",
        "CREATE TEMP TABLE t(q); INSERT INTO temp.t VALUES (7);",
        "SELECT * FROM t;",
        "DROP TABLE temp.t;",
        "SELECT * FROM t;",
        "DROP TABLE t;",
        "SELECT * FROM t;",
        "INSERT INTO t VALUES (1, 'x');",
        "CREATE TABLE t(a UNIQUE, b);",
        "INSERT INTO t VALUES (1, 'x');",
        "INSERT INTO t VALUES (1, 'x');",
        "INSERT INTO t VALUES (1, 'x');",
        "DELETE FROM t WHERE a = 9;",
        "DELETE FROM t;",
        "INSERT INTO t VALUES (1, 'x');",
        "SELEC 1;",
        "SELEC 1;",
        "SELECT 1 AS one; SELEC 2;",
        "SELECT 1 AS one; SELEC 2;",
        "  SELECT 2 AS two;  \n",
        "  SELECT 2 AS two;  \n",
        "-- a comment alone",
        "SELECT 3 AS x; -- and a comment",
        "SELECT 3 AS x; -- and a comment",
        "",
        "SELECT NULL AS n, 5 AS five, 2.5 AS half, x'41' AS blob;",
        "SELECT NULL AS n, 5 AS five, 2.5 AS half, x'41' AS blob;",
        "SELECT * FROM t WHERE 0;",
        "PRAGMA empty_result_callbacks = 1;",
        "SELECT * FROM t WHERE 0;",
        "INSERT INTO t VALUES (2, 'y');",
        "PRAGMA empty_result_callbacks = 0;",
        "SELECT * FROM t WHERE 0;",
        "INSERT INTO t VALUES (3, 'z');",
        "PRAGMA count_changes = 1;",
        "DELETE FROM t WHERE a = 9;",
        "PRAGMA count_changes = 0;",
        "DELETE FROM t WHERE a = 9;",
        "PRAGMA cache_size;",
        "PRAGMA cache_size = 123;",
        "PRAGMA cache_size;",
        "SELECT * FROM t ORDER BY a;",
        "SELECT * FROM t ORDER BY a;",
        // Parameters are never bound: NULL on every run.
        "SELECT ?1 AS p, :name AS n;",
        "SELECT ?1 AS p, :name AS n;",
        "SELECT ?1 AS p, :name AS n;",
    };
    testutil::TempDir dir;
    std::string err;
    SQLiteHandle h;
    ASSERT_TRUE(h.open(dir.file("ours.db"), err));
    sqlite3* ref = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("ref.db").c_str(), &ref), SQLITE_OK);
    // The equality checks would also pass if nothing were ever kept. Recording the highest count
    // seen, as schema changes may lower it, proves that the kept statements took part.
    size_t most_kept = 0;
    for (size_t i = 0; i < texts.size(); i++) {
        // Both databases get the same texts in the same order, so their states stay in step and
        // each result depends on all the texts before it.
        const Outcome want = viaExec(ref, texts[i]);
        EXPECT_EQ(viaHandle(h, texts[i]), want) << "text " << i << ": " << texts[i];
        most_kept = std::max(most_kept, h.cachedStatements());
    }
    EXPECT_GE(most_kept, 3u);
    sqlite3_close(ref);
}

TEST(SQLiteKeptStatements, OnlyRepeatableSingleStatementsAreKeptAndFewOfThem) {
    testutil::TempDir dir;
    std::string err;
    SQLiteHandle h;
    ASSERT_TRUE(h.open(dir.file("k.db"), err));
    // Run only once, so it must not be kept; the cases below start from an empty set.
    query(h, "CREATE TABLE t(v);");
    EXPECT_EQ(h.cachedStatements(), 0u);
    const struct {
        std::string sql;
        bool kept;
    } cases[] = {
        {"INSERT INTO t VALUES (1);", true},
        {"SELECT v FROM t;", true},
        {"  WITH c AS (SELECT 1) SELECT * FROM c;  ", true},
        {"/* why */ UPDATE t SET v = 2;", true},
        {"INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);", false},
        {"PRAGMA user_version;", false},
        {"BEGIN;", false},
        {"SELECT '" + std::string(5000, 'x') + "';", false},
        {"SELECT nothing FROM nowhere;", false},
    };
    for (const auto& c : cases) {
        const size_t before = h.cachedStatements();
        query(h, c.sql);
        query(h, c.sql);  // kept on its second parse
        query(h, c.sql);  // found, or parsed again
        EXPECT_EQ(h.cachedStatements(), before + (c.kept ? 1 : 0)) << c.sql.substr(0, 60);
        // The first BEGIN opened a transaction, in which the two repeats fail; it is ended here so
        // that later cases run outside it.
        if (c.sql == "BEGIN;") query(h, "COMMIT;");
    }
    // Texts that never come again are not kept; of many that do, the most
    // recently used.
    const size_t before = h.cachedStatements();
    // 40 different texts, each seen once, must neither enter the set nor push out what is there.
    // The next round repeats them, which fills the set, and it must stop growing at kEntries.
    for (int i = 0; i < 40; i++) query(h, "SELECT " + std::to_string(i) + ";");
    EXPECT_EQ(h.cachedStatements(), before);
    for (int i = 0; i < 40; i++) query(h, "SELECT " + std::to_string(i) + ";");
    EXPECT_EQ(h.cachedStatements(), SQLiteStatementCache::kEntries);
}

TEST(SQLiteKeptStatements, AStatementCutShortStartsAfreshNextTime) {
    testutil::TempDir dir;
    std::string err;
    SQLiteHandle h;
    ASSERT_TRUE(h.open(dir.file("c.db"), err));
    query(h, "CREATE TABLE t(v); INSERT INTO t VALUES (1), (2), (3), (4), (5);");
    const std::string sql = "SELECT v FROM t ORDER BY v;";
    ASSERT_EQ(query(h, sql).size(), 5u);
    ASSERT_EQ(query(h, sql).size(), 5u);  // kept
    ASSERT_EQ(h.cachedStatements(), 1u);
    int seen = 0;
    // The callback returns 1 < 2, true, for the first row and 2 < 2, false, for the second, so the
    // run is cut off with three of the five rows unread. Unless the kept statement is reset, the
    // next run would go on from there instead of from row 1.
    EXPECT_FALSE(h.exec(sql, [&](const SQLiteRow&) { return ++seen < 2; }, err));
    EXPECT_EQ(err, "query aborted");
    const auto rows = query(h, sql, &err);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0][0].second, "1");
    // A half-read statement holds no lock: another connection can write.
    SQLiteHandle other;
    // The "/./" spelling gives a connection of its own to the same file, as the sharing test
    // shows; through the plain name `other` would share the one it is meant to compete with.
    ASSERT_TRUE(other.open(dir.path() + "/./c.db", err));
    EXPECT_FALSE(h.exec(sql, [&](const SQLiteRow&) { return false; }, err));
    query(other, "INSERT INTO t VALUES (6);", &err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(query(h, sql).size(), 6u);
}

TEST(SQLiteKeptStatements, TheLastCloseFinalizesThemAndReleasesTheFile) {
    testutil::TempDir dir;
    const std::string name = dir.file("f.db");
    std::string err;
    // Counts this process's descriptors that point at the database file, by way of Linux's /proc.
    // A link that cannot be read yields an empty path and is not counted. The path is compared as
    // text, so a spelling other than the kernel's would always give 0; the check for more than 0
    // before the last close rules that out.
    auto heldOpen = [&] {
        size_t n = 0;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            n += std::filesystem::read_symlink(fd.path(), ec) == name;
        }
        return n;
    };
    {
        SQLiteHandle a, b;
        ASSERT_TRUE(a.open(name, err));
        ASSERT_TRUE(b.open(name, err));
        query(a, "CREATE TABLE t(v);");
        // Two rounds, because a text is kept on its second run. One text goes through each handle,
        // yet `b` reports both.
        for (int i = 0; i < 2; i++) {
            query(a, "INSERT INTO t VALUES (1);");
            query(b, "SELECT v FROM t;");
        }
        EXPECT_EQ(b.cachedStatements(), 2u);  // one connection, one set
        a.close();
        EXPECT_EQ(query(b, "SELECT v FROM t;").size(), 2u);
        EXPECT_GT(heldOpen(), 0u);
        b.close();
        // SQLite does not fully close a connection that still has unfinalized statements, so a
        // kept statement left over would show here as an open descriptor.
        EXPECT_EQ(heldOpen(), 0u);
    }
    SQLiteHandle c;
    ASSERT_TRUE(c.open(name, err));
    EXPECT_EQ(c.cachedStatements(), 0u);
    query(c, "INSERT INTO t VALUES (1);");
    // Two rows from the first connection plus the one just inserted.
    EXPECT_EQ(query(c, "SELECT v FROM t;").size(), 3u);
    // The same text on another file is that file's statement.
    SQLiteHandle d;
    ASSERT_TRUE(d.open(dir.file("g.db"), err));
    query(d, "CREATE TABLE t(v, w); INSERT INTO t VALUES (8, 9);");
    EXPECT_EQ(query(d, "SELECT v FROM t;"), (std::vector<SQLiteRow>{{{"v", "8"}}}));
    EXPECT_EQ(query(c, "SELECT v FROM t;").size(), 3u);
}
