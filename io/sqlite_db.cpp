#include "io/sqlite_db.h"

#include <sqlite3.h>

#include <cstdio>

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
        std::lock_guard<std::mutex> sl(it->second->mtx);
        it->second->users++;
        share_ = it->second.get();
        return true;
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

void SQLiteHandle::close() {
    if (!share_) return;
    std::lock_guard<std::mutex> lk(tableMutex());
    bool last;
    {
        std::lock_guard<std::mutex> sl(share_->mtx);
        last = --share_->users == 0;
        if (last) sqlite3_close(share_->db);
    }
    if (last) table().erase(share_->file);
    share_ = nullptr;
}

namespace {

struct RowSink {
    const std::function<bool(const SQLiteRow&)>* on_row;
    SQLiteRow row;
};

int rowCallback(void* user, int n, char** values, char** names) {
    auto* sink = static_cast<RowSink*>(user);
    if (n <= 0) return 1;
    sink->row.clear();
    for (int i = 0; i < n; i++) sink->row.emplace_back(names[i] ? names[i] : "", values[i] ? values[i] : "nullptr");
    return (*sink->on_row)(sink->row) ? 0 : 1;
}

} // namespace

bool SQLiteHandle::exec(const std::string& sql, const std::function<bool(const SQLiteRow&)>& on_row,
                        std::string& error) {
    error.clear();
    if (!share_) return false;
    std::lock_guard<std::mutex> sl(share_->mtx);
    RowSink sink{&on_row, {}};
    char* msg = nullptr;
    const int rc = sqlite3_exec(share_->db, sql.c_str(), rowCallback, &sink, &msg);
    if (rc != SQLITE_OK) {
        error = msg ? msg : "";
        sqlite3_free(msg);
        return false;
    }
    return true;
}

size_t SQLiteHandle::openConnections() {
    std::lock_guard<std::mutex> lk(tableMutex());
    return table().size();
}
