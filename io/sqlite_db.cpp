#include "io/sqlite_db.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <exception>

#include "base/lazy_library.h"
#include "base/stop_query.h"

namespace {

std::mutex& tableMutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, std::unique_ptr<SQLiteShare>>& table() {
    static auto* t = new std::map<std::string, std::unique_ptr<SQLiteShare>>();
    return *t;
}

constexpr size_t kMaxError = 1023;

} // namespace

bool SQLiteHandle::open(const std::string& file, std::string& error) {
    close();
    std::lock_guard<std::mutex> lk(tableMutex());
    auto it = table().find(file);
    if (it != table().end()) {
        it->second->users++;
        share_ = it->second.get();
        return true;
    }
    if (!lazy_sqlite3().open()) {
        error = lazy_sqlite3().problem();
        return false;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
        char msg[kMaxError + 1];
        snprintf(msg, sizeof msg, "%s() error opening Db: %s, error: %s\n", "bool JSQLite::open(const char*)",
                 file.c_str(), db ? sqlite3_errmsg(db) : "out of memory");
        fputs(msg, stderr);
        fflush(stderr);
        error = msg;
        sqlite3_close(db);
        return false;
    }
    auto share = std::make_unique<SQLiteShare>();
    share->db = db;
    share->file = file;
    share->users = 1;
    share_ = share.get();
    table().emplace(file, std::move(share));
    return true;
}

std::string SQLiteHandle::libraryProblem() { return lazy_sqlite3().open() ? std::string() : lazy_sqlite3().problem(); }

void SQLiteHandle::close() {
    if (!share_) return;
    // The last user has no statement running (its own thread is here), and
    // no other user is left: a close never waits behind a statement.
    std::lock_guard<std::mutex> lk(tableMutex());
    if (--share_->users == 0) {
        sqlite3_close(share_->db);
        table().erase(share_->file);
    }
    share_ = nullptr;
}

namespace {

struct RowSink {
    const std::function<bool(const SQLiteRow&)>* on_row;
    SQLiteRow row;
    std::exception_ptr thrown;  // carried past SQLite's C frames
};

int rowCallback(void* user, int n, char** values, char** names) {
    auto* sink = static_cast<RowSink*>(user);
    if (n <= 0) return 1;
    try {
        sink->row.clear();
        for (int i = 0; i < n; i++)
            sink->row.emplace_back(names[i] ? names[i] : "", values[i] ? values[i] : "nullptr");
        return (*sink->on_row)(sink->row) ? 0 : 1;
    } catch (...) {
        sink->thrown = std::current_exception();
        return 1;
    }
}

// Non-zero makes SQLite interrupt the running statement.
int stopRequested(void* user) { return static_cast<const StopQuery*>(user)->shouldStop() ? 1 : 0; }

} // namespace

bool SQLiteHandle::exec(const std::string& sql, const std::function<bool(const SQLiteRow&)>& on_row,
                        std::string& error, const StopQuery* stop) {
    error.clear();
    if (!share_) return false;
    {
        std::unique_lock<std::mutex> lk(share_->mtx);
        while (share_->busy) {
            if (stop && stop->shouldStop()) {
                error = "interrupted";
                return false;
            }
            share_->idle.wait_for(lk, std::chrono::milliseconds(100));
        }
        share_->busy = true;
    }
    struct Release {
        SQLiteShare* s;
        ~Release() {
            {
                std::lock_guard<std::mutex> lk(s->mtx);
                s->busy = false;
            }
            s->idle.notify_one();
        }
    } release{share_};
    RowSink sink{&on_row, {}};
    char* msg = nullptr;
    if (stop) sqlite3_progress_handler(share_->db, 1000, stopRequested, const_cast<StopQuery*>(stop));
    const int rc = sqlite3_exec(share_->db, sql.c_str(), rowCallback, &sink, &msg);
    if (stop) sqlite3_progress_handler(share_->db, 0, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        error = msg ? msg : "";
        sqlite3_free(msg);
        if (sink.thrown) std::rethrow_exception(sink.thrown);
        return false;
    }
    return true;
}

size_t SQLiteHandle::openConnections() {
    std::lock_guard<std::mutex> lk(tableMutex());
    return table().size();
}
