#include "system/web/page_handler.h"

#include <duktape.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/config_file.h"
#include "base/messaging/postmaster.h"
#include "base/log_limit.h"
#include "base/stack_thread.h"
#include "js/binding.h"
#include "js/jstask.h"
#include "js/mailbox_globals.h"
#include "js/script_values.h"
#include "js/sourceloader.h"
#include "js/task_bindings.h"
#include "js/vmsystem.h"
#include "system/web/digest_auth.h"
#include "system/web/origin_check.h"
#include "system/web/template_render.h"

namespace {

constexpr int64_t kDefaultTimeLimitS = 60;
std::atomic<int64_t> g_time_limit_s{0};

// ---------------------------------------------------------------------------
// Request state

// One request: what the script collected and where it goes.
struct PageRequest {
    std::string body;
    std::string content_type;
    CivetRequest* request = nullptr;  // the server's, handed to the page's thread with its place and body
    mg_connection* conn = nullptr;
    SourceLoader* loader = nullptr;
    DukThread* run = nullptr;
    bool status_sent = false;  // sendBytes wrote a status line, declaring the reply's length
    bool wrote = false;        // sendBytes wrote its reply
    bool own_head = false;     // ... beginning with the page's own status line and headers
    bool head_only = false;    // a HEAD request: the reply's head without its body
};

// Kept in the heap stash, where no script code reaches.
constexpr const char* kRequestKey = "civetConnID";

PageRequest* requestOf(duk_context* ctx) {
    duk_push_heap_stash(ctx);
    duk_get_prop_string(ctx, -1, kRequestKey);
    auto* r = static_cast<PageRequest*>(duk_get_pointer(ctx, -1));
    duk_pop_2(ctx);
    if (!r) throw ScriptError{"not a page request"};
    return r;
}

// What the page's transfers, commands and database waits ask: its handler
// deleted or its time up. No signal to block on: nothing signals the time
// limit, so waits ask between bounded steps.
class RunStop : public StopQuery {
public:
    explicit RunStop(DukThread* run) : run_(run) {}
    bool shouldStop() const override { return run_->engineShouldStop(); }

private:
    DukThread* run_;
};

// A stopped run (handler deleted, time limit) ends here.
void checkStop(PageRequest* r) {
    if (r->run->engineShouldStop()) throw ScriptError{"Page killed"};
}

duk_ret_t pushBool(duk_context* ctx, bool v) {
    duk_push_boolean(ctx, v);
    return 1;
}

duk_ret_t pushEmpty(duk_context* ctx) {
    duk_push_string(ctx, "");
    return 1;
}

// Header values never carry line breaks into the reply's head.
std::string headerValue(const std::string& text) {
    std::string out;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
    return out;
}

// An error's text without the stack lines the engine adds for the C and C++
// code it passed through ("    at [anon] (/build/folder/js/binding.cpp:94)
// internal"): the build machine's source paths say nothing to a page's
// client. The script's own lines stay.
std::string scriptStack(const std::string& text) {
    auto native = [](const std::string& line) {
        static const char* const kSuffixes[] = {".c", ".cc", ".cpp", ".cxx", ".h", ".hpp"};
        const std::string tail = ") internal";
        if (line.compare(0, 4, "    ") != 0 || line.find("at ") != 4 || line.size() < tail.size() ||
            line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
            return false;
        const size_t open = line.rfind('(', line.size() - tail.size());
        const size_t colon = line.rfind(':', line.size() - tail.size());
        if (open == std::string::npos || colon == std::string::npos || colon < open) return false;
        const std::string file = line.substr(open + 1, colon - open - 1);
        for (const char* sfx : kSuffixes) {
            const size_t n = strlen(sfx);
            if (file.size() > n && file.compare(file.size() - n, n, sfx) == 0) return true;
        }
        return false;
    };
    std::string out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (start == 0 || !native(line)) {
            if (start > 0) out += '\n';
            out += line;
        }
        start = end + 1;
    }
    return out;
}

// Bytes that begin with an HTTP/1.x status line ("HTTP/1.1 302 "): a head
// the page wrote itself.
bool startsWithStatusLine(const char* p, size_t n) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return n >= 13 && memcmp(p, "HTTP/1.", 7) == 0 && digit(p[7]) && p[8] == ' ' && digit(p[9]) && digit(p[10]) &&
           digit(p[11]) && (p[12] == ' ' || p[12] == '\r');
}

