#include "js/jstask.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <unistd.h>

#include "js/binding.h"
#include "js/bytecode.h"
#include "js/globals.h"
#include "js/plugin_host.h"
#include "base/messaging/postmaster.h"
#include "js/sourceloader.h"
#include "js/task_bindings.h"
#include "js/taskset.h"
#include "base/clock.h"
#include "base/lazy_library.h"
#include "base/url_mask.h"
#include "js/vmsystem.h"

std::atomic<int64_t> JSTask::seqID{0};

namespace {
constexpr const char* kExitText = "exit requested from user";
}

namespace {
thread_local JSTask* t_current = nullptr;
thread_local StopQuery* t_stop = nullptr;
}

JSTask* JSTask::current() { return t_current; }

StopQuery* currentStop() { return t_stop ? t_stop : t_current; }

ScriptStopScope::ScriptStopScope(StopQuery* stop) : saved_(t_stop) { t_stop = stop; }

ScriptStopScope::~ScriptStopScope() { t_stop = saved_; }

namespace {
// A library opened late that turns out missing is said on the console of
// the script that asked, which otherwise sees only a false.
struct LibraryConsole {
    LibraryConsole() {
        LazyLibrary::setScriptConsole([] { return t_current != nullptr; },
                                      [](const std::string& line) { t_current->sendConsole(line); });
    }
} library_console;
} // namespace

// ---------------------------------------------------------------------------
// Capped heap allocator. Each block carries a header with its requested size;
// the limit counts requested bytes only. 16 bytes keep the engine's blocks
// aligned as the system allocator aligns them.

namespace {
constexpr size_t kHeader = 16;

inline size_t& headerSize(void* block) { return *static_cast<size_t*>(block); }

// A stopping page's heap refuses memory to its script, not to the native
// call running now: the engine's jump out of a refusal skips the call's C++
// destructors. The script stops at its next allocation or check.
bool refuseForStop(const DukThread* run) {
    return run->refuse_when_stopping && !jsbind::detail::inGuardedCall() && run->engineShouldStop();
}

void* sandbox_alloc_named(DukThread* run, size_t size, const char* who) {
    if (size == 0) return nullptr;
    if (refuseForStop(run)) return nullptr;
    if (run->bytes_in_use + size > run->byte_limit) {
        run->refusals.print(stderr, "Sandbox maximum allocation size reached, %ld requested in %s\n", long(size), who);
        return nullptr;
    }
    void* block = malloc(size + kHeader);
    if (!block) return nullptr;
    headerSize(block) = size;
    run->bytes_in_use += size;
    return static_cast<char*>(block) + kHeader;
}
} // namespace

static void* sandbox_alloc(void* udata, duk_size_t size) {
    return sandbox_alloc_named(static_cast<DukThread*>(udata), size, "sandbox_alloc");
}

static void sandbox_free(void* udata, void* ptr) {
    if (!ptr) return;
    auto* run = static_cast<DukThread*>(udata);
    void* block = static_cast<char*>(ptr) - kHeader;
    run->bytes_in_use -= headerSize(block);
    free(block);
}

static void* sandbox_realloc(void* udata, void* ptr, duk_size_t size) {
    auto* run = static_cast<DukThread*>(udata);
    if (!ptr) return sandbox_alloc_named(run, size, "sandbox_realloc");
    if (size == 0) {
        sandbox_free(udata, ptr);
        return nullptr;
    }
    void* block = static_cast<char*>(ptr) - kHeader;
    size_t old = headerSize(block);
    if (size > old && refuseForStop(run)) return nullptr;
    if (run->bytes_in_use + size - old > run->byte_limit) {
        run->refusals.print(stderr, "Sandbox maximum allocation size reached, %ld requested in sandbox_realloc\n",
                            long(size));
        return nullptr;
    }
    void* grown = realloc(block, size + kHeader);
    if (!grown) return nullptr;
    headerSize(grown) = size;
    run->bytes_in_use += size;
    run->bytes_in_use -= old;
    return static_cast<char*>(grown) + kHeader;
}

static void sandbox_fatal(void* udata, const char* msg) {
    auto* run = static_cast<DukThread*>(udata);
    // Names the script, never prints it: the text may be large or private.
    fprintf(stderr, "Script engine fatal error: %s\n", msg ? msg : "no message");
    if (run->root) fprintf(stderr, "  in script %s (%s)\n", run->root->getName(), run->root->getResourcePath());
    fflush(stderr);
    // Whoever asks the task whether to stop learns that it is gone.
    run->state = DukThread::tsCrashed;
    run->stop = 1;
    if (!run->output) exit(1);
    run->output->add(CodeSnippetMake(CS_ERROR, msg, msg ? int64_t(strlen(msg)) : 0));
    // The engine cannot be entered again from this thread.
    for (;;) usleep(100000);
}

