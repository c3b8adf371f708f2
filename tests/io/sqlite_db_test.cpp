#include "io/sqlite_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/stop_query.h"
#include "tests/testutil.h"

namespace {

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

struct Flag : StopQuery {
    std::atomic<bool> stop{false};
    bool shouldStop() const override { return stop.load(); }
};

const char* kEndless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c;";

}  // namespace

TEST(SQLiteShare, OneConnectionPerNameUntilItsLastUser) {
    testutil::TempDir dir;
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
    EXPECT_FALSE(h.open(dir.file("no/such/x.db"), err));
    EXPECT_NE(err.find("unable to open database file"), std::string::npos);
    EXPECT_FALSE(h.isOpen());
    EXPECT_EQ(SQLiteHandle::openConnections(), before);
    ASSERT_TRUE(h.open(dir.file("x.db"), err));
    query(h, "SELEC 1", &err);
    EXPECT_EQ(err, "near \"SELEC\": syntax error");
}

TEST(SQLiteShare, ThreadsShareOneConnectionSafely) {
    testutil::TempDir dir;
    const std::string name = dir.file("mt.db");
    std::string err;
    SQLiteHandle setup;
    ASSERT_TRUE(setup.open(name, err));
    query(setup, "CREATE TABLE t(v);");
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&] {
            for (int k = 0; k < 20; k++) {
                SQLiteHandle h;
                std::string e;
                ASSERT_TRUE(h.open(name, e));
                query(h, "INSERT INTO t VALUES (1);");
            }
        });
    for (auto& t : threads) t.join();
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
        instant.stop = true;
        return !probe.exec("SELECT 1;", [](const SQLiteRow&) { return true; }, e, &instant) && e == "interrupted";
    }, 20000);
    if (!held) {
        run_stop.stop = true;
        r.join();
        FAIL() << "the statement never took the lock";
    }
    std::thread w([&] {
        wait_ok = waiter.exec("SELECT 1;", [](const SQLiteRow&) { return true; }, wait_err, &wait_stop);
        wait_done = true;
    });
    wait_stop.stop = true;
    w.join();
    EXPECT_FALSE(wait_ok);
    EXPECT_EQ(wait_err, "interrupted");
    EXPECT_FALSE(run_done.load());
    run_stop.stop = true;
    r.join();
    EXPECT_FALSE(run_ok);
    EXPECT_EQ(run_err, "interrupted");
    EXPECT_EQ(query(waiter, "SELECT 7 AS n;"), (std::vector<SQLiteRow>{{{"n", "7"}}}));
}