// ---------------------------------------------------------------------------
// Request functions

duk_ret_t js_getParameter(duk_context* ctx) {
    PageRequest* r = requestOf(ctx);
    checkStop(r);
    std::string name, value;
    if (duk_get_top(ctx) < 1 || !scriptText(ctx, 0, &name) || name.empty()) return pushEmpty(ctx);
    if (!r->request->getParam(name.c_str(), value)) return pushEmpty(ctx);
    pushOutsideText(ctx, value);
    return 1;
}

duk_ret_t js_sendHeader(duk_context* ctx) {
    PageRequest* r = requestOf(ctx);
    checkStop(r);
    std::string text;
    if (duk_get_top(ctx) < 1 || !scriptText(ctx, 0, &text))
        throw ScriptTypeError{"sendHeader(contentType): the content type must be a text"};
    r->content_type += text;
    return 0;
}

duk_ret_t js_sendResponse(duk_context* ctx) {
    PageRequest* r = requestOf(ctx);
    checkStop(r);
    std::string text;
    // As print shows them in a page; undefined and null show as nothing.
    switch (duk_get_top(ctx) < 1 ? DUK_TYPE_NONE : duk_get_type(ctx, 0)) {
    case DUK_TYPE_NONE:
    case DUK_TYPE_UNDEFINED:
    case DUK_TYPE_NULL: return pushBool(ctx, false);
    case DUK_TYPE_BOOLEAN: text = duk_get_boolean(ctx, 0) ? "TRUE" : "FALSE"; break;
    case DUK_TYPE_NUMBER: text = fixedNumberText(ctx, duk_get_number(ctx, 0)); break;
    default:
        if (!scriptText(ctx, 0, &text))
            throw ScriptTypeError{"sendResponse(text): takes a text, a number or a boolean (an object: JSON.stringify it)"};
    }
    // Once sendBytes has begun the reply, collected text is never sent.
    if (r->wrote) return pushBool(ctx, false);
    r->body += text;
    return pushBool(ctx, true);
}

duk_ret_t js_sendBytes(duk_context* ctx) {
    PageRequest* r = requestOf(ctx);
    checkStop(r);
    if (duk_get_top(ctx) != 2) throw ScriptError{"sendBytes( contentType, array ) 2 arguments required"};
    std::string type;
    if (!scriptText(ctx, 0, &type) || !duk_is_buffer_data(ctx, 1)) throw ScriptError{"sendBytes() error check parameters"};
    duk_size_t len = 0;
    const void* data = duk_get_buffer_data(ctx, 1, &len);
    if (!data || len == 0) return pushBool(ctx, false);
    if (r->own_head) {
        // The page framed its reply itself: what it sends untyped continues
        // it; a second head would go into its body.
        if (!type.empty()) return pushBool(ctx, false);
        if (r->head_only) return pushBool(ctx, true);
        return pushBool(ctx, mg_write(r->conn, data, len) == int(len));
    }
    // One head per reply, before any byte of it; the head declares the
    // reply's length, so nothing can follow these bytes.
    if (r->wrote) return pushBool(ctx, false);
    r->status_sent = true;
    r->wrote = true;
    if (type.empty() && startsWithStatusLine(static_cast<const char*>(data), len)) {
        // The page's own head (a redirect, another status, headers of its
        // own): sent as it is. A HEAD answer is that head alone.
        r->own_head = true;
        if (r->head_only) {
            const std::string bytes(static_cast<const char*>(data), len);
            const size_t end = bytes.find("\r\n\r\n");
            const size_t n = end == std::string::npos ? len : end + 4;
            return pushBool(ctx, mg_write(r->conn, data, n) == int(n));
        }
        return pushBool(ctx, mg_write(r->conn, data, len) == int(len));
    }
    // Other bytes without a type are still a whole reply, of the page's type.
    if (type.empty()) type = r->content_type.empty() ? std::string("text/html") : r->content_type;
    // Written as it is: the core's header functions refuse once a
    // "100 Continue" has gone ahead of the answer.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + headerValue(type) +
                             "\r\nContent-Length: " + std::to_string(len) + "\r\nConnection: close\r\n\r\n";
    if (mg_write(r->conn, head.data(), head.size()) != int(head.size())) return pushBool(ctx, false);
    // A HEAD answer is the head alone.
    if (r->head_only) return pushBool(ctx, true);
    return pushBool(ctx, mg_write(r->conn, data, len) == int(len));
}

