// 10,000 inserts in one transaction through the shared connection, the
// same SQL text that sqlite_vs_cli.py gives the sqlite3 tool.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "io/sqlite_db.h"

namespace {

std::string insertText(int rows) {
    std::string sql = "BEGIN;";
    for (int i = 0; i < rows; i++) sql += "INSERT INTO t VALUES (" + std::to_string(i) + ", 'row text " +
                                          std::to_string(i) + "');";
    return sql + "COMMIT;";
}

void BM_SQLiteInsertTransaction(benchmark::State& state) {
    char tmpl[] = "/tmp/tavex-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string sql = insertText(int(state.range(0)));
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string file = dir + "/b" + std::to_string(round++) + ".db";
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
    rmdir(dir.c_str());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SQLiteInsertTransaction)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
