#include "io/sqlite_db.h"

#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <exception>

#include "base/lazy_library.h"
#include "base/log_limit.h"
#include "base/stop_query.h"

// ---------------------------------------------------------------------------
// Shared connections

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

int sqliteStopRequested(void* user);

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
    // Without SQLite's memory statistics, which nothing here reads: each of
    // its allocations then skips a process-wide lock. Only possible before
    // SQLite's first use; later (another user in the process) it stays on.
    static std::once_flag quiet_memory;
    std::call_once(quiet_memory, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    sqlite3* db = nullptr;
    // As sqlite3_open opens, without SQLite's own lock per call: statements
    // on a connection already run one at a time (busy).
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        char msg[kMaxError + 1];
        snprintf(msg, sizeof msg, "%s() error opening Db: %s, error: %s\n", "bool JSQLite::open(const char*)",
                 file.c_str(), db ? sqlite3_errmsg(db) : "out of memory");
        // A script may retry in a loop: each file is said, then counted.
        TAVEX_LOG_LIMITED_FOR(stderr, file, "%s", msg);
        error = msg;
        sqlite3_close(db);
        return false;
    }
    auto share = std::make_unique<SQLiteShare>();
    share->db = db;
    // Installed once: each statement names its caller's stop request.
    sqlite3_progress_handler(db, 1000, sqliteStopRequested, share.get());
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
        // A connection with statements left open would not close.
        share_->statements.clear();
        sqlite3_close(share_->db);
        table().erase(share_->file);
    }
    share_ = nullptr;
}

size_t SQLiteHandle::cachedStatements() const { return share_ ? share_->statements.size() : 0; }

// ---------------------------------------------------------------------------
// Statement cache

sqlite3_stmt* SQLiteStatementCache::find(const char* text, size_t len) {
    for (Entry& e : entries_) {
        if (e.text.size() != len || memcmp(e.text.data(), text, len) != 0) continue;
        e.used = ++clock_;
        return e.stmt;
    }
    return nullptr;
}

void SQLiteStatementCache::put(const char* text, size_t len, sqlite3_stmt* stmt) {
    if (entries_.size() >= kEntries) {
        size_t oldest = 0;
        for (size_t i = 1; i < entries_.size(); i++)
            if (entries_[i].used < entries_[oldest].used) oldest = i;
        drop(entries_[oldest].stmt);
    }
    entries_.push_back(Entry{std::string(text, len), stmt, ++clock_});
}

void SQLiteStatementCache::drop(sqlite3_stmt* stmt) {
    sqlite3_finalize(stmt);
    for (size_t i = 0; i < entries_.size(); i++) {
        if (entries_[i].stmt != stmt) continue;
        entries_[i] = std::move(entries_.back());
        entries_.pop_back();
        return;
    }
}

bool SQLiteStatementCache::offer(const char* text, size_t len) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a: a collision only keeps a statement
    for (size_t i = 0; i < len; i++) h = (h ^ uint8_t(text[i])) * 1099511628211ull;
    for (uint64_t r : recent_)
        if (r == h) return true;
    recent_[next_recent_] = h;
    next_recent_ = (next_recent_ + 1) % kRecent;
    return false;
}

void SQLiteStatementCache::clear() {
    for (Entry& e : entries_) sqlite3_finalize(e.stmt);
    entries_.clear();
}

// ---------------------------------------------------------------------------
// Running statements