// ---------------------------------------------------------------------------
// Loading, printing, time

// Stack: [text name] -> []; evaluated in the global scope.
duk_ret_t evalGlobal(duk_context* ctx, void*) {
    duk_compile(ctx, DUK_COMPILE_EVAL);
    duk_call(ctx, 0);
    duk_pop(ctx);
    return 0;
}

duk_ret_t js_load(duk_context* ctx) {
    PageRequest* r = requestOf(ctx);
    checkStop(r);
    std::string path, text;
    if (!scriptText(ctx, 0, &path) || path.empty() || path.find('\0') != std::string::npos)
        return pushBool(ctx, false);
    if (isUrlPath(path.c_str())) {
        long length = 0;
        char* body = VMSystem::getInstance()->performHTTPRequest(path.c_str(), nullptr, 2, &length);
        if (!body) return pushBool(ctx, false);
        text.assign(body, size_t(length > 0 ? length : 0));
        free(body);
    } else {
        SourceCode* code = r->loader ? r->loader->loadRelatedResource(path.c_str()) : nullptr;
        if (!code) return pushBool(ctx, false);
        text.assign(code->getContent(), code->getLength());
        r->loader->releaseResource(code);
    }
    pushOutsideText(ctx, text);
    pushOutsideText(ctx, path);
    if (duk_safe_call(ctx, evalGlobal, nullptr, 2, 1) != DUK_EXEC_SUCCESS) {
        std::string err = JSTask::errorText(ctx, -1);
        fprintf(stderr, "JS Web >>Error while processing load('%s') : \n", path.c_str());
        fprintf(stderr, "       >> ... : %s\n", err.c_str());
        fflush(stderr);
        checkStop(r);
        return pushBool(ctx, false);
    }
    duk_pop(ctx);
    return pushBool(ctx, true);
}

duk_ret_t js_print(duk_context* ctx) {
    PageRequest* r = requestOf(ctx);
    checkStop(r);
    duk_idx_t n = duk_get_top(ctx);
    if (n == 0) return 0;
    std::string out;
    for (duk_idx_t i = 0; i < n; i++) {
        switch (duk_get_type(ctx, i)) {
        case DUK_TYPE_STRING: {
            duk_size_t len = 0;
            const char* s = duk_get_lstring(ctx, i, &len);
            out.append(s, len);
            break;
        }
        case DUK_TYPE_BOOLEAN: out += duk_get_boolean(ctx, i) ? "TRUE" : "FALSE"; break;
        case DUK_TYPE_NUMBER: out += fixedNumberText(ctx, duk_get_number(ctx, i)); break;
        case DUK_TYPE_OBJECT: out += "object[]"; break;
        default: break;
        }
    }
    printf("JS Web >>%s\n", out.c_str());
    fflush(stdout);
    return 0;
}

duk_ret_t js_timestamp(duk_context* ctx) {
    duk_push_number(ctx, double(getTimeStamp()));
    return 1;
}

// ---------------------------------------------------------------------------
// Templates

// How long a page waits for a thread to run on: the server's request
// time-out.
int64_t threadWaitMs(mg_connection* conn) {
    const char* text = conn ? mg_get_option(mg_get_context(conn), "request_timeout_ms") : nullptr;
    const long ms = text ? atol(text) : 0;
    return ms > 0 ? ms : 10000;
}

LogLimit& busyLog() {
    static LogLimit* log = new LogLimit();  // kept to the end: pages may run during exit
    return *log;
}

LogLimit& cutLog() {
    static LogLimit* log = new LogLimit();  // kept to the end: pages may run during exit
    return *log;
}

