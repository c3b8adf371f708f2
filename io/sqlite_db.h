// SQLite databases shared by file name: every user of one name, in any
// task, goes through one connection whose statements run one at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

class StopQuery;

// Prepared single statements kept by their exact text, as a repeated
// statement text costs its parse once (twice: it is kept when seen again). Only the statement running (busy)
// reads or changes it; the last user's close finalizes every entry.
class SQLiteStatementCache {
public:
    static constexpr size_t kEntries = 16;      // most recently used kept
    static constexpr size_t kMaxText = 4096;    // bytes; longer texts are parsed each time

    ~SQLiteStatementCache() { clear(); }
    // The statement kept for the `len` bytes of `text`, which stays kept;
    // null when none.
    sqlite3_stmt* find(const char* text, size_t len);
    // Keeps a reset statement for `text`, finalizing the least recently used
    // one when full.
    void put(const char* text, size_t len, sqlite3_stmt* stmt);
    // Finalizes a kept statement and forgets it.
    void drop(sqlite3_stmt* stmt);
    // True when the same text was offered among the last kRecent offers;
    // records it. A text is kept on its second parse: texts that never
    // come again cost no keeping.
    bool offer(const char* text, size_t len);
    void clear();
    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string text;
        sqlite3_stmt* stmt;
        uint64_t used;
    };
    static constexpr size_t kRecent = 64;
    std::vector<Entry> entries_;
    uint64_t clock_ = 0;
    uint64_t recent_[kRecent] = {};  // hashes of the texts last offered
    size_t next_recent_ = 0;
};

struct SQLiteShare {
    sqlite3* db = nullptr;
    // Statements run one at a time: busy, under mtx, while one runs.
    std::mutex mtx;
    std::condition_variable idle;
    bool busy = false;
    std::string file;
    int users = 0;         // under the table's mutex
    SQLiteStatementCache statements;  // while busy
    bool empty_result_callbacks = false;  // the connection's pragma of that name, while busy
    const StopQuery* stop = nullptr;      // of the statement running, while busy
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
    bool exec(const char* sql, const std::function<bool(const SQLiteRow&)>& on_row, std::string& error,
              const StopQuery* stop = nullptr);
    bool exec(const std::string& sql, const std::function<bool(const SQLiteRow&)>& on_row, std::string& error,
              const StopQuery* stop = nullptr) {
        return exec(sql.c_str(), on_row, error, stop);
    }

    // How many connections the process holds (for tests).
    static size_t openConnections();
    // Why libsqlite3 cannot serve (it is opened at the first use), naming
    // the package to install; empty when it can.
    static std::string libraryProblem();
    // Prepared statements kept for this connection (for tests); 0 when closed.
    size_t cachedStatements() const;

private:
    SQLiteShare* share_ = nullptr;
};
