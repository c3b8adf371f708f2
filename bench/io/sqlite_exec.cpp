// SQLite through the shared connection, beside SQLite's own calls and
// Python's sqlite3 module.
//
// BM_SQLiteInsertTransaction: 10,000 inserts as one SQL text in one
// transaction (the text sqlite_vs_cli.py gives the sqlite3 tool).
//
// BM_PerRowInsert/ours and /sqlite3_exec: 10,000 inserts in one
// transaction, one call per row, in this process: through the shared
// connection (what execSQL runs) and through sqlite3_exec on a connection of
// its own (one parse per row). text:0 repeats one statement text, text:1
// gives each row a text of its own.
//
// BM_ExecSQLPerRowVsPython: the script's way against Python's. The tavex
// program runs a script that calls execSQL once per row, 100,000 rows in
// one transaction; /usr/bin/python3 runs the same rows through sqlite3's
// execute. Each side times its own BEGIN..COMMIT (the script with
// timestamp(), Python with perf_counter), so neither counts its start;
// TAVEX_SQLITE_ROUNDS (5) rounds, one run of each per round in turn, both
// on the same processor (taskset), each round on the next; each side's
// median and least, and the median of the rounds' ratios. Both read back their row count, and the run fails
// when either side holds fewer rows than it was given.
//   text:0  the same text each row on both sides
//   text:1  a text of its own per row on both sides (values in the text)
//   text:2  ours as text:1; Python binds the values to one text, as its
//           users write it (execSQL has no parameters)
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/examples/example_process.h"
#include "io/sqlite_db.h"

namespace {

std::string insertText(int rows) {
    std::string sql = "BEGIN;";
    for (int i = 0; i < rows; i++) sql += "INSERT INTO t VALUES (" + std::to_string(i) + ", 'row text " +
                                          std::to_string(i) + "');";
    return sql + "COMMIT;";
}

std::string rowText(bool own, int i) {
    return own ? "INSERT INTO t VALUES (" + std::to_string(i) + ", 'row text " + std::to_string(i) + "');"
               : std::string("INSERT INTO t VALUES (1, 'row text');");
}

// A private folder removed with its contents at the end of the scope; in
// memory where the system has a memory file system, so that a commit's wait
// for the disk (which other programs' writes lengthen) is not timed (the
// examples' TempFolder is on the disk's temporary folder).
struct Folder {
    std::string path;
    Folder() {
        std::string tmpl = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/tavex-bench-XXXXXX");
        if (mkdtemp(tmpl.data())) path = tmpl;
    }
    ~Folder() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

void BM_SQLiteInsertTransaction(benchmark::State& state) {
    const Folder dir;
    const std::string sql = insertText(int(state.range(0)));
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string file = dir.path + "/b" + std::to_string(round++) + ".db";
        SQLiteHandle h;
        std::string err;
        h.open(file, err);
        h.exec("CREATE TABLE t(id INTEGER, name TEXT);", [](const SQLiteRow&) { return true; }, err);
        state.ResumeTiming();
        h.exec(sql, [](const SQLiteRow&) { return true; }, err);
        state.PauseTiming();
        h.close();
        unlink(file.c_str());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SQLiteInsertTransaction)->Arg(10000)->Unit(benchmark::kMillisecond);

constexpr int kRowsInProcess = 10000;

template <bool kOurs>
void BM_PerRowInsert(benchmark::State& state) {
    const bool own = state.range(0) != 0;
    const Folder dir;
    std::vector<std::string> texts;
    for (int i = 0; i < kRowsInProcess; i++) texts.push_back(rowText(own, i));
    int round = 0;
    const auto none = [](const SQLiteRow&) { return true; };
    for (auto _ : state) {
        state.PauseTiming();
        const std::string file = dir.path + "/r" + std::to_string(round++) + ".db";
        std::string err;
        SQLiteHandle h;
        sqlite3* db = nullptr;
        if (kOurs) {
            h.open(file, err);
            h.exec("CREATE TABLE t(id INTEGER, name TEXT);", none, err);
        } else {
            sqlite3_open(file.c_str(), &db);
            sqlite3_exec(db, "CREATE TABLE t(id INTEGER, name TEXT);", nullptr, nullptr, nullptr);
        }
        state.ResumeTiming();
        bool ok = true;
        if (kOurs) {
            ok &= h.exec("BEGIN;", none, err);
            for (const std::string& t : texts) ok &= h.exec(t, none, err);
            ok &= h.exec("COMMIT;", none, err);
        } else {
            ok &= sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK;
            for (const std::string& t : texts)
                ok &= sqlite3_exec(db, t.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
            ok &= sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
        }
        state.PauseTiming();
        if (!ok) state.SkipWithError("an insert failed");
        h.close();
        sqlite3_close(db);
        unlink(file.c_str());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRowsInProcess);
}
BENCHMARK(BM_PerRowInsert<true>)->Name("BM_PerRowInsert/ours")->ArgName("text")->Arg(0)->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerRowInsert<false>)->Name("BM_PerRowInsert/sqlite3_exec")->ArgName("text")->Arg(0)->Arg(1)
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// The script against Python

constexpr int kRowsPerRun = 100000;

// A run of either side ends within this or is killed (and fails).
constexpr int kRunLimitS = 600;

int rounds() { return examplebench::fromEnvInt("TAVEX_SQLITE_ROUNDS", 5); }

int rowsPerRun() { return examplebench::fromEnvInt("TAVEX_SQLITE_ROWS", kRowsPerRun); }

// Both sides keep their loop in a function, as each language's users
// write a loop that matters: its variables are then locals on both sides.
const char* kScript = R"(// argv: text kind (0 same, 1 own), rows, database
function run(own, rows, file) {
    var db = new SQLite("bench");
    if (!db.open(file)) throw db.getLastErrorMsg();
    db.execSQL("CREATE TABLE t(id INTEGER, name TEXT);");
    var t0 = timestamp();
    db.execSQL("BEGIN;");
    if (own) {
        for (var i = 0; i < rows; i++) db.execSQL("INSERT INTO t VALUES (" + i + ", 'row text " + i + "');");
    } else {
        for (var i = 0; i < rows; i++) db.execSQL("INSERT INTO t VALUES (1, 'row text');");
    }
    db.execSQL("COMMIT;");
    var ms = timestamp() - t0;
    print("RESULT " + ms + " " + db.execSQL("SELECT count(*) AS n FROM t;")[0].n);
}
run(argv(0) !== "0", Number(argv(1)), argv(2));
)";

const char* kPython = R"(import sqlite3, sys, time
def run(kind, rows, path):
    c = sqlite3.connect(path, isolation_level=None)
    c.execute("CREATE TABLE t(id INTEGER, name TEXT);")
    t0 = time.perf_counter()
    c.execute("BEGIN;")
    if kind == 0:
        for i in range(rows):
            c.execute("INSERT INTO t VALUES (1, 'row text');")
    elif kind == 1:
        for i in range(rows):
            c.execute("INSERT INTO t VALUES (%d, 'row text %d');" % (i, i))
    else:
        for i in range(rows):
            c.execute("INSERT INTO t VALUES (?, ?);", (i, "row text %d" % i))
    c.execute("COMMIT;")
    ms = (time.perf_counter() - t0) * 1000
    print("RESULT %.3f %d" % (ms, c.execute("SELECT count(*) FROM t;").fetchone()[0]))
run(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3])
)";

