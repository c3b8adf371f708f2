// Script class "SQLite": translates between scripts and the shared
// connections below the script layer.
#include "objects/sqlite_obj.h"

#include <new>
#include <vector>

#include "js/jstask.h"
#include "objects/object_methods.h"
#include "js/script_values.h"

TAVEX_BINDING(SQLite, makeClassBinding<JSQLite>);

JSQLite* JSQLite::construct(duk_context* ctx, JSTask*, bool from_native) {
    if (from_native) return new JSQLite("");
    std::string name;
    if (duk_get_top(ctx) < 1 || !scriptText(ctx, 0, &name)) return nullptr;
    return new JSQLite(name);
}

bool JSQLite::open(const std::string& file) {
    std::string error;
    if (db_.open(file, error)) return true;
    setError(error, true);
    return false;
}

namespace {

using jsbind::Unbound;

duk_ret_t openFn(duk_context* ctx, JSQLite& self) {
    const std::string file = jsbind::requireString(ctx, 0);
    {
        // Not a failure of this file: the script cannot go on with a database.
        const std::string missing = SQLiteHandle::libraryProblem();
        if (!missing.empty()) throwScriptError("SQLite.open( file ) : %s", missing.c_str());
    }
    duk_push_boolean(ctx, self.open(file));
    return 1;
}

duk_ret_t closeFn(duk_context* ctx, JSQLite& self) {
    duk_push_boolean(ctx, self.close());
    return 1;
}

duk_ret_t execFn(duk_context* ctx, JSQLite& self) {
    bool pushed, none;
    {
        // Every C++ object of the call lives in this scope: the engine's
        // error below is thrown once they are gone.
        // The engine's own text, which lives while it is an argument: what
        // SQLite reads of it ends at its first NUL, as for any C text.
        if (!duk_is_string(ctx, 0)) jsbind::requireString(ctx, 0);
        const char* sql = duk_get_string(ctx, 0);
        self.setError("", false);
        if (!self.handle().isOpen()) {
            duk_push_false(ctx);
            return 1;
        }
        // Rows are collected under the connection's lock and handed to the
        // script after it is released: no engine error may unwind through it.
        // Rows beyond what a task's heap could hold end the statement, so an
        // endless query cannot take the process's memory.
        struct Collected {
            std::vector<SQLiteRow> rows;
            size_t bytes = 0;
            bool too_large = false;
        } got;
        std::string error;
        // One pointer captured: the callable fits in place, no allocation per call.
        const bool ok = self.handle().exec(
            sql,
            [c = &got](const SQLiteRow& row) {
                for (const auto& col : row) c->bytes += col.first.size() + col.second.size() + 16;
                c->too_large = c->bytes > JSTask::kHeapLimit;
                if (!c->too_large) c->rows.push_back(row);
                return !c->too_large;
            },
            error, currentStop());
        if (got.too_large) throw std::bad_alloc();
        const std::vector<SQLiteRow>& rows = got.rows;
        if (!ok) {
            self.setError(error, true);
            duk_push_false(ctx);
            return 1;
        }
        // No rows (most statements): the empty array is pushed once this
        // scope is gone, where an engine error has nothing to skip.
        none = rows.empty();
        // Rows that fit the limit may still not fit the heap.
        auto fill = [&rows](duk_context* c) {
            duk_push_array(c);
            for (size_t i = 0; i < rows.size(); i++) {
                duk_push_object(c);
                for (const auto& col : rows[i]) {
                    // No C++ exception may cross the engine's frames here.
                    if (!tryPushOutsideText(c, col.first) || !tryPushOutsideText(c, col.second))
                        (void)duk_error(c, DUK_ERR_RANGE_ERROR, "alloc failed");
                    duk_put_prop(c, -3);
                }
                duk_put_prop_index(c, -2, duk_uarridx_t(i));
            }
        };
        pushed = none || jsbind::protectedPush(ctx, fill);
    }
    if (none) {
        duk_push_array(ctx);
        return 1;
    }
    return pushed ? 1 : duk_throw(ctx);
}

duk_ret_t hasErrorFn(duk_context* ctx, JSQLite& self) {
    duk_push_boolean(ctx, self.hasError());
    return 1;
}

duk_ret_t lastErrorFn(duk_context* ctx, JSQLite& self) {
    pushOutsideText(ctx, self.lastError());
    return 1;
}

const jsbind::Method kSQLiteMethods[] = {
    JSQLite::method<openFn, Unbound::False>("open", 1),
    JSQLite::method<closeFn, Unbound::False>("close", 0),
    JSQLite::method<execFn>("execSQL", 1),
    JSQLite::method<hasErrorFn>("hasError", 0),
    JSQLite::method<lastErrorFn>("getLastErrorMsg", 0),
    {nullptr, nullptr, 0},
};

} // namespace

const jsbind::Method* JSQLite::methods() { return kSQLiteMethods; }
