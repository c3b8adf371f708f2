#include "js/jstask.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "js/binding.h"
#include "js/globals.h"
#include "js/postmaster.h"
#include "js/sourceloader.h"
#include "js/task_bindings.h"
#include "js/taskset.h"
#include "base/clock.h"
#include "js/vmsystem.h"

std::atomic<int64_t> JSTask::seqID{0};

namespace {
thread_local JSTask* t_current = nullptr;
}

JSTask* JSTask::current() { return t_current; }

// ---------------------------------------------------------------------------
// Capped heap allocator. Each block carries a header with its requested size;
// the limit counts requested bytes only. 16 bytes keep the engine's blocks
// aligned as the system allocator aligns them.

namespace {
constexpr size_t kHeader = 16;

inline size_t& headerSize(void* block) { return *static_cast<size_t*>(block); }

void* sandbox_alloc_named(DukThread* run, size_t size, const char* who) {
    if (size == 0) return nullptr;
    if (run->bytes_in_use + size > run->byte_limit) {
        fprintf(stderr, "Sandbox maximum allocation size reached, %ld requested in %s\n", long(size), who);
        fflush(stderr);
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
    if (run->bytes_in_use + size - old > run->byte_limit) {
        fprintf(stderr, "Sandbox maximum allocation size reached, %ld requested in sandbox_realloc\n", long(size));
        fflush(stderr);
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
    fprintf(stderr, "(%s) FATAL: %s\n", "void sandbox_fatal(void*, const char*)", msg ? msg : "no message");
    if (run->root) {
        fprintf(stderr, "[code Name]:%s\n\n", run->root->getName());
        fprintf(stderr, "[code getResourcePath]:%s\n\n", run->root->getResourcePath());
        fprintf(stderr, "[code Content]:%s\n\n", run->root->getContent());
    }
    fflush(stderr);
    if (!run->output) {
        run->state = DukThread::tsCrashed;
        run->stop = 1;
        exit(1);
    }
    run->output->add(CodeSnippetMake(CS_ERROR, msg, msg ? int64_t(strlen(msg)) : 0));
    // The engine cannot be entered again from this thread.
    for (;;) usleep(100000);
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
    run_.ctx = duk_create_heap(sandbox_alloc, sandbox_realloc, sandbox_free, &run_, sandbox_fatal);
    if (run_.ctx) {
        duk_push_pointer(run_.ctx, this);
        duk_put_global_string(run_.ctx, TAVEX_HIDDEN("JSContainer"));
        for (JSExtender* e : extenders) e->configure(this, run_.ctx);
        if (extender) extender->configure(this, run_.ctx);
    }
    run_.stop = 0;
}

JSTask::~JSTask() {
    if (thread_ && thread_->joinable()) thread_->join();
    if (run_.ctx) duk_destroy_heap(run_.ctx);
    run_.ctx = nullptr;
    // A root given by start(SourceCode*) is our own copy.
    if (run_.root && run_.root->getLoader() != loader_) delete run_.root;
    delete loader_;
}

void JSTask::setParams(const std::vector<std::string>& args) { args_.insert(args_.end(), args.begin(), args.end()); }

bool JSTask::launch(SourceCode* root, SnippetQueue* input, SnippetQueue* output) {
    run_.root = root;
    run_.input = input;
    run_.output = output;
    run_.state = DukThread::Init;
    thread_ = std::make_unique<std::thread>(js_thread, &run_);
    // The registry holds its lock until the new task's bindings exist.
    while (run_.state == DukThread::Init && !run_.stop) usleep(1000);
    return true;
}

bool JSTask::start(const char* path, SnippetQueue* output) {
    if (!run_.ctx) return false;
    SourceLoader* loader = SourceLoader::loaderFactory(path);
    if (!loader) return false;
    setSourceLoader(loader);
    SourceCode* root = loader->getRootResource();
    return root && launch(root, nullptr, output);
}

bool JSTask::start(SourceCode* root) {
    if (!run_.ctx || !root) return false;
    SourceLoader* loader = SourceLoader::loaderFactory(root->getResourcePath());
    if (!loader) return false;
    setSourceLoader(loader);
    // Our own copy: the creator's loader may be gone before we end.
    auto* copy = new SourceCode();
    copy->setName(root->getName());
    copy->setResourcePath(root->getResourcePath());
    copy->setContent(root->getContent(), root->getLength());
    return launch(copy, nullptr, nullptr);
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

void JSTask::markState(DukThread::TState state) {
    if (run_.state == DukThread::tsKillRequest) throw ScriptError{"Task killed"};
    run_.state = state;
}

void JSTask::exitCall() { throw ScriptError{"exit requested from user"}; }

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

void JSTask::sendConsole(const std::string& text) {
    if (!run_.output) {
        JSTaskSet::getInstance()->taskConsole(this, text);
        return;
    }
    CodeSnippet* snippet = CodeSnippetMake(CS_CONSOLE, text.c_str(), int64_t(text.size()));
    // Printing never blocks the task on a full console queue.
    if (!snippet || !run_.output->tryAdd(snippet)) {
        CodeSnippetFree(snippet);
        fprintf(stderr, "Console queue full !!!\n");
        fprintf(stderr, "> %s\n", text.c_str());
        fflush(stderr);
    }
}

void JSTask::sendConsole(const char* text) { sendConsole(std::string(text ? text : "")); }

void JSTask::reportLoadJS(const char* path) {
    if (!run_.output || !path) return;
    run_.output->add(CodeSnippetMake(CS_LOADED, path, int64_t(strlen(path))));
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

void JSTask::stacktrace(duk_context* ctx, duk_idx_t idx) {
    idx = duk_normalize_index(ctx, idx);
    if (!duk_is_object(ctx, idx)) return;
    duk_get_prop_string(ctx, idx, "stack");
    if (duk_is_string(ctx, -1)) duk_replace(ctx, idx);
    else duk_pop(ctx);
}

std::string JSTask::errorText(duk_context* ctx, duk_idx_t idx) {
    idx = duk_normalize_index(ctx, idx);
    duk_dup(ctx, idx);
    stacktrace(ctx, -1);
    std::string text = duk_safe_to_string(ctx, -1);
    duk_pop(ctx);
    return text;
}

// ---------------------------------------------------------------------------
// The task thread

// Runs a script text: a marker byte 0xFF followed by an engine bytecode dump,
// or source text compiled as global code. Stack: [text-pointer length filename].
static duk_ret_t wrapped_compile_execute(duk_context* ctx, void*) {
    const char* text = static_cast<const char*>(duk_get_pointer(ctx, -3));
    duk_size_t len = duk_get_uint(ctx, -2);
    if (text && len > 1 && static_cast<unsigned char>(text[0]) == 0xFF) {
        void* buf = duk_push_fixed_buffer(ctx, len - 1);
        memcpy(buf, text + 1, len - 1);
        duk_load_function(ctx);
    } else {
        duk_push_lstring(ctx, text ? text : "", text ? len : 0);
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
    while (!run_.stop) {
        run_.state = DukThread::tsInteractiveWait;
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
            run_.state = DukThread::tsRunning;
            duk_int_t rc = duk_pcall(ctx, nargs);
            run_.state = DukThread::tsInteractiveWait;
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
        run_.state = DukThread::tsRunning;
        duk_push_pointer(ctx, snippet->text);
        duk_push_uint(ctx, duk_uint_t(snippet->length));
        duk_push_string(ctx, "input.js");
        duk_int_t rc = duk_safe_call(ctx, wrapped_compile_execute, nullptr, 3, 1);
        run_.state = DukThread::tsInteractiveWait;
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
    duk_push_pointer(ctx, task);
    duk_put_global_string(ctx, TAVEX_HIDDEN("m_task"));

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
        run->state = DukThread::tsRunning;
        duk_push_pointer(ctx, run->root->getContent());
        duk_push_uint(ctx, duk_uint_t(run->root->getLength()));
        duk_push_string(ctx, "input.js");
        duk_int_t rc = duk_safe_call(ctx, wrapped_compile_execute, nullptr, 3, 1);
        run->state = DukThread::tsKillRequest;
        if (rc != DUK_EXEC_SUCCESS) {
            std::string text = JSTask::errorText(ctx, -1);
            fprintf(stderr, "\nTask %ld [%s] unexpected end: %s\n", long(task->getTID()), task->getTaskName().c_str(),
                    text.c_str());
            fflush(stderr);
            if (run->output) run->output->add(CodeSnippetMake(CS_ERROR, text.c_str(), int64_t(text.size())));
            failed = true;
        } else if (run->output) {
            run->output->add(CodeSnippetMake(CS_FINISHED, nullptr, 0));
        }
        duk_pop(ctx);
    } else if (run->input) {
        task->runInteractive();
    }

    run->state = DukThread::tsEnding;
    if (VMSystem::getInstance()->getTimingMode()) {
        int64_t ms = getTimeStamp() - run->start_ts;
        if (ms == 0)
            printf("\tTask %s [:%ld] was running for less than 1 ms.\n", task->getTaskName().c_str(),
                   long(task->getTID()));
        else
            printf("\tTask %s [:%ld] was running for %ld ms.\n", task->getTaskName().c_str(), long(task->getTID()),
                   long(ms));
        fflush(stdout);
    }
    run->stop = 1;
    JSTask* container = JSTask::fromContext(ctx);
    (container ? container : task)->execEnded(failed);
    // bindings are destroyed here, in reverse order, after the end report
}