duk_context* createCappedHeap(DukThread* run) {
    return duk_create_heap(sandbox_alloc, sandbox_realloc, sandbox_free, run, sandbox_fatal);
}

void DukThread::setState(TState s) {
    int32_t cur = state.load();
    do {
        if (cur == tsKillRequest && s != tsEnding && s != tsCrashed) return;
    } while (!state.compare_exchange_weak(cur, s));
}

// ---------------------------------------------------------------------------
// Construction and start

JSTask::JSTask(const std::string& name, const std::vector<JSExtender*>& extenders, JSExtender* extender,
               int64_t parent_tid)
    : tid_(seqID++), name_(name) {
    VMSystem::getInstance();
    run_.parent_tid = parent_tid;
    run_.task = this;
    run_.state = DukThread::Init;
    run_.start_ts = getTimeStamp();
    run_.byte_limit = kHeapLimit;
    run_.ctx = createCappedHeap(&run_);
    if (run_.ctx) {
        jsbind::setTask(run_.ctx, this);
        if (PluginHost* host = VMSystem::getInstance()->getPluginHost()) plugin_env_ = host->makeTaskEnv(this, run_.ctx);
        for (JSExtender* e : extenders) e->configure(this, run_.ctx);
        if (extender) extender->configure(this, run_.ctx);
    }
    run_.stop = 0;
}

JSTask::~JSTask() {
    if (thread_ && thread_->joinable()) thread_->join();
    // Finalizers run by the heap's destruction get their own bounded time.
    run_.teardown_ms = getTimeStamp();
    if (run_.ctx) duk_destroy_heap(run_.ctx);
    run_.ctx = nullptr;
    // A root given by start(SourceCode*) is our own copy.
    if (run_.root && run_.root->getLoader() != loader_) delete run_.root;
    delete loader_;
    plugin_env_.reset();
}

void JSTask::setParams(const std::vector<std::string>& args) { args_.insert(args_.end(), args.begin(), args.end()); }

bool JSTask::launch(SourceCode* root, SnippetQueue* input, SnippetQueue* output) {
    run_.root = root;
    run_.input = input;
    run_.output = output;
    run_.state = DukThread::Init;
    thread_ = std::make_unique<std::thread>(js_thread, &run_);
    // The registry holds its lock until the new task's bindings exist.
    run_.started.wait();
    return true;
}

bool JSTask::start(SourceLoader* loader, SourceCode* root, SnippetQueue* output) {
    setSourceLoader(loader);
    run_.root = root;  // a root that is not the loader's is ours to delete
    return run_.ctx && loader && root && launch(root, nullptr, output);
}

bool JSTask::startInteractive(SnippetQueue* input, SnippetQueue* output) {
    return run_.ctx && launch(nullptr, input, output);
}

void JSTask::setSourceLoader(SourceLoader* loader) {
    if (loader_ == loader) return;
    delete loader_;
    loader_ = loader;
}

// ---------------------------------------------------------------------------
// State, console, end

void JSTask::killRequest() {
    int64_t none = 0;
    run_.kill_ms.compare_exchange_strong(none, getTimeStamp());
    run_.signal.kill();
    run_.setState(DukThread::tsKillRequest);
}

void JSTask::stopRequest() {
    int64_t none = 0;
    // Stored before the kill: whoever sees the kill sees the grace too.
    if (!run_.signal.killed()) run_.last_words_ms.compare_exchange_strong(none, getTimeStamp());
    killRequest();
}

int64_t JSTask::killHoldsSince() const {
    const int64_t killed = run_.kill_ms.load();
    if (killed == 0 || !run_.signal.killed()) return 0;
    const int64_t words = run_.last_words_ms.load();
    return words != 0 && !run_.last_words_over.load() ? std::max(killed, words + DukThread::kLastWordsMs) : killed;
}

void JSTask::waitRefused(bool begins) {
    if (!run_.signal.killed() || run_.last_words_ms.load() == 0 || run_.killEnforced()) return;
    // A script that waits again after it was told wants to go on, not to
    // say its last words: the kill holds from here, as after the grace.
    if (run_.last_words_told.exchange(true) && begins) run_.last_words_over = true;
}