// Reads the request's form body before the page runs: a page runs on its
// parameters, never on a body that did not arrive whole. False after
// answering such a request (with one line).
bool formBodyWhole(CivetRequest& request, const std::string& path) {
    mg_connection* conn = request.conn();
    const CivetRequest::FormBody got = request.readFormBody();
    if (got == CivetRequest::FormBody::kWhole) return true;
    if (got == CivetRequest::FormBody::kTooLarge) {
        civetReply(conn, 413, "text/plain", "Payload Too Large: form body above 2 MiB");
        return false;
    }
    if (got == CivetRequest::FormBody::kBusy) {
        civetReply(conn, 503, "text/plain", "Server busy, try again later");
        return false;
    }
    // The client's fault (it ended its side first, or framed its chunks
    // wrongly): 400; time ran out: 408.
    const char* how = "did not arrive whole in time";
    const char* answer = "Request Timeout: the body did not arrive whole in time";
    int status = 408;
    if (got == CivetRequest::FormBody::kCut) {
        how = "was cut by the client";
        answer = "Bad Request: the body was cut short";
        status = 400;
    } else if (got == CivetRequest::FormBody::kMalformed) {
        how = "was sent wrongly by the client (a chunk not framed as HTTP says)";
        answer = "Bad Request: the chunked body is malformed";
        status = 400;
    }
    const mg_request_info* ri = mg_get_request_info(conn);
    const std::string declared = ri && ri->content_length >= 0 ? std::to_string(ri->content_length) : "a chunked body";
    cutLog().printFor(stderr, path,
                      "Page script %s: the request body from %s %s after %llu bytes (of %s), the page did not run: %d\n",
                      path.c_str(), ri ? ri->remote_addr : "?", how,
                      (unsigned long long)request.body().read, declared.c_str(), status);
    civetReply(conn, status, "text/plain", answer);
    return false;
}

duk_ret_t js_renderTemplate(duk_context* ctx) {
    PageRequest* r = requestOf(ctx);
    checkStop(r);
    if (duk_get_top(ctx) != 2) return pushEmpty(ctx);
    std::string file, data, out;
    if (!scriptText(ctx, 0, &file) || file.find('\0') != std::string::npos) return pushEmpty(ctx);
    if (!scriptText(ctx, 1, &data) && !jsonEncode(ctx, 1, data)) return pushEmpty(ctx);
    std::string error;
    if (!tpl::renderFile(file, data, &out, &error)) {
        tpl::logError("renderTemplate", error);
        return pushEmpty(ctx);
    }
    pushOutsideText(ctx, out);
    return 1;
}

duk_ret_t js_rename(duk_context* ctx) { return pushBool(ctx, true); }

// ---------------------------------------------------------------------------
// Mailboxes

// Keeps waiting for room in a publishing box until the page must stop.
KeepWaiting pageKeepWaiting(PageRequest* r) {
    DukThread* run = r->run;
    return [run] { return !run->engineShouldStop(); };
}

duk_ret_t js_MBoxPost(duk_context* ctx) {
    PageRequest* r = requestOf(ctx);
    checkStop(r);
    if (duk_get_top(ctx) < 2) return pushBool(ctx, false);
    std::string name = jsbind::requireString(ctx, 0);
    std::string text;
    switch (duk_get_type(ctx, 1)) {
    case DUK_TYPE_STRING: scriptText(ctx, 1, &text); break;
    case DUK_TYPE_BOOLEAN: text = duk_get_boolean(ctx, 1) ? "true" : "false"; break;
    case DUK_TYPE_NUMBER: text = fixedNumberText(ctx, duk_get_number(ctx, 1)); break;
    case DUK_TYPE_OBJECT:
        if (!jsonEncode(ctx, 1, text)) return pushBool(ctx, false);
        break;
    default: return pushBool(ctx, false);
    }
    std::shared_ptr<MailBox> box = PostMaster::getInstance()->findBox(name.c_str());
    if (!box) return pushBool(ctx, false);
    // The box owns the message from here on, also when it refuses it.
    return pushBool(ctx, box->postMessage(new Message(0, text.data(), text.size()), pageKeepWaiting(r)));
}

duk_ret_t js_MBoxCheck(duk_context* ctx) {
    PageRequest* r = requestOf(ctx);
    checkStop(r);
    if (duk_get_top(ctx) != 1) return pushBool(ctx, false);
    std::string name = jsbind::requireString(ctx, 0);
    return pushBool(ctx, PostMaster::getInstance()->hasMessage(name.c_str()));
}

