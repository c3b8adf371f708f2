// Module "IO": translates between scripts and the file, HTTP, FTP and SFTP
// code below the script layer.
#include "objects/io_module.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/exit_hold.h"
#include "base/file_claims.h"
#include "base/log_limit.h"
#include "base/url_mask.h"
#include "io/file_ops.h"
#include "io/transfers.h"
#include "js/jstask.h"
#include "js/script_values.h"
#include "js/sourceloader.h"

// Answers a script's file, HTTP, FTP and SFTP calls by turning engine values into plain arguments
// and outcomes back into values. Texts are mostly cut at their first NUL, and most file paths then
// pass through mapPath, which can refuse them before a file is touched. Writes run inside an
// exithold::WriteScope; rename, delete and size hold fileops::fileMutex, the mutex lockModule and
// unlockModule give to other code. Writes and transfers carry the query from stopOf. Failures
// usually come back as a number, false or undefined; ScriptError is kept for too few arguments and
// a bad filter.
void IOModule::lockModule() { fileops::fileMutex().lock(); }
void IOModule::unlockModule() { fileops::fileMutex().unlock(); }

namespace {

// Longest path mapPath hands to the loader, counted after the cut at the first NUL: 4096
// characters pass this check, 4097 do not.
constexpr size_t kMaxMapped = 4096;
constexpr size_t kLoaderCut = 4095;  // characters a loader's mapping keeps

// The engine's text of any value (a missing one reads "undefined").
std::string anyText(duk_context* ctx, duk_idx_t idx) {
    duk_size_t n = 0;
    // Converts the stack slot itself, so the argument is a string from here on, and an object's
    // own toString may run. The length n keeps embedded NULs in the copy; callers drop them with
    // cText.
    const char* s = duk_to_lstring(ctx, idx, &n);
    return std::string(s, n);
}

// Up to the first NUL, as C file functions would see it.
std::string cText(const std::string& s) { return std::string(s.c_str()); }

// A script path as the file system should see it: beside the task's root
// script when relative; unchanged without a task or loader. False when the
// result would be too long: a mapping that reaches the loader's cut may have
// lost its end and name another file.
bool mapPath(duk_context* ctx, const std::string& path, std::string& out) {
    JSTask* task = jsbind::taskOf(ctx);
    SourceLoader* loader = task ? task->getSourceLoader() : nullptr;
    const std::string p = cText(path);
    // Returns ahead of both length checks, so a path that needs no mapping is accepted at any
    // length.
    if (!loader) {
        out = p;
        return true;
    }
    if (p.size() > kMaxMapped) return false;
    out = mapScriptPath(loader, p.c_str());
    // A result of 4094 characters is accepted. One of 4095 is refused, because a path of just that
    // length and a longer one cut there look the same. out is filled even on false, so test the
    // result before using it.
    return out.size() < kLoaderCut;
}

// A task's kill request or a page's stop ends its transfers.
const StopQuery* stopOf(duk_context*) { return currentStop(); }

// Takes a double so that byte counts beyond 32 bits arrive exact, up to 2^53. The returned 1 tells
// the engine that one result is on the stack, which lets handlers return this call directly.
duk_ret_t pushInt(duk_context* ctx, double v) {
    duk_push_number(ctx, v);
    return 1;
}

// ---- files -------------------------------------------------------------------

// An error line (the journal's err priority) naming the file where it was
// looked for, which a relative path may not show.
void printOpenError(const char* who, const std::string& file, int err) {
    TAVEX_LOG_LIMITED(stderr, "\33[43m[ERROR]\33[0m %s Error opening file %s: %s\n", who, file.c_str(), strerror(err));
}

// A file another writer of the program holds (a recording, another run's):
// left as it was, said in one line (repeats counted).
void sayHeld(bool append, const std::string& path, const char* why) {
    // One limiter for writes (index 0) and one for appends (index 1), so repeats of one message do
    // not use up the other's burst. They are static and so keep counting across calls from all
    // tasks.
    static LogLimit refusals[2] = {LogLimit(LogLimit::kIntervalMs, LogLimit::kRefusalBurst),
                                   LogLimit(LogLimit::kIntervalMs, LogLimit::kRefusalBurst)};
    refusals[append].printFor(stderr, path,
                              append ? "\33[43m[ERROR]\33[0m cannot append to file %s: %s; it is left as it was\n"
                                     : "\33[43m[ERROR]\33[0m cannot write file %s: %s; it is left as it was\n",
                              path.c_str(), why);
}

// Creates or truncates the mapped file (its name left in mapped) with text;
// the count written, or -1 with the reason in err when it cannot be opened
// (EBUSY: held by another writer, said here).
int64_t truncateWrite(duk_context* ctx, const std::string& path, const std::string& text, int& err,
                      std::string& mapped) {
    // Set ahead of mapPath, which reports a refusal without a reason of its own. In that case
    // mapped receives the script's own path, since the mapped text may have lost its end.
    err = ENAMETOOLONG;
    if (!mapPath(ctx, path, mapped)) {
        mapped = cText(path);
        return -1;
    }
    exithold::WriteScope writing;  // truncated and written, or not begun, at a forced end
    const char* held = nullptr;
    const int64_t n =
        fileops::writeFile(mapped, text.data(), text.size(), fileops::WriteMode::Truncate, stopOf(ctx), &held);
    // errno has to be saved before sayHeld prints, which may change it. After a successful write
    // it is a leftover value, so callers look at err only when the count is negative.
    err = errno;
    if (held) sayHeld(false, path, held);
    return n;
}

// Returns the count written, 0 when the file cannot be opened, and -1 when the second argument is
// refused as text or is empty up to its first NUL. The -1 comes before any file is opened, so an
// empty text does not truncate an existing file.
duk_ret_t fwriteFn(duk_context* ctx) {
    const std::string path = anyText(ctx, 0);
    std::string text;
    if (!scriptText(ctx, 1, &text) || cText(text).empty()) return pushInt(ctx, -1);
    int err = 0;
    std::string file;
    const int64_t n = truncateWrite(ctx, path, cText(text), err, file);
    if (n < 0) {
        // EBUSY is the held file that truncateWrite has already reported; a second line would say
        // the same thing twice.
        if (err != EBUSY) printOpenError("int duk_fwrite(duk_context*)", file, err);
        return pushInt(ctx, 0);
    }
    return pushInt(ctx, double(n));
}

// Unlike fwriteFn, takes any value as text: 42 is written as "42". The result is a verdict instead
// of a count: if 6 of 10 bytes were written, fwriteFn returns 6 and this returns 0. Empty text and
// a failed open both give -1.
duk_ret_t fwritestrFn(duk_context* ctx) {
    const std::string path = anyText(ctx, 0);
    const std::string text = cText(anyText(ctx, 1));
    if (text.empty()) return pushInt(ctx, -1);
    int err = 0;
    std::string file;
    const int64_t n = truncateWrite(ctx, path, text, err, file);
    if (n < 0) {
        if (err != EBUSY) printOpenError("int duk_write_str(duk_context*)", file, err);
        return pushInt(ctx, -1);
    }
    return pushInt(ctx, n == int64_t(text.size()) ? 1 : 0);
}

duk_ret_t appendWith(duk_context* ctx, fileops::WriteMode mode, double on_open_failure) {
    const std::string path = anyText(ctx, 0);
    const std::string text = cText(anyText(ctx, 1));
    if (text.empty()) return pushInt(ctx, -1);
    std::string mapped;
    // Starts negative so that a path mapPath refuses ends like a failed open, with on_open_failure
    // as the result.
    int64_t n = -1;
    if (mapPath(ctx, path, mapped)) {
        exithold::WriteScope writing;
        const char* held = nullptr;
        n = fileops::writeFile(mapped, text.data(), text.size(), mode, stopOf(ctx), &held);
        if (held) sayHeld(true, path, held);
    }
    return pushInt(ctx, n < 0 ? on_open_failure : double(n));
}

// Empty text and a failed open both give -1 here; fappendstrFn tells them apart as -1 and 0.
duk_ret_t fappendFn(duk_context* ctx) { return appendWith(ctx, fileops::WriteMode::AppendText, -1); }
duk_ret_t fappendstrFn(duk_context* ctx) { return appendWith(ctx, fileops::WriteMode::Append, 0); }

duk_ret_t frenameFn(duk_context* ctx) {
    const std::string from = anyText(ctx, 0);
    const std::string to = anyText(ctx, 1);
    std::string mfrom, mto;
    bool ok = false;
    if (mapPath(ctx, from, mfrom) && mapPath(ctx, to, mto)) {
        // Held across both the claim check and the rename, so file operations that take the same
        // mutex cannot come between them.
        std::lock_guard<std::mutex> lk(fileops::fileMutex());
        // A name moved onto a file a writer holds would replace it under
        // that writer: all it writes from then on would be lost.
        const char* held = nullptr;
        // The check is on the target alone: a descriptor already open on the source stays valid
        // across a POSIX rename.
        if (fileclaim::claimed(mto.c_str(), &held)) {
            static LogLimit refusals(LogLimit::kIntervalMs, LogLimit::kRefusalBurst);
            refusals.printFor(stderr, to,
                              "\33[43m[ERROR]\33[0m cannot rename onto file %s: %s; it is left as it was\n",
                              to.c_str(), held ? held : "");
        } else {
            // An existing target that nobody claims is replaced without a question. rename fails
            // between file systems, and the script then gets false.
            ok = rename(mfrom.c_str(), mto.c_str()) == 0;
        }
    }
    duk_push_boolean(ctx, ok);
    return 1;
}

duk_ret_t fdeleteFn(duk_context* ctx) {
    const std::string path = anyText(ctx, 0);
    std::string mapped;
    bool ok = false;
    if (mapPath(ctx, path, mapped)) {
        std::lock_guard<std::mutex> lk(fileops::fileMutex());
        // remove() deletes empty folders as well as files. A name that does not exist gives false,
        // as does a path mapPath refuses.
        ok = remove(mapped.c_str()) == 0;
    }
    duk_push_boolean(ctx, ok);
    return 1;
}

duk_ret_t getfsizeFn(duk_context* ctx) {
    const std::string path = anyText(ctx, 0);
    std::string mapped;
    // Also the answer for a path mapPath refuses, so a script cannot take 0 as proof that an empty
    // file exists.
    int64_t n = 0;
    if (mapPath(ctx, path, mapped)) {
        std::lock_guard<std::mutex> lk(fileops::fileMutex());
        n = fileops::fileSize(mapped);
    }
    return pushInt(ctx, double(n));
}

duk_ret_t freadFn(duk_context* ctx) {
    const std::string path = cText(anyText(ctx, 0));
    if (path.empty()) return 0;
    JSTask* task = jsbind::taskOf(ctx);
    SourceLoader* loader = task ? task->getSourceLoader() : nullptr;
    // The loader's copy wins over the file on disk. The mapped file is read only when the loader
    // has no such resource; a resource without content counts as found and gives an empty text.
    if (loader) {
        std::string text;
        bool found = false;
        if (SourceCode* code = loader->loadRelatedResource(path.c_str())) {
            text = code->getContent() ? std::string(code->getContent()) : std::string();
            found = true;
            // The text is copied before this release ends our hold on the code, and the release
            // comes before the push, so an engine error there cannot leave the resource held.
            loader->releaseResource(code);
        }
        if (found) {
            pushOutsideText(ctx, text);
            return 1;
        }
    }
    std::string mapped, text;
    if (!mapPath(ctx, path, mapped)) return 0;
    if (!fileops::readFile(mapped, text)) return 0;
    pushOutsideText(ctx, cText(text));
    return 1;
}

void pushListing(duk_context* ctx, const std::vector<fileops::Entry>& entries) {
    // Asked for at each depth, because outer levels keep their array and entry object on the stack
    // while children are pushed: inside three nested folders that is six values plus the innermost
    // array.
    duk_require_stack(ctx, 4);
    duk_push_array(ctx);
    for (size_t i = 0; i < entries.size(); i++) {
        const fileops::Entry& e = entries[i];
        duk_push_object(ctx);
        if (e.folder) {
            putOutsideText(ctx, "type", "FOLDER");
            putOutsideText(ctx, "folder", e.name);
            putOutsideText(ctx, "path", e.path);
            pushListing(ctx, e.children);
            // The recursive call left the child array on top. Storing it pops it, so the entry
            // object is on top again when it goes into its own array.
            duk_put_prop_string(ctx, -2, "files");
        } else {
            putOutsideText(ctx, "type", "FILE");
            putOutsideText(ctx, "file", e.name);
            putOutsideText(ctx, "subtype", e.subtype);
            putNumber(ctx, "size", double(e.size));
        }
        duk_put_prop_index(ctx, -2, duk_uarridx_t(i));
    }
}

duk_ret_t lsFn(duk_context* ctx) {
    const duk_idx_t argc = duk_get_top(ctx);
    std::string path;
    if (argc == 0 || !scriptText(ctx, 0, &path) || path.empty()) return 0;
    std::string pattern;
    if (argc > 1) scriptText(ctx, 1, &pattern);
    std::unique_ptr<fileops::NameFilter> filter;
    // An empty pattern leaves filter null and the folder unfiltered. A pattern NameFilter::make
    // refuses is thrown to the script, which would otherwise take a full listing for a filtered
    // one.
    if (!pattern.empty()) {
        filter = fileops::NameFilter::make(pattern);
        if (!filter) throw ScriptError{"IO.ls() invalid filter"};
    }
    std::string mapped;
    std::vector<fileops::Entry> entries;
    // A path that cannot be mapped still yields a result object, with an empty files array;
    // undefined is kept for an absent, refused or empty path.
    if (mapPath(ctx, path, mapped)) entries = fileops::listFolder(cText(mapped), filter.get());
    duk_push_object(ctx);
    duk_dup(ctx, 0);
    duk_put_prop_string(ctx, -2, "folder");
    pushListing(ctx, entries);
    duk_put_prop_string(ctx, -2, "files");
    return 1;
}

// ---- HTTP --------------------------------------------------------------------

constexpr const char* kHttpWho = "char* http_request(char*, char*, HTTPRequestResult*)";

// A request without a result record: 2 s, failures on standard error.
bool plainRequest(duk_context* ctx, const std::string& url, const std::string* body, std::string& response) {
    transfers::HttpResult r;
    if (!transfers::httpRequest(url, body, 2, r, stopOf(ctx))) {
        // A URL can carry a user and password, so the masked form serves both as the limiter's key
        // and in the printed line.
        const std::string shown = maskUrlCredentials(url);
        TAVEX_LOG_LIMITED_FOR(stderr, shown, "%s error: unable to request data from [%s]\n%s", kHttpWho, shown.c_str(),
                              r.error.c_str());
        return false;
    }
    // The request went through but brought no response: false without a log line, and the script
    // sees undefined.
    if (!r.has_response) return false;
    response.swap(r.response);
    return true;
}

duk_ret_t httpGetFn(duk_context* ctx) {
    const duk_idx_t argc = duk_get_top(ctx);
    std::string url;
    if (argc == 0 || !scriptText(ctx, 0, &url)) return 0;
    const bool as_text = argc > 1 && duk_to_boolean(ctx, 1);
    std::string body;
    if (!plainRequest(ctx, cText(url), nullptr, body)) return 0;
    if (as_text) {
        pushOutsideText(ctx, cText(body));
        return 1;
    }
    // Every byte received, then one zero.
    auto* buf = static_cast<char*>(duk_push_fixed_buffer(ctx, body.size() + 1));
    // A 3-byte body gives a 4-byte buffer, and an empty body a 1-byte one, so a script must take
    // one off the buffer's length to get the received size.
    memcpy(buf, body.data(), body.size());
    buf[body.size()] = '\0';
    return 1;
}

duk_ret_t httpPostFn(duk_context* ctx) {
    std::string url, body;
    if (!scriptText(ctx, 0, &url)) return 0;
    // A body that scriptText refuses is sent on as a null pointer, which differs from an empty
    // text: that one is still passed as a body.
    const bool has_body = scriptText(ctx, 1, &body);
    body = cText(body);
    std::string response;
    if (!plainRequest(ctx, cText(url), has_body ? &body : nullptr, response)) return 0;
    pushOutsideText(ctx, cText(response));
    return 1;
}

long timeoutArg(duk_context* ctx, duk_idx_t idx) {
    // Seconds. An absent or undefined argument gives the same 2 s that plainRequest uses.
    if (duk_get_top(ctx) <= idx || duk_is_undefined(ctx, idx)) return 2;
    const double v = duk_to_number(ctx, idx);
    // Written as a negated comparison so that NaN lands here too; converting NaN to long is
    // undefined. Fractions are dropped afterwards: 2.9 becomes 2 and 0.5 becomes 0.
    if (!(v > 0)) return 0;
    return v > 1e7 ? 10000000L : long(v);
}

duk_ret_t extRequest(duk_context* ctx, bool post) {
    std::string url, body;
    scriptText(ctx, 0, &url);
    const bool has_body = post && scriptText(ctx, 1, &body);
    body = cText(body);
    const long timeout = timeoutArg(ctx, post ? 2 : 1);
    transfers::HttpResult r;
    // The returned bool is not needed: the script gets an object either way and reads the outcome
    // from http_error_code and http_error.
    transfers::httpRequest(cText(url), has_body ? &body : nullptr, timeout, r, stopOf(ctx));
    duk_push_object(ctx);
    duk_dup(ctx, 0);
    duk_put_prop_string(ctx, -2, "http_url");
    // Follows has_body and not the method called, so HTTPPostExt with a body that is no text
    // reports GET.
    duk_push_string(ctx, has_body ? "POST" : "GET");
    duk_put_prop_string(ctx, -2, "http_method");
    putNumber(ctx, "http_error_code", double(r.code));
    putOutsideText(ctx, "http_error", r.error);
    putOutsideText(ctx, "http_response", r.has_response ? cText(r.response) : std::string());
    return 1;
}

// The count check also guarantees that slot 0 exists when extRequest duplicates it for http_url.
duk_ret_t httpGetExtFn(duk_context* ctx) {
    if (duk_get_top(ctx) < 1) throw ScriptError{"IO.HTTPGetExt() arguments missing"};
    return extRequest(ctx, false);
}

duk_ret_t httpPostExtFn(duk_context* ctx) {
    if (duk_get_top(ctx) < 2) throw ScriptError{"IO.HTTPPostExt() arguments missing"};
    return extRequest(ctx, true);
}

// ---- FTP and SFTP ------------------------------------------------------------

// The text of options[key] when it is there (not undefined).
bool textOption(duk_context* ctx, const char* key, std::string& out) {
    // A first argument that is no object has none of the keys, so both send functions answer -1
    // for the host. Past that check they can read further options from slot 0 directly.
    if (!duk_is_object(ctx, 0)) return false;
    duk_get_prop_string(ctx, 0, key);
    // A null value counts as present and reads "null". The lookup pushes a value even for an
    // absent key, so the pop below is right in both cases.
    const bool has = !duk_is_undefined(ctx, -1);
    if (has) out = cText(anyText(ctx, -1));
    duk_pop(ctx);
    return has;
}

duk_ret_t ftpSendFn(duk_context* ctx) {
    transfers::FtpOptions o;
    if (!textOption(ctx, "host", o.host)) return pushInt(ctx, -1);
    if (!textOption(ctx, "user", o.user)) return pushInt(ctx, -2);
    if (!textOption(ctx, "password", o.password)) return pushInt(ctx, -3);
    duk_get_prop_string(ctx, 0, "destination_folder");
    // The engine's C interface counts symbols as strings, but turning one into text throws, hence
    // the second test. Any other type leaves the folder as FtpOptions sets it.
    if (duk_is_string(ctx, -1) && !duk_is_symbol(ctx, -1)) o.folder = cText(anyText(ctx, -1));
    duk_pop(ctx);
    duk_get_prop_string(ctx, 0, "passive");
    // Only a real boolean true switches this on; 1 or "true" reads as false.
    o.passive = duk_is_boolean(ctx, -1) && duk_get_boolean(ctx, -1);
    duk_pop(ctx);
    const std::string path = cText(anyText(ctx, 1));
    if (path.empty()) return pushInt(ctx, -4);
    return pushInt(ctx, transfers::ftpSend(o, path, stopOf(ctx)));
}

std::string knownHostsFile() {
    const char* home = getenv("HOME");
    std::string h = home ? home : "";
    // An unset and an empty HOME are treated alike: the folder then comes from the password entry
    // of the real user. With neither, the result is "/.ssh/known_hosts".
    if (h.empty()) {
        if (struct passwd* pw = getpwuid(getuid())) h = pw->pw_dir ? pw->pw_dir : "";
    }
    return h + "/.ssh/known_hosts";
}

// Checks run in a fixed order and the first failure sets the code: -1 host, -2 user, -3 password,
// -4 folder, -6 empty path, -7 path too long to map. Unlike in ftpSendFn, the destination folder
// is required.
duk_ret_t sftpSendFn(duk_context* ctx) {
    transfers::SftpOptions o;
    if (!textOption(ctx, "host", o.host)) return pushInt(ctx, -1);
    if (!textOption(ctx, "user", o.user)) return pushInt(ctx, -2);
    if (!textOption(ctx, "password", o.password)) return pushInt(ctx, -3);
    if (!textOption(ctx, "destination_folder", o.folder)) return pushInt(ctx, -4);
    duk_get_prop_string(ctx, 0, "tcp_port");
    if (!duk_is_undefined(ctx, -1)) {
        const double p = duk_to_number(ctx, -1);
        // The range is tested before the cast, since converting an oversized double or NaN to int
        // is undefined. 22.9 becomes 22, while 70000 and NaN become -1; an undefined port keeps
        // the value SftpOptions sets.
        o.port = p >= 0 && p <= 65535 ? int(p) : -1;
    }
    duk_pop(ctx);
    const std::string path = cText(anyText(ctx, 1));
    if (path.empty()) return pushInt(ctx, -6);
    std::string mapped;
    if (!mapPath(ctx, path, mapped)) return pushInt(ctx, -7);
    return pushInt(ctx, double(transfers::sftpSend(o, mapped, knownHostsFile(), stopOf(ctx))));
}

duk_ret_t hasGPIOFn(duk_context* ctx) {
    duk_push_false(ctx);
    return 1;
}

// The last column is the argument count the engine presents. With a fixed count, absent arguments
// arrive as undefined and extra ones are dropped, so those handlers read their slots unchecked;
// handlers with DUK_VARARGS have to ask duk_get_top first. The null row ends the table.
const jsbind::Method kIOMethods[] = {
    {"ls", &jsbind::guard<lsFn>, DUK_VARARGS},
    {"fwrite", &jsbind::guard<fwriteFn>, 2},
    {"fwritestr", &jsbind::guard<fwritestrFn>, 2},
    {"fappend", &jsbind::guard<fappendFn>, 2},
    {"fappendstr", &jsbind::guard<fappendstrFn>, 2},
    {"frename", &jsbind::guard<frenameFn>, 2},
    {"fread", &jsbind::guard<freadFn>, 1},
    {"fdelete", &jsbind::guard<fdeleteFn>, 1},
    {"getfsize", &jsbind::guard<getfsizeFn>, 1},
    {"SFTPSend", &jsbind::guard<sftpSendFn>, 2},
    {"FTPSend", &jsbind::guard<ftpSendFn>, 2},
    {"HTTPGet", &jsbind::guard<httpGetFn>, DUK_VARARGS},
    {"HTTPPost", &jsbind::guard<httpPostFn>, 2},
    {"HTTPGetExt", &jsbind::guard<httpGetExtFn>, DUK_VARARGS},
    {"HTTPPostExt", &jsbind::guard<httpPostExtFn>, DUK_VARARGS},
    {"hasGPIO", &jsbind::guard<hasGPIOFn>, 0},
    {nullptr, nullptr, 0},
};

} // namespace

const jsbind::Method* IOModule::methods() { return kIOMethods; }

TAVEX_BINDING(IO, makeModuleBinding<IOModule>);