void JSTask::markState(DukThread::TState state) {
    if (run_.stopping()) {
        waitRefused(state == DukThread::tsWaiting || state == DukThread::tsSleeping);
        throw ScriptError{"Task killed"};
    }
    run_.setState(state);
}

bool JSTask::waitFor(int64_t timeout_ms, const std::function<bool()>& ready) {
    if (run_.stopping()) {
        waitRefused(true);
        throw ScriptError{"Task killed"};
    }
    KillSignal::Wake wake = run_.signal.waitFor(timeout_ms, ready);
    if (wake == KillSignal::Wake::Killed || run_.stopping()) {
        waitRefused(false);
        throw ScriptError{"Task killed"};
    }
    return wake == KillSignal::Wake::Ready;
}

void JSTask::exitCall() { throw ScriptError{kExitText}; }

std::string JSTask::getTaskName() const {
    std::lock_guard<std::mutex> lock(name_mutex_);
    return name_;
}

void JSTask::rename(const char* name) {
    if (!name || !*name) return;
    std::lock_guard<std::mutex> lock(name_mutex_);
    name_ = name;
}

std::string JSTask::getArgv(int i) const {
    if (i < 0 || i >= int(args_.size())) return std::string();
    return args_[size_t(i)];
}

void JSTask::sendConsole(const std::string& raw) {
    const std::string text = maskUrlCredentials(raw);
    if (!run_.output) {
        JSTaskSet::getInstance()->taskConsole(this, text);
        return;
    }
    CodeSnippet* snippet = CodeSnippetMake(CS_CONSOLE, text.c_str(), int64_t(text.size()));
    // Printing never blocks the task on a full console queue.
    if (!snippet || !run_.output->tryAdd(snippet)) {
        CodeSnippetFree(snippet);
        console_full_.print(stderr, "Console queue full !!!\n> %s\n", text.c_str());
    }
}

void JSTask::sendConsole(const char* text) { sendConsole(std::string(text ? text : "")); }

void JSTask::reportLoadJS(const char* path) {
    if (!run_.output || !path) return;
    const std::string shown = maskUrlCredentials(path);
    run_.output->add(CodeSnippetMake(CS_LOADED, shown.c_str(), int64_t(shown.size())));
}

void JSTask::clearResources() { PostMaster::getInstance()->deleteBoxesForTask(tid_); }

void JSTask::execEnded(bool failed) {
    clearResources();
    JSTaskSet::getInstance()->taskHasEnded(tid_, failed);
}

void JSTask::fillTaskDescriptor(TaskDescriptor* d) {
    d->name = getTaskName();
    d->parent_tid = run_.parent_tid;
    d->os_tid = run_.os_tid;
    d->running_ms = getTimeStamp() - run_.start_ts;
    d->state = getState();
    d->has_mailbox = PostMaster::getInstance()->taskHasMailbox(tid_);
    d->bytes_in_use = run_.bytes_in_use;
    d->second_counter = run_.second_counter;
}

JSTask* JSTask::fromContext(duk_context* ctx) { return jsbind::taskOf(ctx); }

namespace {
// [value] -> [text]; may run script code (a "stack" getter, toString).
duk_ret_t textOfThrown(duk_context* ctx, void*) {
    if (duk_is_object(ctx, -1)) {
        duk_get_prop_string(ctx, -1, "stack");
        if (duk_is_string(ctx, -1)) return 1;
        duk_pop(ctx);
    }
    duk_to_string(ctx, -1);
    return 1;
}

// Reads the value at idx into out; on failure leaves what the reading threw
// on top of the stack (the caller pops one value either way).
bool readThrown(duk_context* ctx, duk_idx_t idx, std::string& out) {
    duk_dup(ctx, idx);
    if (duk_safe_call(ctx, textOfThrown, nullptr, 1, 1) != DUK_EXEC_SUCCESS || !duk_is_string(ctx, -1)) return false;
    duk_size_t len = 0;
    const char* s = duk_get_lstring(ctx, -1, &len);
    out.assign(s, len);
    return true;
}
} // namespace

std::string JSTask::errorText(duk_context* ctx, duk_idx_t idx) {
    idx = duk_normalize_index(ctx, idx);
    std::string text;
    bool ok = readThrown(ctx, idx, text);
    if (!ok) {
        // Say what reading it threw, when that at least can be read.
        std::string why;
        bool known = readThrown(ctx, -1, why);
        duk_pop(ctx);
        text = "uncaught value whose text cannot be read";
        if (known) text += " (reading it threw: " + why + ")";
    }
    duk_pop(ctx);
    // Error texts reach consoles and logs: a failing URL must not show its password.
    return maskUrlCredentials(text);
}

