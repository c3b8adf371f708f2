/*
 * Implements the global functions that a task's script calls: leaving, loading code, printing,
 * sleeping, running other tasks and importing plug-ins. bindTaskGlobals() installs them from the
 * kGlobals table, each behind a guard wrapper. Functions that work on the calling task look it up
 * from the engine context and have a fallback for a context without one. Work beyond the script
 * itself goes through that task or through the JSTaskSet and VMSystem singletons.
 */
#include "js/globals.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "js/binding.h"
#include "js/jstask.h"
#include "js/mailbox_globals.h"
#include "js/plugin_host.h"
#include "js/script_values.h"
#include "js/sourceloader.h"
#include "js/taskset.h"
#include "base/clock.h"
#include "base/log_limit.h"
#include "base/url_mask.h"
#include "js/vmsystem.h"

namespace {

// The shortest sleep: sleep(0) in a loop still lets the machine idle.
constexpr int64_t kMinSleepMs = 10;

// ---------------------------------------------------------------------------
// Exit and loading

duk_ret_t js_exit(duk_context* ctx) {
    JSTask* task = JSTask::fromContext(ctx);
    if (!task) return 0;
    // No return statement follows, so requestExit() has to leave by unwinding and must not come
    // back.
    task->requestExit();
}

// Evaluates code in the global scope. Stack: [pointer length name].
duk_ret_t evalGlobal(duk_context* ctx, void*) {
    const char* text = static_cast<const char*>(duk_get_pointer(ctx, -3));
    duk_size_t len = duk_get_uint(ctx, -2);
    // A script's text ends at its first zero byte.
    duk_push_lstring(ctx, text, strnlen(text, len));
    // duk_compile wants the name above the source, but here the name lies below it, so a copy goes
    // on top. The compile call takes both and leaves the function.
    duk_dup(ctx, -2);
    duk_compile(ctx, DUK_COMPILE_EVAL);
    duk_call(ctx, 0);
    return 0;
}

// Serves load() and include(). A text that cannot be fetched and a script that throws both give
// false, not an error; only the second also writes to stderr.
duk_ret_t js_load(duk_context* ctx) {
    JSTask* task = JSTask::fromContext(ctx);
    if (!task || !duk_is_string(ctx, 0)) {
        duk_push_false(ctx);
        return 1;
    }
    std::string path = duk_get_string(ctx, 0);
    std::string text;
    if (isUrlPath(path.c_str())) {
        long length = 0;
        char* body = VMSystem::getInstance()->performHTTPRequest(path.c_str(), nullptr, 2, &length);
        if (!body) {
            duk_push_false(ctx);
            return 1;
        }
        // Copied with its length, so the body can be freed at once and zero bytes do not shorten
        // the copy; evalGlobal() does the cutting.
        text.assign(body, size_t(length));
        free(body);
    } else {
        SourceLoader* loader = task->getSourceLoader();
        SourceCode* code = loader ? loader->loadRelatedResource(path.c_str()) : nullptr;
        if (!code) {
            duk_push_false(ctx);
            return 1;
        }
        text.assign(code->getContent(), code->getLength());
        loader->releaseResource(code);
    }
    // Sent before evaluation, so the notice also goes out for a script that then fails.
    if (task->isInteractive()) task->reportLoadJS(path.c_str());
    // Passes the bare address, so that making the engine string, which can throw, happens inside
    // the protected call. text must stay unchanged until that call returns.
    duk_push_pointer(ctx, const_cast<char*>(text.data()));
    duk_push_uint(ctx, duk_uint_t(text.size()));
    duk_push_string(ctx, path.c_str());
    // The call consumes the three pushed values and leaves one: the error, or undefined since
    // evalGlobal() returns nothing. Both paths below pop it before pushing their answer.
    if (duk_safe_call(ctx, evalGlobal, nullptr, 3, 1) != DUK_EXEC_SUCCESS) {
        std::string err = JSTask::errorText(ctx, -1);
        fprintf(stderr, "Error while processing load('%s') : \n", maskUrlCredentials(path).c_str());
        fprintf(stderr, " ... : %s\n", err.c_str());
        fflush(stderr);
        duk_pop(ctx);
        duk_push_false(ctx);
        return 1;
    }
    duk_pop(ctx);
    duk_push_true(ctx);
    return 1;
}

// ---------------------------------------------------------------------------
// Output and task facts

duk_ret_t js_print(duk_context* ctx) {
    JSTask* task = JSTask::fromContext(ctx);
    duk_idx_t n = duk_get_top(ctx);
    if (!task) return 0;
    task->checkKill();
    // print() without arguments sends nothing, whereas print(null) sends an empty text.
    if (n == 0) return 0;
    std::string out;
    // Arguments are joined without a separator: print("a", true) gives "aTRUE". Null and undefined
    // add nothing.
    for (duk_idx_t i = 0; i < n; i++) {
        switch (duk_get_type(ctx, i)) {
        case DUK_TYPE_STRING: {
            duk_size_t len;
            const char* s = duk_get_lstring(ctx, i, &len);
            out.append(s, len);
            break;
        }
        case DUK_TYPE_BOOLEAN: out += duk_get_boolean(ctx, i) ? "TRUE" : "FALSE"; break;
        case DUK_TYPE_NUMBER: out += formatNumber(ctx, duk_get_number(ctx, i)); break;
        case DUK_TYPE_OBJECT: {
            out += "object[] ";
            std::string json;
            // An object that cannot be encoded still shows its "object[] " prefix.
            if (jsonEncode(ctx, i, json)) out += json;
            break;
        }
        default: break;
        }
    }
    task->sendConsole(out);
    return 0;
}

duk_ret_t js_getTID(duk_context* ctx) {
    JSTask* task = JSTask::fromContext(ctx);
    if (!task) {
        duk_push_int(ctx, -1);
        return 1;
    }
    task->checkKill();
    // Script numbers are doubles, which hold a 64-bit id exactly up to 2^53.
    duk_push_number(ctx, double(task->getTID()));
    return 1;
}

duk_ret_t js_argc(duk_context* ctx) {
    JSTask* task = JSTask::fromContext(ctx);
    if (!task) {
        duk_push_int(ctx, 0);
        return 1;
    }
    task->checkKill();
    duk_push_int(ctx, task->getArgc());
    return 1;
}

duk_ret_t js_argv(duk_context* ctx) {
    JSTask* task = JSTask::fromContext(ctx);
    double d = duk_to_number(ctx, 0);
    // The range is checked before the cast, since casting NaN or a value beyond int is undefined.
    // A missing argument arrives as undefined, becomes NaN and so asks for -1; argv(2.7) asks for
    // 2.
    int i = (d != d || d < 0 || d > 1e9) ? -1 : int(d);
    std::string arg = task ? task->getArgv(i) : std::string();
    pushOutsideText(ctx, arg);  // the command line's bytes
    return 1;
}

duk_ret_t js_sleep(duk_context* ctx) {
    JSTask* task = JSTask::fromContext(ctx);
    if (!task) return 0;
    double delay = duk_is_number(ctx, 0) ? duk_get_number(ctx, 0) : 0;
    // NaN is no time; huge delays (Infinity, 1e19) last until the task is killed.
    int64_t ms = !(delay > double(kMinSleepMs)) ? kMinSleepMs
                 : delay >= double(KillSignal::kForeverMs) ? -1
                 : int64_t(delay);
    // Killed before: "Task killed"; killed while asleep: the text of exit(),
    // or "Task killed" (catchable) while the task has its last words.
    task->markState(DukThread::tsSleeping);
    // Collects garbage before the wait, so a long sleeper does not hold on to unreachable objects
    // meanwhile.
    duk_gc(ctx, 0);
    task->signal().waitFor(ms);
    // The result of waitFor() is not used, so this call is what tells a kill from a wait that ran
    // its time.
    task->checkKill();
    task->markState(DukThread::tsRunning);
    return 0;
}

duk_ret_t js_timestamp(duk_context* ctx) {
    duk_push_number(ctx, double(getTimeStamp()));
    return 1;
}

duk_ret_t js_getRunningTime(duk_context* ctx) {
    JSTask* task = JSTask::fromContext(ctx);
    if (!task) {
        duk_push_int(ctx, -1);
        return 1;
    }
    task->checkKill();
    duk_push_number(ctx, double(getTimeStamp() - task->getStartTS()));
    return 1;
}

// ---------------------------------------------------------------------------
// Tasks

duk_ret_t js_createTask(duk_context* ctx) {
    duk_idx_t n = duk_get_top(ctx);
    if (n == 0) throw ScriptError{"createTask() : wrong parameters"};
    std::string path = jsbind::requireString(ctx, 0);
    JSTask* task = JSTask::fromContext(ctx);
    if (!task) {
        duk_push_int(ctx, -1);
        return 1;
    }
    std::vector<std::string> args;
    // The new task receives its arguments as text. Null and undefined are skipped, which moves
    // later ones forward: createTask(p, null, "a") passes "a" as the first. An object arrives only
    // as the placeholder "object[]", without its content.
    for (duk_idx_t i = 1; i < n; i++) {
        switch (duk_get_type(ctx, i)) {
        case DUK_TYPE_STRING: args.emplace_back(duk_get_string(ctx, i)); break;
        case DUK_TYPE_BOOLEAN: args.emplace_back(duk_get_boolean(ctx, i) ? "TRUE" : "FALSE"); break;
        case DUK_TYPE_NUMBER: args.push_back(exactNumberText(ctx, duk_get_number(ctx, i))); break;
        case DUK_TYPE_OBJECT: args.emplace_back("object[]"); break;
        default: break;
        }
    }
    SourceLoader* loader = task->getSourceLoader();
    const std::string mapped_path = mapScriptPath(loader, path.c_str());
    const char* mapped = mapped_path.c_str();

    JSTaskSet* set = JSTaskSet::getInstance();
    // The new task is given this task's getParentTID() value, not its getTID(), so tasks started
    // from here carry the same parent value as their creator.
    int64_t parent = task->getParentTID();
    int64_t tid;
    if (task->isInteractive()) {
        // An interactive task shares its output queue with the new one. The id is returned as it
        // comes, without the mapping to -1 done below.
        tid = set->createTask("task", mapped, args, task->getOutputQueue(), nullptr, true, parent);
        duk_push_number(ctx, double(tid));
        return 1;
    }
    struct stat st;
    // A path that exists on disk is handed over as a file; otherwise the current task's loader
    // goes along to find the script.
    if (stat(mapped, &st) == 0) tid = set->createTask("task", mapped, args, nullptr, nullptr, true, parent);
    else tid = set->createTask("task", loader, mapped, args, nullptr, nullptr, true, parent);
    // Zero and negative results all reach the script as -1.
    duk_push_number(ctx, tid > 0 ? double(tid) : -1.0);
    return 1;
}

duk_ret_t js_waitTask(duk_context* ctx) {
    int64_t tid = requireTaskId(ctx, 0, "waitTask()");
    // A negative id names no task to wait for, so the call returns at once and the task's state
    // stays as it was.
    if (tid < 0) return 0;
    JSTask* self = JSTask::fromContext(ctx);
    // Marked as waiting only around the blocking call. Without a task the wait still takes place,
    // with self null.
    if (self) self->markState(DukThread::tsWaiting);
    JSTaskSet::getInstance()->waitForEnd(tid, self);
    if (self) self->markState(DukThread::tsRunning);
    return 0;
}

duk_ret_t js_isTaskRunning(duk_context* ctx) {
    int64_t tid = requireTaskId(ctx, 0, "isTaskRunning()");
    // The test comes first so that a negative id gives false without asking the task set.
    duk_push_boolean(ctx, tid >= 0 && JSTaskSet::getInstance()->isRunning(tid));
    return 1;
}

duk_ret_t js_rename(duk_context* ctx) {
    JSTask* task = JSTask::fromContext(ctx);
    if (!task || !duk_is_string(ctx, 0)) {
        duk_push_false(ctx);
        return 1;
    }
    task->checkKill();
    task->rename(duk_get_string(ctx, 0));
    duk_push_true(ctx);
    return 1;
}

// ---------------------------------------------------------------------------
// Plug-ins and devices

// The text argument at idx; false for a text with a zero byte inside, which
// would name something else than the script wrote.
bool wholeText(duk_context* ctx, duk_idx_t idx, std::string* out) {
    // out may already be filled when this returns false, so callers must go by the result. A text
    // "a", zero, "b" has length 3 but would be read as just "a" by code taking C strings.
    return scriptText(ctx, idx, out) && out->find('\0') == std::string::npos;
}

duk_ret_t js_loadPluginLib(duk_context* ctx) {
    // Only missing or non-text arguments throw; later failures come back to the script as false.
    if (duk_get_top(ctx) < 2 || !scriptText(ctx, 0) || !scriptText(ctx, 1))
        throw ScriptError{" loadPluginLib() : check parameters."};
    bool ok = false;
    {
        // The enclosing block ends these strings before the result is pushed, so an engine error
        // there has no C++ objects left to unwind.
        std::string directory, name;
        if (wholeText(ctx, 0, &directory) && wholeText(ctx, 1, &name)) {
            try {
                ok = VMSystem::getInstance()->loadPluginLib(directory, name);
            } catch (...) {
                ok = false;  // whatever the library threw while loading
            }
        } else {
            TAVEX_LOG_LIMITED(stderr, "loadPluginLib(): a folder or name with a zero byte inside names no file\n");
        }
    }
    duk_push_boolean(ctx, ok);
    return 1;
}

duk_ret_t js_ImportObject(duk_context* ctx) {
    if (duk_get_top(ctx) < 2 || !scriptText(ctx, 0) || !scriptText(ctx, 1))
        throw ScriptError{" ImportObject() : check parameters."};
    bool ok = false;
    {
        std::string library, class_name;
        PluginHost* host = VMSystem::getInstance()->getPluginHost();
        // Stops at the first failure: without a plug-in host, or with a zero byte in either text,
        // importClass() is not called.
        ok = host && wholeText(ctx, 0, &library) && wholeText(ctx, 1, &class_name) &&
             host->importClass(ctx, library, class_name);
    }
    duk_push_boolean(ctx, ok);
    return 1;
}

duk_ret_t js_setCudaDevice(duk_context* ctx) {
    if (duk_get_top(ctx) != 1) throw ScriptError{" setCudaDevice() : check parameters."};
    // Converted only to appear in the error text; with exactly one argument the function still
    // ends in an error.
    int id = duk_to_int(ctx, 0);
    // This system has no GPU support: no id is ever valid.
    throwScriptError(" setCudaDevice( %d ) : GPU id not valid.", id);
}

// ---------------------------------------------------------------------------
// Binding

const jsbind::Method kGlobals[] = {
    {"exit", jsbind::guardAnyState<js_exit>, DUK_VARARGS},
    {"load", jsbind::guardAnyState<js_load>, 1},
    {"include", jsbind::guardAnyState<js_load>, 1},
    {"print", jsbind::guardAnyState<js_print>, DUK_VARARGS},
    {"getTID", jsbind::guardAnyState<js_getTID>, 0},
    {"argc", jsbind::guardAnyState<js_argc>, 0},
    {"argv", jsbind::guardAnyState<js_argv>, 1},
    {"sleep", jsbind::guardAnyState<js_sleep>, 1},
    {"timestamp", jsbind::guardAnyState<js_timestamp>, 0},
    {"getRunningTime", jsbind::guardAnyState<js_getRunningTime>, 0},
    {"createTask", jsbind::guardAnyState<js_createTask>, DUK_VARARGS},
    {"waitTask", jsbind::guardAnyState<js_waitTask>, 1},
    {"isTaskRunning", jsbind::guardAnyState<js_isTaskRunning>, 1},
    {"rename", jsbind::guardAnyState<js_rename>, 1},
    {"MBoxCreate", jsbind::guardAnyState<js_MBoxCreate>, DUK_VARARGS},
    {"MBoxPost", jsbind::guardAnyState<js_MBoxPost>, DUK_VARARGS},
    {"MBoxCheck", jsbind::guardAnyState<js_MBoxCheck>, DUK_VARARGS},
    {"MBoxSendingMessages", jsbind::guardAnyState<js_MBoxSendingMessages>, DUK_VARARGS},
    {"MBoxExists", jsbind::guardAnyState<js_MBoxExists>, DUK_VARARGS},
    {"MBoxPop", jsbind::guardAnyState<js_MBoxPop>, DUK_VARARGS},
    {"MBoxSetCapacity", jsbind::guardAnyState<js_MBoxSetCapacity>, DUK_VARARGS},
    {"MBoxIsFull", jsbind::guardAnyState<js_MBoxIsFull>, DUK_VARARGS},
    {"MBoxPopWait", jsbind::guardAnyState<js_MBoxPopWait>, DUK_VARARGS},
    {"loadPluginLib", jsbind::guardAnyState<js_loadPluginLib>, DUK_VARARGS},
    {"ImportObject", jsbind::guardAnyState<js_ImportObject>, DUK_VARARGS},
    {"setCudaDevice", jsbind::guardAnyState<js_setCudaDevice>, DUK_VARARGS},
    {nullptr, nullptr, 0},
};

} // namespace

void bindTaskGlobals(duk_context* ctx) {
    duk_push_global_object(ctx);
    // Stops at the row with a null name, which must therefore stay last in kGlobals. Rows with a
    // fixed count get missing arguments filled with undefined, so js_load() can look at index 0
    // directly; DUK_VARARGS rows have to ask duk_get_top. The global object stays at -1
    // throughout, so putFunction() must leave the stack height unchanged.
    for (const jsbind::Method* m = kGlobals; m->name; m++) jsbind::putFunction(ctx, -1, m->name, m->fn, m->nargs);
    duk_pop(ctx);
}