duk_ret_t js_MBoxExists(duk_context* ctx) {
    PageRequest* r = requestOf(ctx);
    checkStop(r);
    if (duk_get_top(ctx) != 1) return pushBool(ctx, false);
    std::string name = jsbind::requireString(ctx, 0);
    return pushBool(ctx, PostMaster::getInstance()->findBox(name.c_str()) != nullptr);
}

duk_ret_t js_MBoxPop(duk_context* ctx) {
    PageRequest* r = requestOf(ctx);
    checkStop(r);
    if (duk_get_top(ctx) != 1) return 0;
    std::string name = jsbind::requireString(ctx, 0);
    std::shared_ptr<MailBox> box = PostMaster::getInstance()->findBox(name.c_str());
    std::unique_ptr<Message> m(box ? box->pop() : nullptr);
    if (!m) return answerNoMessage(ctx);
    handOver(ctx, box.get(), std::move(m));
    return 1;
}

duk_ret_t js_MBoxPopWait(duk_context* ctx) {
    PageRequest* r = requestOf(ctx);
    checkStop(r);
    if (duk_get_top(ctx) != 2) return 0;
    std::string name = jsbind::requireString(ctx, 0);
    int64_t timeout_ms = jsbind::requireInteger(ctx, 1);
    duk_gc(ctx, 0);
    std::shared_ptr<MailBox> box = PostMaster::getInstance()->findBox(name.c_str());
    if (!box) return answerNoMessage(ctx);
    // At least one more look after the call began; never past the page's end.
    int64_t wait_ms = timeout_ms > 10 ? timeout_ms : 10;
    int64_t deadline = r->run->deadline_ms.load();
    if (deadline != 0) wait_ms = std::min(wait_ms, std::max<int64_t>(deadline - getTimeStamp(), 0) + 1);
    {
        SignalList::Entry entry(box->waiters(), &r->run->signal);
        r->run->signal.waitFor(wait_ms, [&] { return box->hasMessage() || box->isClosed(); });
    }
    checkStop(r);
    std::unique_ptr<Message> m(box->isClosed() ? nullptr : box->pop());
    if (!m) return answerNoMessage(ctx);
    handOver(ctx, box.get(), std::move(m));
    return 1;
}

// ---------------------------------------------------------------------------
// Page heap set-up

const jsbind::Method kRequestFunctions[] = {
    {"getParameter", jsbind::guard<js_getParameter>, DUK_VARARGS},
    {"sendHeader", jsbind::guard<js_sendHeader>, DUK_VARARGS},
    {"sendResponse", jsbind::guard<js_sendResponse>, DUK_VARARGS},
    {"sendBytes", jsbind::guard<js_sendBytes>, DUK_VARARGS},
    {"load", jsbind::guard<js_load>, 1},
    {"include", jsbind::guard<js_load>, 1},
    {"print", jsbind::guard<js_print>, DUK_VARARGS},
    {"timestamp", jsbind::guard<js_timestamp>, 0},
    {"renderTemplate", jsbind::guard<js_renderTemplate>, DUK_VARARGS},
    {"rename", jsbind::guard<js_rename>, 1},
    {"MBoxPost", jsbind::guard<js_MBoxPost>, DUK_VARARGS},
    {"MBoxCheck", jsbind::guard<js_MBoxCheck>, DUK_VARARGS},
    {"MBoxExists", jsbind::guard<js_MBoxExists>, DUK_VARARGS},
    {"MBoxPop", jsbind::guard<js_MBoxPop>, DUK_VARARGS},
    {"MBoxPopWait", jsbind::guard<js_MBoxPopWait>, DUK_VARARGS},
    {nullptr, nullptr, 0},
};

// The classes and modules of every page heap, in their order.
const char* const kPageBindings[] = {"JImage", "SQLite", "TLE", "SharedMap", "IO", "System"};

duk_ret_t bindGlobals(duk_context* ctx, void* udata) {
    duk_push_heap_stash(ctx);
    duk_push_pointer(ctx, udata);
    duk_put_prop_string(ctx, -2, kRequestKey);
    duk_pop(ctx);
    duk_push_global_object(ctx);
    for (const jsbind::Method* m = kRequestFunctions; m->name; m++)
        jsbind::putFunction(ctx, -1, m->name, m->fn, m->nargs);
    duk_pop(ctx);
    return 0;
}