// ---------------------------------------------------------------------------
// The task thread

// Runs a script text: a precompiled script (see js/bytecode.h), refused
// unless it comes from a trusted place and its trailer checks out, or source
// text compiled as global code. Stack: [text-pointer length filename trusted].
duk_ret_t compileExecuteScript(duk_context* ctx, void*) {
    const bool trusted = duk_get_boolean(ctx, -1);
    duk_pop(ctx);
    const char* text = static_cast<const char*>(duk_get_pointer(ctx, -3));
    duk_size_t len = duk_get_uint(ctx, -2);
    if (bytecode::isPrecompiled(text, len)) {
        const char* dump = nullptr;
        size_t dump_len = 0;
        const char* why = nullptr;
        if (!trusted)
            return duk_error(ctx, DUK_ERR_ERROR,
                             "%s refused: precompiled script from outside the trusted folder %s "
                             "(setting scripts/precompiled_folder)",
                             duk_safe_to_string(ctx, -1), bytecode::trustedFolder().c_str());
        if (!bytecode::verify(text, len, &dump, &dump_len, &why))
            return duk_error(ctx, DUK_ERR_ERROR, "%s refused: %s", duk_safe_to_string(ctx, -1), why);
        void* buf = duk_push_fixed_buffer(ctx, dump_len);
        memcpy(buf, dump, dump_len);
        duk_load_function(ctx);
    } else {
        // Source text ends at its first zero byte (only bytecode holds any).
        duk_push_lstring(ctx, text ? text : "", text ? strnlen(text, len) : 0);
        duk_dup(ctx, -2);  // file name
        duk_compile(ctx, 0);
    }
    duk_push_global_object(ctx);
    duk_call_method(ctx, 0);
    return 1;
}

// Evaluates input snippets until quit (or a kill request, which the wait for
// input honours so that a killed interactive task does end).
void JSTask::runInteractive() {
    duk_context* ctx = run_.ctx;
    SnippetQueue* in = run_.input;
    SnippetQueue* out = run_.output;
    auto reply = [out](int32_t type, const std::string* text, void* context) {
        if (!out) return;
        CodeSnippet* s = CodeSnippetMake(type, text ? text->c_str() : nullptr, text ? int64_t(text->size()) : 0);
        if (!s) return;
        s->context = context;  // the consumer may read the result on the context's stack
        out->add(s);
    };
    while (!run_.stop && !hasKillPending()) {
        run_.setState(DukThread::tsInteractiveWait);
        JSTaskSet::getInstance()->wakeEndWaiters();  // waitTask does not wait on an idle console
        CodeSnippet* snippet = nullptr;
        while (!snippet) {
            snippet = in->popTimed(100);
            if (!snippet && hasKillPending()) return;
        }
        if (snippet->type == CS_QUIT) {
            CodeSnippetFree(snippet);
            run_.stop = 1;
            std::string msg = "End requested, exiting...";
            reply(CS_ERROR, &msg, nullptr);
            break;
        }
        if (snippet->type == CS_CALL) {
            duk_idx_t nargs = duk_idx_t(snippet->length);
            CodeSnippetFree(snippet);
            run_.setState(DukThread::tsRunning);
            duk_int_t rc = duk_pcall(ctx, nargs);
            run_.setState(DukThread::tsInteractiveWait);
            if (rc != DUK_EXEC_SUCCESS) {
                std::string err = errorText(ctx, -1);
                reply(CS_ERROR, &err, nullptr);
            } else {
                reply(CS_FINISHED, nullptr, ctx);
            }
            continue;
        }
        if (!snippet->text) {
            CodeSnippetFree(snippet);
            continue;
        }
        if (snippet->extra) {
            SourceLoader* loader = SourceLoader::loaderFactory(static_cast<const char*>(snippet->extra));
            if (loader) setSourceLoader(loader);
        }
        run_.setState(DukThread::tsRunning);
        duk_push_pointer(ctx, snippet->text);
        duk_push_uint(ctx, duk_uint_t(snippet->length));
        duk_push_string(ctx, snippet->extra ? static_cast<const char*>(snippet->extra) : "input.js");
        duk_push_false(ctx);  // typed in, not read from a file: no precompiled scripts
        duk_int_t rc = duk_safe_call(ctx, compileExecuteScript, nullptr, 4, 1);
        run_.setState(DukThread::tsInteractiveWait);
        if (rc != DUK_EXEC_SUCCESS) {
            std::string err = errorText(ctx, -1);
            reply(CS_ERROR, &err, nullptr);
        }
        reply(CS_FINISHED, nullptr, ctx);
        CodeSnippetFree(snippet);
    }
}

