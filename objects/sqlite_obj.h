// Script class "SQLite": SQL text on a database file whose connection is
// shared by every object, in any task, that opened the same file name.
#pragma once

#include <duktape.h>

#include <string>

#include "io/sqlite_db.h"
#include "js/binding.h"

class JSTask;

class JSQLite : public jsbind::ScriptClass<JSQLite> {
public:
    static constexpr const char* kScriptName = "SQLite";
    static constexpr const char* kFactoryTag = "SQLite";
    static constexpr int kConstructorArgs = 1;

    explicit JSQLite(const std::string& name) : name_(name) {}
    // Releases the share: a connection closes with its last user, whether
    // that user was closed or collected.
    ~JSQLite() = default;
    JSQLite(const JSQLite&) = delete;
    JSQLite& operator=(const JSQLite&) = delete;

    static const jsbind::Method* methods();
    // A native part only for `new SQLite(name)` with a text name.
    static JSQLite* construct(duk_context* ctx, JSTask* task, bool from_native);

    bool open(const std::string& file);
    bool close() {
        db_.close();
        return true;
    }
    SQLiteHandle& handle() { return db_; }
    const std::string& getName() const { return name_; }
    void setName(const std::string& name) { name_ = name; }
    bool hasError() const { return has_error_; }
    const std::string& lastError() const { return error_; }
    void setError(const std::string& e, bool set) {
        error_ = set ? e : std::string();
        has_error_ = set;
    }

private:
    std::string name_;
    std::string error_;
    bool has_error_ = false;
    SQLiteHandle db_;
};
