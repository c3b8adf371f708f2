// SQLite databases shared by file name: every user of one name, in any
// task, goes through one connection whose statements run one at a time.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

class StopQuery;

struct SQLiteShare {
    sqlite3* db = nullptr;
    // Statements run one at a time: busy, under mtx, while one runs.
    std::mutex mtx;
    std::condition_variable idle;
    bool busy = false;
    std::string file;
    int users = 0;         // under the table's mutex
};

// One row: (column name, value text) in column order; NULL reads "nullptr".
using SQLiteRow = std::vector<std::pair<std::string, std::string>>;

class SQLiteHandle {
public:
    SQLiteHandle() = default;
    ~SQLiteHandle() { close(); }
    SQLiteHandle(const SQLiteHandle&) = delete;
    SQLiteHandle& operator=(const SQLiteHandle&) = delete;

    // Opens or shares the database named file (the name as given, compared
    // byte by byte); false with the reason in error on failure.
    bool open(const std::string& file, std::string& error);
    // Releases the share; the last user closes the connection.
    void close();
    bool isOpen() const { return share_ != nullptr; }
    // Runs sql; each row goes to on_row (false stops the statement). False
    // with SQLite's message in error on failure. A stop request ends the wait
    // for another user's statement and interrupts this one.
    bool exec(const std::string& sql, const std::function<bool(const SQLiteRow&)>& on_row, std::string& error,
              const StopQuery* stop = nullptr);

    // How many connections the process holds (for tests).
    static size_t openConnections();
    // Why libsqlite3 cannot serve (it is opened at the first use), naming
    // the package to install; empty when it can.
    static std::string libraryProblem();

private:
    SQLiteShare* share_ = nullptr;
};
