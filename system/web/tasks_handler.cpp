/*
 * Serves the task API: a status document gathered from the process-wide registries, and requests
 * that start, kill or upload scripts. Each request runs through a chain of checks in which the
 * first failure writes a JSON error and ends the handling, so later steps can rely on what earlier
 * ones established. Checks that need only the headers and the query string come before the body is
 * read. Replies go through writeAll, which closes the connection, so a handler must return once it
 * has replied. The handler's own state is set in the constructor and not changed by requests.
 */
#include "system/web/tasks_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/file_checks.h"
#include "base/messaging/postmaster.h"
#include "base/shared_store.h"
#include "js/taskset.h"
#include "js/vmsystem.h"
#include "radio/devices.h"
#include "radio/iq_queue.h"
#include "system/web/json_text.h"
#include "system/web/origin_check.h"
#include "system/civet_body.h"
#include "system/web/upload_cap.h"

namespace {

// Prefix of the upload messages on standard output and standard error.
const char* kPutFn = "virtual bool TasksHandler::handlePut(CivetServer*, mg_connection*)";

// ---------------------------------------------------------------------------
// Replies

// Writes a whole reply with its length and closes the connection: a request
// body left unread is not waited for.
void writeAll(mg_connection* conn, const char* status, const char* type, const std::string& body) {
    // The status must hold both code and reason, as in "404 Not Found", because it is pasted
    // straight into the status line. An empty body still gets "Content-Length: 0".
    std::string text = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    text += body;
    mg_write(conn, text.data(), text.size());
    mg_close_connection(conn);
}

// The bodiless replies: "200 OK", "200 Created", "500 Error".
void plainReply(mg_connection* conn, const char* status) { writeAll(conn, status, "text/plain", std::string()); }

// Malformed requests: a 4xx with {"error": why}. True: the request is answered.
bool errorReply(mg_connection* conn, int code, const char* reason, const char* why) {
    // For example 400, "Bad Request" and "no pid" give the status "400 Bad Request" with the body
    // {"error":"no pid"}. The constant true lets a handler write "return errorReply(...)" in one
    // statement.
    std::string body = "{\"error\":";
    jsontext::appendString(body, why, strlen(why));
    body += "}";
    writeAll(conn, (std::to_string(code) + " " + reason).c_str(), "application/json", body);
    return true;
}

bool badRequest(mg_connection* conn, const char* why) { return errorReply(conn, 400, "Bad Request", why); }

bool notFound(mg_connection* conn, const char* why) { return errorReply(conn, 404, "Not Found", why); }

// ---------------------------------------------------------------------------
// Request checks

// A page of another origin in the user's browser must not run or kill tasks.
bool refusedCrossOrigin(mg_connection* conn) {
    // False means go on. True means the 403 has already been sent, so the caller has to return
    // without writing anything more.
    if (!origincheck::fromOtherOrigin(origincheck::headersOf(conn))) return false;
    return errorReply(conn, 403, "Forbidden", "request from a page of another origin");
}

// Compares whole components, so "a/../b" and "x/.." match while "a..b" and "..." do not. In
// "a/../b" the second round has start 2 and end 4, a length of 2. The last component is tested
// before the missing slash ends the loop.
bool hasDotDotComponent(const std::string& path) {
    size_t start = 0;
    for (;;) {
        size_t end = path.find('/', start);
        size_t len = (end == std::string::npos ? path.size() : end) - start;
        if (len == 2 && path.compare(start, 2, "..") == 0) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

// A parameter of the query string alone (the body is not read).
bool queryParam(mg_connection* conn, const char* name, std::string& value) {
    // An upload's body is the script itself, so its name can come only from the query string.
    const mg_request_info* ri = mg_get_request_info(conn);
    const char* q = ri ? ri->query_string : nullptr;
    if (!q) return false;
    return CivetRequest::getParam(q, strlen(q), name, value);
}

// Whether the folder a file at path would be stored in exists.
bool folderExists(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    // Three cases: "a.js" gives ".", "/a.js" gives "/" and "dir/a.js" gives "dir". Without the
    // middle case the folder would be an empty string, which stat() refuses.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool declaresLength(mg_connection* conn) { return mg_get_header(conn, "Content-Length") != nullptr; }

bool isChunked(mg_connection* conn) {
    // The whole header value must be "chunked" in any letter case; a list such as "gzip, chunked"
    // does not match.
    const char* te = mg_get_header(conn, "Transfer-Encoding");
    return te && strcasecmp(te, "chunked") == 0;
}

// The path with links and ".." resolved as far as it exists; the parts that
// do not exist yet are appended as written.
std::string resolvedPath(const std::string& path) {
    // realpath() fails on a path that does not exist, so components move from the end of head to
    // the front of tail until head resolves. With only /srv present, "/srv/new/x" leaves head
    // "/srv" and tail "new/x". If /srv is a link to /data, the result is "/data/new/x".
    std::string head = path;
    std::string tail;
    while (!head.empty()) {
        char real[PATH_MAX];
        if (realpath(head.c_str(), real)) {
            std::string out(real);
            // A resolved "/" already ends in a slash; adding another would give "//x".
            if (!tail.empty()) out += (out == "/" ? "" : "/") + tail;
            return out;
        }
        const size_t slash = head.find_last_of('/');
        const std::string part = slash == std::string::npos ? head : head.substr(slash + 1);
        // Empty parts come from doubled or trailing slashes and are dropped.
        if (!part.empty()) tail = tail.empty() ? part : part + "/" + tail;
        // An absolute path shrinks to "/", which resolves and ends the loop; a relative one
        // shrinks to an empty string and leaves it.
        head = slash == std::string::npos ? std::string() : slash == 0 ? std::string("/") : head.substr(0, slash);
    }
    // A relative path of which nothing exists: from the working directory.
    char cwd[PATH_MAX];
    if (!realpath(".", cwd)) return tail;
    return std::string(cwd) + (tail.empty() ? "" : "/" + tail);
}

// Whether a file stored at `path` would lie in the script web server's
// document root, where any client could fetch it and the server might run it.
bool insideWebRoot(const std::string& path) {
    // Folder and root are both resolved before the comparison, so a link in either path cannot
    // make the same place look like two.
    const size_t slash = path.find_last_of('/');
    const std::string dir = resolvedPath(slash == std::string::npos ? std::string(".") : path.substr(0, slash));
    const std::string root = resolvedPath(VMSystem::getInstance()->getWebRoot());
    // Everything lies below "/". The prefix test would miss that, since it would look for "//".
    if (root == "/") return true;
    // The slash added to the root keeps siblings apart: "/srv/www2" is not inside "/srv/www", but
    // "/srv/www/a" is.
    return dir == root || dir.compare(0, root.size() + 1, root + "/") == 0;
}

// ---------------------------------------------------------------------------
// Status parts

void appendTasks(std::string& out) {
    // The list and the descriptors in it belong to this function. Each descriptor is wrapped at
    // the top of its round and freed at the end of it.
    std::unique_ptr<std::vector<TaskDescriptor*>> list(JSTaskSet::getInstance()->getTaskDef());
    bool first = true;
    for (TaskDescriptor* raw : *list) {
        std::unique_ptr<TaskDescriptor> d(raw);
        out += first ? "{\"name\":" : ",{\"name\":";
        first = false;
        jsontext::appendString(out, d->name);
        out += ",\"tid\":";
        jsontext::appendInt(out, d->tid);
        out += ",\"os_pid\":";
        jsontext::appendInt(out, d->os_tid);
        out += ",\"parent_tid\":";
        jsontext::appendInt(out, d->parent_tid);
        out += ",\"running_time\":";
        jsontext::appendDouble(out, TasksHandler::runningTimeSeconds(d->running_ms));
        out += ",\"state\":";
        jsontext::appendInt(out, int(d->state));
        out += ",\"state_name\":\"";
        // Added without JSON escaping, which holds only while the state names are plain literals
        // without quotes or backslashes.
        out += TasksHandler::stateName(int(d->state));
        out += "\",\"mailboxes\":";
        jsontext::appendBool(out, d->has_mailbox);
        out += ",\"total_allocated\":";
        jsontext::appendUInt(out, d->bytes_in_use);
        out += '}';
    }
}

void appendDevices(std::string& out) {
    Devices* devices = Devices::getInstance();
    bool first = true;
    for (const std::string& key : devices->getKeys()) {
        std::shared_ptr<RadioDevice> d = devices->getDevice(key);
        // Keys and devices are fetched in separate calls, so a device may be gone by now. Skipping
        // comes before the comma is chosen; the other way round, a skipped first entry would leave
        // a stray comma.
        if (!d) continue;
        out += first ? "{\"hardware_name\":" : ",{\"hardware_name\":";
        first = false;
        const char* hw = d->getHardwareName();
        const char* serial = d->getSerialNumber();
        // A null name is passed with length 0, because strlen() must not see a null pointer.
        jsontext::appendString(out, hw, hw ? strlen(hw) : 0);
        out += ",\"serial_number\":";
        jsontext::appendString(out, serial, serial ? strlen(serial) : 0);
        out += ",\"receive_from\":";
        // Range, rate and centre are divided by a million: 98500000 is written as 98.5.
        jsontext::appendDouble(out, double(d->getMinRx()) / 1000000.0);
        out += ",\"receive_to\":";
        jsontext::appendDouble(out, double(d->getMaxRx()) / 1000000.0);
        out += ",\"current_sample_rate\":";
        jsontext::appendDouble(out, double(d->getRxSampleRate()) / 1000000.0);
        out += ",\"current_center_freq\":";
        jsontext::appendDouble(out, double(d->getRxCenterFreq()) / 1000000.0);
        out += ",\"current_state\":";
        jsontext::appendInt(out, int(d->getState()));
        out += '}';
    }
}

void appendQueues(std::string& out) {
    IQQueues* queues = IQQueues::getInstance();
    bool first = true;
    for (const std::string& name : queues->getKeys()) {
        std::shared_ptr<IQQueue> q = queues->getQueue(name, false);
        if (!q) continue;
        CpxSampleQueue* blocks = q->getQueue();
        // The size is read once, so "length" and "full" describe the same moment. A queue object
        // without a block queue reports 0 and not full.
        unsigned length = blocks ? blocks->size() : 0;
        bool full = blocks && int(length) >= blocks->maxSize();
        out += first ? "{\"queue_name\":" : ",{\"queue_name\":";
        first = false;
        jsontext::appendString(out, name);
        out += ",\"from_receiver\":";
        jsontext::appendBool(out, q->isFedByReceiver());
        out += ",\"from_file\":";
        jsontext::appendBool(out, q->isFedByReader());
        out += ",\"to_file\":";
        jsontext::appendBool(out, q->isSendingToWriter());
        out += ",\"streaming\":";
        jsontext::appendBool(out, q->isStreaming());
        out += ",\"length\":";
        jsontext::appendUInt(out, length);
        out += ",\"full\":";
        jsontext::appendBool(out, full);
        out += '}';
    }
}

void appendMailboxes(std::string& out) {
    PostMaster* pm = PostMaster::getInstance();
    bool first = true;
    for (const std::string& name : pm->getKeys()) {
        std::shared_ptr<MailBox> box = pm->findBox(name.c_str());
        if (!box) continue;
        out += first ? "{\"box_name\":" : ",{\"box_name\":";
        first = false;
        jsontext::appendString(out, name);
        out += ",\"has_messages\":";
        jsontext::appendBool(out, box->hasMessage());
        out += ",\"is_full\":";
        jsontext::appendBool(out, box->isFull());
        out += ",\"send_mqtt\":";
        jsontext::appendBool(out, box->isSendingMessage());
        out += '}';
    }
}

void appendStores(std::string& out) {
    bool first = true;
    for (SharedObject* store : SharedStores::all()) {
        out += first ? "{\"name\":" : ",{\"name\":";
        first = false;
        jsontext::appendString(out, store->getName());
        out += ",\"objects\":[";
        // The key list is owned here and freed each round, whereas the store pointers are only
        // borrowed.
        std::unique_ptr<std::vector<std::string>> keys(store->keys());
        bool first_key = true;
        for (const std::string& key : *keys) {
            // The loaded text is released with free(), not delete, which is why the pointer
            // carries its own deleter.
            std::unique_ptr<char, decltype(&free)> value(store->load(key.c_str()), &free);
            if (!value) continue;  // cleared meanwhile
            out += first_key ? "{\"key_name\":" : ",{\"key_name\":";
            first_key = false;
            jsontext::appendString(out, key);
            out += ",\"stored_value\":";
            jsontext::appendString(out, value.get(), strlen(value.get()));
            out += '}';
        }
        out += "]}";
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Status

const char* TasksHandler::stateName(int state) {
    // The position in the table is the state number, so the order matters, and the bound 8 below
    // must follow the table's size.
    static const char* const names[] = {"Init",          "tsRunning", "tsSleeping",    "tsWaiting",
                                        "tsInteractiveWait", "tsEnding", "tsKillRequest", "tsCrashed"};
    return state >= 0 && state < 8 ? names[state] : "tsUnknown";
}

// A std::string cannot be built from a null pointer, so a null folder becomes an empty string.
TasksHandler::TasksHandler(const char* scriptsDirectory, uint64_t maxUploadBytes)
    : scripts_dir_(scriptsDirectory ? scriptsDirectory : ""), max_upload_bytes_(maxUploadBytes) {}

std::string TasksHandler::statusJson() {
    std::string out;
    out.reserve(16384);
    // The brackets are written here and the append functions add only elements, so an empty
    // registry still gives a valid empty array.
    out += "{\"tasks\":[";
    appendTasks(out);
    out += "],\"devices\":[";
    appendDevices(out);
    out += "],\"queues\":[";
    appendQueues(out);
    out += "],\"mailboxes\":[";
    appendMailboxes(out);
    out += "],\"sharedmaps\":[";
    appendStores(out);
    out += "]}";
    return out;
}

void TasksHandler::replyStatus(mg_connection* conn) {
    // One write: the head and the document leave in one piece.
    writeAll(conn, "200 OK", "application/json", statusJson());
}

// ---------------------------------------------------------------------------
// Requests

bool TasksHandler::handleGet(CivetRequest& request) {
    mg_connection* conn = request.conn();
    replyStatus(conn);
    return true;
}

bool TasksHandler::handlePost(CivetRequest& request) {
    mg_connection* conn = request.conn();
    if (!mg_get_request_info(conn)) return false;
    if (refusedCrossOrigin(conn)) return true;
    // These two header checks must stay ahead of getParam(), which may read the body to find a
    // parameter. A chunked request declares no length and is let through here, unlike in
    // handlePut.
    if (!declaresLength(conn) && !isChunked(conn)) return errorReply(conn, 411, "Length Required", "no Content-Length");
    if (bodyOverCap(conn, max_upload_bytes_))
        return errorReply(conn, 413, "Payload Too Large", "body above the upload limit");
    std::string command;
    if (!request.getParam("command", command)) return badRequest(conn, "no command");
    if (command == "run") {
        std::string script;
        // A run command without a script parameter answers with the status document; one that is
        // present but empty is an error.
        if (!request.getParam("script", script)) {
            replyStatus(conn);
            return true;
        }
        if (script.empty()) return badRequest(conn, "empty script");
        // c_str() would stop at the NUL, so "a.js\0x" would pass the checks as one name and be run
        // as another, "a.js".
        if (script.find('\0') != std::string::npos) return badRequest(conn, "script holds a NUL byte");
        // With ".." refused, the joined name cannot climb out of the scripts folder. A leading
        // slash does no more than double the separator.
        if (hasDotDotComponent(script)) return badRequest(conn, "script holds a '..' component");
        std::string path = scripts_dir_ + "/" + script;
        // PATH_MAX counts the terminating NUL, so a path of exactly that many characters is
        // already too long.
        if (path.size() >= PATH_MAX) return badRequest(conn, "script name too long");
        struct stat st;
        // Only a missing file, or a path that runs through something that is not a folder, gives
        // 404. Other stat() errors are left for createTask() to meet.
        if (stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
            return notFound(conn, "no such script");
        int64_t tid = path.size() < PATH_MAX
                          ? JSTaskSet::getInstance()->createTask("api", path.c_str(), {}, nullptr, nullptr, true, 0)
                          : -1;
        // A negative task id means that no task was started.
        plainReply(conn, tid >= 0 ? "200 OK" : "500 Error");
        return true;
    }
    if (command == "kill") {
        std::string pid;
        if (!request.getParam("pid", pid)) return badRequest(conn, "no pid");
        // Leading blanks and a sign are taken, trailing characters ignored.
        errno = 0;
        char* end = nullptr;
        long long id = strtoll(pid.c_str(), &end, 10);
        // No digits were consumed, as with "" or "abc". "12abc" passes and means 12.
        if (end == pid.c_str()) return badRequest(conn, "pid is not a decimal integer");
        // On overflow strtoll() returns the nearest limit, which is also a valid number, so only
        // errno tells them apart; that is why it is cleared before the call. This test precedes
        // the sign test, so a huge negative number is reported as out of range.
        if (errno == ERANGE) return badRequest(conn, "pid is outside 64 bits");
        if (id < 0) return badRequest(conn, "pid is negative");
        if (!JSTaskSet::getInstance()->kill(id)) return notFound(conn, "no task with that pid");
        plainReply(conn, "200 OK");
        return true;
    }
    return badRequest(conn, "unknown command: run or kill");
}

bool TasksHandler::handlePut(CivetRequest& request) {
    mg_connection* conn = request.conn();
    const mg_request_info* ri = mg_get_request_info(conn);
    if (!ri) return false;
    if (refusedCrossOrigin(conn)) return true;
    std::string name;
    if (!queryParam(conn, "script_name", name)) return badRequest(conn, "no script_name");
    if (name.empty()) return badRequest(conn, "empty script_name");
    if (name.size() > kMaxScriptName) return badRequest(conn, "script_name longer than 1000 characters");
    if (name.find('\0') != std::string::npos) return badRequest(conn, "script_name holds a NUL byte");
    if (hasDotDotComponent(name)) return badRequest(conn, "script_name holds a '..' component");
    const std::string path = scripts_dir_ + "/" + name;
    if (path.size() >= PATH_MAX) return badRequest(conn, "script_name too long");
    // Uploads create no folders: "new/a.js" is refused until "new" exists.
    if (!folderExists(path)) return badRequest(conn, "script_name names a folder that does not exist");
    // Placed after the folder check, so the folder normally resolves in full and links in it are
    // followed.
    if (insideWebRoot(path)) return errorReply(conn, 403, "Forbidden", "script_name is inside the web root");
    // The declared length sizes the buffer below, so a chunked upload is refused here even though
    // handlePost takes one. A negative content_length means the length is not known.
    if (!declaresLength(conn) || ri->content_length < 0)
        return errorReply(conn, 411, "Length Required", "no Content-Length");
    // Has to come before the allocation, whose size is chosen by the client.
    if (bodyOverCap(conn, max_upload_bytes_))
        return errorReply(conn, 413, "Payload Too Large", "body above the upload limit");
    // The cast relies on negative lengths having been refused above.
    size_t length = size_t(ri->content_length);
    if (length == 0) return badRequest(conn, "empty body");

    // The nothrow form gives null when memory is short, so the client gets a 500 instead of an
    // exception leaving the handler.
    std::unique_ptr<char[]> body(new (std::nothrow) char[length]);
    if (!body) {
        fprintf(stderr, "%s Could not alloc mem to store rxed data\n", kPutFn);
        fflush(stderr);
        plainReply(conn, "500 Error");
        return true;
    }
    size_t got = 0;
    while (got < length) {
        // Reads at most kReadBytes at a time: a body of 300000 bytes is asked for as 131072,
        // 131072 and 37856 when each read is filled. A shorter read is fine, since the loop
        // advances by what really arrived.
        size_t want = std::min(length - got, kReadBytes);
        int r = request.readBody(body.get() + got, want);
        // The cause is looked at only once a read brings nothing: a busy server gives 503, so the
        // client may retry, and any other early end gives 409.
        if (r <= 0 && request.body().cut == CivetBodyState::Cut::kBusy)
            return errorReply(conn, 503, "Service Unavailable", "server busy, try again later");
        if (r <= 0) return errorReply(conn, 409, "Conflict", "incomplete body");
        got += size_t(r);
    }
    printf("%s received %.1f kB total\n", kPutFn, double(length) / 1024.0);
    fflush(stdout);

    // Reached only with the complete body in memory, so an upload that breaks off leaves a script
    // already stored under that name untouched.
    bool stored = filecheck::replaceFile(path, body.get(), length);
    plainReply(conn, stored ? "200 Created" : "500 Error");
    return true;
}