struct Bindings {
    std::vector<std::unique_ptr<jsbind::Binding>> list;
    ~Bindings() {
        while (!list.empty()) list.pop_back();
    }
};

} // namespace

// ---------------------------------------------------------------------------
// Handler set-up

int64_t JSTaskHandler::timeLimitSeconds() {
    int64_t v = g_time_limit_s.load();
    if (v > 0) return v;
    v = settings().getInt("http_server", "page_time_limit_s", kDefaultTimeLimitS, 1, 86400LL * 365, "s");
    g_time_limit_s.store(v);
    return v;
}

void JSTaskHandler::setTimeLimitSeconds(int64_t seconds) { g_time_limit_s.store(seconds > 0 ? seconds : 0); }

JSTaskHandler::JSTaskHandler(std::shared_ptr<SourceLoader> loader, const char* scriptPath, bool auth)
    : loader_(std::move(loader)), path_(scriptPath ? scriptPath : ""), auth_(auth) {
    if (scriptPath) loadCode(scriptPath);
}

void JSTaskHandler::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    for (DukThread* run : runs_) run->signal.kill();
}

JSTaskHandler::~JSTaskHandler() {
    stop();
    std::unique_lock<std::mutex> lock(mutex_);
    ended_.wait(lock, [this] { return runs_.empty(); });
}

bool JSTaskHandler::loadCode(const char* path) {
    if (!loader_ || !path) return false;
    SourceCode* code = loader_->loadRelatedResource(path);
    if (!code) return false;
    auto text = std::make_shared<const std::string>(code->getContent(), code->getLength());
    const bool trusted = code->isBytecodeTrusted();
    loader_->releaseResource(code);
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(text);
    script_trusted_ = trusted;
    return true;
}

int JSTaskHandler::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(runs_.size());
}

std::shared_ptr<const std::string> JSTaskHandler::script(bool* trusted) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (trusted) *trusted = script_trusted_;
    return script_;
}

DigestAuth& JSTaskHandler::digest() {
    static DigestAuth* d = new DigestAuth(
        kRealm, settings().getInt("http_server", "nonce_lifetime_s", DigestAuth::kDefaultNonceLifetimeS, 1, 86400,
                                  "s") * 1000);  // kept to the end: pages may run during exit
    return *d;
}

// ---------------------------------------------------------------------------
// Serving requests

bool JSTaskHandler::handleGet(CivetRequest& request) {
    mg_connection* conn = request.conn();
    // A page may run for its whole time limit: it never takes the workers
    // kept for static files.
    if (!holdWorkerOrRefuse(request)) return true;
    // A page reads its body only as form parameters, which stop at the cap.
    if (request.paramBodyTooLarge()) {
        civetReply(conn, 413, "text/plain", "Payload Too Large: form body above 2 MiB");
        return true;
    }
    if (auth_) {
        // The browser sends its login along with requests that other sites'
        // pages make; a page script treats GET and POST alike, so both count.
        if (origincheck::refuseOtherOrigin(conn)) return true;
        // No built-in user: only the operator or WebServer.addUser makes one.
        struct stat st {};
        if (stat(kPasswordsFile, &st) != 0) {
            civetReply(conn, 503, "text/plain", "No users configured");
            return true;
        }
        if (!digest().authorize(conn, kPasswordsFile)) return true;
    }
    if (!formBodyWhole(request, path_)) return true;
    serve(request);
    return true;
}