struct Timed {
    double ms = -1;
    long rows = -1;
};

// Runs argv in cwd (output captured) and reads its last "RESULT ms rows";
// no rows unless it exited with 0.
Timed runTimed(const std::vector<std::string>& argv, const std::string& cwd) {
    Timed t;
    const examplebench::Run r = examplebench::runProcess(argv, cwd, {}, kRunLimitS);
    const size_t at = r.out.rfind("RESULT ");
    if (at != std::string::npos) sscanf(r.out.c_str() + at, "RESULT %lf %ld", &t.ms, &t.rows);
    if (r.status != 0) t.rows = -1;
    return t;
}

// Python's version and the SQLite its module loads, as "peer python3".
const bool g_python_named = [] {
    const examplebench::Run r = examplebench::runProcess(
        {"/usr/bin/python3", "-c", "import sys, sqlite3; print(sys.version.split()[0], \"sqlite3\", sqlite3.sqlite_version)"},
        "/");
    std::string said = r.status == 0 ? r.out : std::string();
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    benchmark::AddCustomContext("peer python3", said.empty() ? "(not installed)" : said);
    return true;
}();

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_ExecSQLPerRowVsPython(benchmark::State& state) {
    const int kind = int(state.range(0));
    const Folder dir;
    if (dir.path.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    std::ofstream(dir.path + "/rows.js") << kScript;
    std::ofstream(dir.path + "/rows.py") << kPython;
    const int rows = rowsPerRun();
    std::vector<double> ours, theirs, ratios;
    bool short_count = false;
    // Both runs of a round on the same processor, the next round on the
    // next one: the processors of a virtual machine differ in speed (here by
    // up to 70 %), and where the scheduler puts each program would decide
    // more than the programs do.
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    for (auto _ : state) {
        for (int r = 0; r < rounds(); r++) {
            const std::string cpu = std::to_string(unsigned(r) % cpus);
            const std::string db_t = "t" + std::to_string(r) + ".db";
            const std::string db_p = dir.path + "/p" + std::to_string(r) + ".db";
            const Timed t = runTimed({"/usr/bin/taskset", "-c", cpu, examplebench::tavexProgram(), "-f", "rows.js",
                                      "--args",
                                      std::to_string(kind == 0 ? 0 : 1) + ";" + std::to_string(rows) + ";" + db_t},
                                     dir.path);
            const Timed p = runTimed({"/usr/bin/taskset", "-c", cpu, "/usr/bin/python3", dir.path + "/rows.py",
                                      std::to_string(kind), std::to_string(rows), db_p},
                                     dir.path);
            short_count |= t.rows != rows || p.rows != rows;
            ours.push_back(t.ms);
            theirs.push_back(p.ms);
            ratios.push_back(t.ms > 0 ? p.ms / t.ms : 0);
            unlink((dir.path + "/" + db_t).c_str());
            unlink(db_p.c_str());
        }
    }
    if (short_count) {
        state.SkipWithError("a side did not insert every row");
        return;
    }
    const double m_ours = median(ours), m_theirs = median(theirs);
    state.counters["tavex_ms"] = m_ours;
    state.counters["python_ms"] = m_theirs;
    state.counters["tavex_least_ms"] = *std::min_element(ours.begin(), ours.end());
    state.counters["python_least_ms"] = *std::min_element(theirs.begin(), theirs.end());
    // The median of the rounds' ratios, each of one processor.
    state.counters["python_over_tavex"] = median(ratios);
    state.counters["rows"] = rows;
}
BENCHMARK(BM_ExecSQLPerRowVsPython)->ArgName("text")->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