void js_thread(DukThread* run) {
    JSTask* task = run->task;
    duk_context* ctx = run->ctx;
    run->stop = 0;
    run->os_tid = getSysPID();
    t_current = task;
    jsbind::setTask(ctx, task);

    bindTaskGlobals(ctx);
    TaskBindings bindings(task, ctx);

    duk_push_heap_stash(ctx);
    duk_push_array(ctx);
    duk_push_int(ctx, 0);
    duk_put_prop_index(ctx, -2, 0);
    duk_put_prop_string(ctx, -2, "cb_refs");
    duk_pop(ctx);

    run->start_ts = getTimeStamp();
    bool failed = false;
    if (run->root) {
        run->setState(DukThread::tsRunning);
        run->started.release();
        duk_push_pointer(ctx, run->root->getContent());
        duk_push_uint(ctx, duk_uint_t(run->root->getLength()));
        duk_push_string(ctx, run->root->getName());
        duk_push_boolean(ctx, run->root->isBytecodeTrusted());
        duk_int_t rc = duk_safe_call(ctx, compileExecuteScript, nullptr, 4, 1);
        // From here on waits refuse and script code runs for a bounded time;
        // the task no longer counts as running, even while its end report
        // waits for room in the output queue.
        run->teardown_ms = getTimeStamp();
        run->setState(DukThread::tsEnding);
        // exit() ends the script as asked: no failure, nothing to report.
        // The same text thrown otherwise, or after an exit() that the script
        // caught, is an error like any other.
        const bool exited = rc != DUK_EXEC_SUCCESS && task->exit_requested_ && !run->signal.killed() &&
                            duk_is_string(ctx, -1) && strcmp(duk_get_string(ctx, -1), kExitText) == 0;
        if (rc != DUK_EXEC_SUCCESS && !exited) {
            // A killed task unwinds through whatever the engine threw last:
            // "Task killed", unless a global saw the kill and threw the
            // text of exit() as its answer to it.
            const bool exit_text = duk_is_string(ctx, -1) && strcmp(duk_get_string(ctx, -1), kExitText) == 0;
            std::string text = !run->signal.killed() ? JSTask::errorText(ctx, -1)
                               : exit_text           ? std::string(kExitText)
                                                     : std::string("Task killed");
            // A program stopped on request (a stop signal) ends its tasks as
            // asked: no unexpected end. A kill of this task alone is said
            // as what it is.
            if (!run->signal.killed()) {
                fprintf(stderr, "\nTask %ld [%s] unexpected end: %s\n", long(task->getTID()),
                        task->getTaskName().c_str(), text.c_str());
                fflush(stderr);
            } else if (run->last_words_ms.load() == 0) {
                fprintf(stderr, "\nTask %ld [%s] killed\n", long(task->getTID()), task->getTaskName().c_str());
                fflush(stderr);
            }
            if (run->output) run->output->add(CodeSnippetMake(CS_ERROR, text.c_str(), int64_t(text.size())));
            failed = true;
        } else if (run->output) {
            run->output->add(CodeSnippetMake(CS_FINISHED, nullptr, 0));
        }
        duk_pop(ctx);
    } else if (run->input) {
        run->setState(DukThread::tsInteractiveWait);
        run->started.release();
        task->runInteractive();
        run->teardown_ms = getTimeStamp();
    } else {
        run->started.release();
    }

    run->setState(DukThread::tsEnding);
    if (VMSystem::getInstance()->getTimingMode()) {
        int64_t ms = getTimeStamp() - run->start_ts;
        if (ms == 0)
            printf("\tTask %s [:%ld] was running for less than 1 ms.\n", task->getTaskName().c_str(),
                   long(task->getTID()));
        else
            printf("\tTask %s [:%ld] was running for %lld ms.\n", task->getTaskName().c_str(), long(task->getTID()),
                   (long long)ms);
        fflush(stdout);
    }
    run->stop = 1;
    JSTask* container = JSTask::fromContext(ctx);
    (container ? container : task)->execEnded(failed);
    // bindings are destroyed here, in reverse order, after the end report
}