void JSTaskHandler::serve(CivetRequest& request) {
    mg_connection* conn = request.conn();
    DukThread run;
    run.byte_limit = JSTask::kHeapLimit;
    // Memory is refused to a stopping page only while its script runs, in a
    // protected call: a refusal outside one (the engine building its
    // built-ins, the bindings' set-up) has nothing to catch it.
    run.refuse_when_stopping = false;
    run.deadline_ms = getTimeStamp() + timeLimitSeconds() * 1000;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) {
            civetReply(conn, 503, "text/plain", "Page removed");
            return;
        }
        runs_.insert(&run);
    }
    bool trusted = false;
    std::shared_ptr<const std::string> text = script(&trusted);
    PageRequest req;
    req.request = &request;
    req.conn = conn;
    req.loader = loader_.get();
    req.run = &run;
    const mg_request_info* ri = mg_get_request_info(conn);
    req.head_only = ri && ri->request_method && strcmp(ri->request_method, "HEAD") == 0;

    bool failed = false;
    std::string error;
    // The HTTP core's workers have small stacks; the engine and the loader
    // run on one of the threads with big stacks kept for that, which this
    // worker waits for. The request goes along: its body and place are its own.
    auto runPage = [&] {
        RunStop stop(&run);
        ScriptStopScope stop_scope(&stop);
        duk_context* ctx = createCappedHeap(&run);
        if (!ctx) {
            failed = true;
            error = "cannot create the page's engine heap";
            return;
        }
        struct Heap {
            duk_context* ctx;
            ~Heap() { duk_destroy_heap(ctx); }
        } heap{ctx};
        // Released before the heap, as a task's are: they unhook themselves
        // from it, and finalizers run later find no binding.
        Bindings bindings;
        if (duk_safe_call(ctx, bindGlobals, &req, 0, 1) != DUK_EXEC_SUCCESS) {
            failed = true;
            error = JSTask::errorText(ctx, -1);
        }
        duk_pop(ctx);
        for (const char* name : kPageBindings) {
            if (failed) break;
            if (BindingMaker make = bindingMaker(name)) bindings.list.push_back(make(nullptr, ctx));
        }
        if (!failed && !text) {
            failed = true;
            error = "Error: page script " + path_ + " not found";
        }
        if (!failed) {
            duk_push_pointer(ctx, const_cast<char*>(text->data()));
            duk_push_uint(ctx, duk_uint_t(text->size()));
            duk_push_string(ctx, "input");
            duk_push_boolean(ctx, trusted);
            run.refuse_when_stopping = true;
            const bool ran = duk_safe_call(ctx, compileExecuteScript, nullptr, 4, 1) == DUK_EXEC_SUCCESS;
            run.refuse_when_stopping = false;
            if (!ran) {
                failed = true;
                error = JSTask::errorText(ctx, -1);
            }
            duk_pop(ctx);
        }
        if (failed && run.engineShouldStop()) error = "Page killed";
        if (failed) error = scriptStack(error);
    };
    StackPool::Result ran = StackPool::Result::kNoThread;
    try {
        ran = StackPool::shared().run(runPage, threadWaitMs(conn));
    } catch (const std::exception& e) {
        ran = StackPool::Result::kDone;
        failed = true;
        error = std::string("Error: ") + e.what();
    } catch (...) {
        ran = StackPool::Result::kDone;
        failed = true;
        error = "Error: unknown failure";
    }
    if (ran == StackPool::Result::kNoThread) {
        failed = true;
        error = "cannot start the page's thread";
    }
    const bool busy = ran == StackPool::Result::kFull || ran == StackPool::Result::kTimedOut;
    // The script has ended: its worker counts as a page's no longer, so that
    // a client that has its reply finds the place free for the next request.
    if (CivetServer* server = request.server()) server->releaseWorker(request);

    if (busy) {
        busyLog().print(stderr, "Page script %s: no thread free to run it, refused with 503\n", path_.c_str());
        civetReply(conn, 503, "text/plain", "Server busy, try again later");
    } else if (failed) {
        // A reply already under way gets no second status line.
        if (!req.status_sent) civetReply(conn, 500, "text/plain", error);
        fprintf(stderr, "\n Error running script %s end: %s\n", path_.c_str(), error.c_str());
        fflush(stderr);
    } else if (!req.body.empty()) {
        if (req.wrote) {
            fprintf(stderr, "Page script %s: reply already sent by sendBytes, collected body dropped\n",
                    path_.c_str());
            fflush(stderr);
        } else {
            std::string type = headerValue(req.content_type.empty() ? std::string("text/html") : req.content_type);
            civetReply(conn, 200, type.c_str(), req.body);
        }
    } else if (!req.wrote) {
        // A page that sent nothing still answers: an empty page.
        std::string type = headerValue(req.content_type.empty() ? std::string("text/html") : req.content_type);
        civetReply(conn, 200, type.c_str(), std::string());
    }

    std::lock_guard<std::mutex> lock(mutex_);
    runs_.erase(&run);
    ended_.notify_all();
}