namespace {

struct RowSink {
    const std::function<bool(const SQLiteRow&)>* on_row;
    SQLiteRow row;
    std::exception_ptr thrown;  // carried past SQLite's C frames
};

int rowCallback(void* user, int n, char** values, char** names) {
    auto* sink = static_cast<RowSink*>(user);
    if (n <= 0) return 1;
    // The empty-result call of a statement that gave no row.
    if (!values) return 0;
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

// Non-zero makes SQLite interrupt the running statement: the stop request
// of the caller whose statement runs.
int sqliteStopRequested(void* user) {
    const StopQuery* stop = static_cast<const SQLiteShare*>(user)->stop;
    return stop && stop->shouldStop() ? 1 : 0;
}

bool sqlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\v' || c == '\r'; }

// The first keyword of a statement text, past blanks and comments, upper case.
std::string firstKeyword(const char* s) {
    for (;;) {
        while (sqlSpace(*s)) s++;
        if (s[0] == '-' && s[1] == '-') {
            while (*s && *s != '\n') s++;
        } else if (s[0] == '/' && s[1] == '*') {
            const char* end = strstr(s + 2, "*/");
            if (!end) return std::string();
            s = end + 2;
        } else {
            break;
        }
    }
    std::string word;
    for (; isalpha(static_cast<unsigned char>(*s)) && word.size() < 8; s++)
        word += char(toupper(static_cast<unsigned char>(*s)));
    return word;
}

// Statements whose prepared form depends on nothing but the schema, which
// SQLite checks at every run. PRAGMA and the like are parsed each time: some
// put the settings of the moment into their prepared form.
bool keepsItsForm(const std::string& word) {
    static const char* const kKinds[] = {"SELECT", "INSERT", "UPDATE", "DELETE", "REPLACE", "WITH", "VALUES"};
    for (const char* k : kKinds)
        if (word == k) return true;
    return false;
}

// The connection's empty_result_callbacks setting, which changes what a
// statement without rows gives the row callback.
bool readEmptyResultCallbacks(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    bool on = false;
    if (sqlite3_prepare_v2(db, "PRAGMA empty_result_callbacks;", -1, &stmt, nullptr) == SQLITE_OK && stmt &&
        sqlite3_step(stmt) == SQLITE_ROW)
        on = sqlite3_column_int(stmt, 0) != 0;
    sqlite3_finalize(stmt);
    return on;
}

// Runs the statements of `sql` one after the other, each row to the sink,
// exactly as sqlite3_exec does (same rows, same stop on the first failure,
// same error texts); a text that is one statement of a kind that keeps its
// form is prepared once and kept for its next run. The result is SQLite's
// code; on failure `error` holds the connection's message.
int runStatements(SQLiteShare& share, const char* sql, RowSink* sink, std::string& error) {
    sqlite3* db = share.db;
    const size_t len = strlen(sql);
    const char* rest = sql;
    sqlite3_stmt* kept = len <= SQLiteStatementCache::kMaxText ? share.statements.find(sql, len) : nullptr;
    std::vector<char*> names, values;
    int rc = SQLITE_OK;
    while (rc == SQLITE_OK && *rest) {
        sqlite3_stmt* stmt = kept;
        const char* left = sql + len;
        const bool cached = kept != nullptr;
        bool keep = false, pragma = false;
        kept = nullptr;
        if (!stmt) {
            rc = sqlite3_prepare_v2(db, rest, -1, &stmt, &left);
            if (rc != SQLITE_OK) break;
            if (!stmt) {  // a comment or blanks
                rest = left;
                continue;
            }
            const char* after = left;
            while (sqlSpace(*after)) after++;
            const std::string word = firstKeyword(rest);
            pragma = word == "PRAGMA";
            keep = rest == sql && *after == 0 && len <= SQLiteStatementCache::kMaxText && keepsItsForm(word) &&
                   share.statements.offer(sql, len);
        }
        // A statement cut short is finalized, kept or not, as sqlite3_exec
        // does: its next run parses it afresh.
        auto finalize = [&](sqlite3_stmt* s) {
            if (cached)
                share.statements.drop(s);
            else
                sqlite3_finalize(s);
        };
        bool named = false;
        int n = 0;
        for (;;) {
            const int step = sqlite3_step(stmt);
            const bool row = step == SQLITE_ROW;
            // The setting as this very statement may have left it.
            if (pragma && step == SQLITE_DONE) share.empty_result_callbacks = readEmptyResultCallbacks(db);
            if (row || (step == SQLITE_DONE && !named && share.empty_result_callbacks)) {
                if (!named) {
                    n = sqlite3_column_count(stmt);
                    names.resize(size_t(n));
                    values.resize(size_t(n));
                    for (int i = 0; i < n; i++) names[size_t(i)] = const_cast<char*>(sqlite3_column_name(stmt, i));
                    named = true;
                }
                if (row) {
                    for (int i = 0; i < n; i++) {
                        const unsigned char* text = sqlite3_column_text(stmt, i);
                        values[size_t(i)] = reinterpret_cast<char*>(const_cast<unsigned char*>(text));
                        if (!text && sqlite3_column_type(stmt, i) != SQLITE_NULL) {
                            finalize(stmt);
                            error = sqlite3_errstr(SQLITE_NOMEM);
                            return SQLITE_NOMEM;
                        }
                    }
                }
                if (rowCallback(sink, n, row ? values.data() : nullptr, names.data()) != 0) {
                    finalize(stmt);
                    error = sqlite3_errstr(SQLITE_ABORT);
                    return SQLITE_ABORT;
                }
            }
            if (row) continue;
            if (step == SQLITE_DONE && (cached || keep)) {
                rc = sqlite3_reset(stmt);
                if (rc == SQLITE_OK) {
                    if (keep) share.statements.put(sql, len, stmt);
                } else {
                    error = sqlite3_errmsg(db);
                    finalize(stmt);
                    return rc;
                }
            } else if (cached) {
                // The failed step's code and message, as finalizing it
                // would leave them; then it is parsed afresh next time.
                rc = sqlite3_reset(stmt);
                if (rc == SQLITE_OK) rc = step;
                error = sqlite3_errmsg(db);
                share.statements.drop(stmt);
                return rc;
            } else {
                rc = sqlite3_finalize(stmt);
            }
            break;
        }
        rest = left;
        while (sqlSpace(*rest)) rest++;
    }
    if (rc != SQLITE_OK) error = sqlite3_errmsg(db);
    return rc;
}

} // namespace

bool SQLiteHandle::exec(const char* sql, const std::function<bool(const SQLiteRow&)>& on_row,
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
    share_->stop = stop;
    const int rc = runStatements(*share_, sql, &sink, error);
    share_->stop = nullptr;
    if (rc != SQLITE_OK) {
        if (sink.thrown) std::rethrow_exception(sink.thrown);
        return false;
    }
    return true;
}

size_t SQLiteHandle::openConnections() {
    std::lock_guard<std::mutex> lk(tableMutex());
    return table().size();
}
