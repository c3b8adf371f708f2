/*
 * Exchanges data over HTTP and uploads files over FTP through libcurl, and uploads files over SFTP
 * through libssh2. Both libraries are opened on first need and initialized once per process.
 * Transfers advance in short steps, with the caller's stop query asked between them. HTTP requests
 * on one thread share an easy handle and a connection cache, while each FTP or SFTP upload builds
 * its own handles and tears them down again.
 */
#include "io/transfers.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "base/file_checks.h"
#include "base/lazy_library.h"
#include "base/log_limit.h"
#include "base/stop_query.h"

namespace transfers {

// ---------------------------------------------------------------------------
// Transfer plumbing

bool curlInitOnce() {
    // The library has to be loaded before curl_global_init can be called. A failed load returns
    // ahead of the once flag, so a later call can still initialize.
    if (!lazy_curl().openForScript()) return false;
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return true;
}

namespace {

bool stopped(const StopQuery* stop) { return stop && stop->shouldStop(); }

// The response body as it grows, and the most bytes it may hold.
struct Recv {
    std::string data;
    size_t limit;
};

size_t recvChunk(char* ptr, size_t size, size_t nmemb, void* user) {
    auto* r = static_cast<Recv*>(user);
    const size_t n = size * nmemb;
    // The limit is judged by whole chunks: with a limit of 1000 and 900 bytes held, 100 more are
    // taken, while 101 are refused and none of them stored.
    if (r->data.size() + n > r->limit) return 0;  // refused: the transfer ends with a write error
    // An exception must not unwind through libcurl's C frames, so a failed allocation becomes a
    // refused chunk as well.
    try {
        r->data.append(ptr, n);
    } catch (...) {
        return 0;
    }
    return n;
}

// An upload from memory that the caller owns, and how far it has been read. sent never passes
// length, so the subtraction in sendChunk cannot wrap.
struct Send {
    const char* data;
    size_t length;
    size_t sent;
};

// libcurl's read function, where 0 means the end of the data. With a 65536-byte buffer, 100000
// bytes go out as 65536, then 34464, then 0 if it asks again.
size_t sendChunk(char* ptr, size_t size, size_t nmemb, void* user) {
    auto* s = static_cast<Send*>(user);
    const size_t n = std::min(size * nmemb, s->length - s->sent);
    memcpy(ptr, s->data + s->sent, n);
    s->sent += n;
    return n;
}

size_t readFileChunk(char* ptr, size_t size, size_t nmemb, void* user) {
    return fread(ptr, 1, size * nmemb, static_cast<FILE*>(user));
}

// A multi handle; the connections it keeps are closed with it.
struct Multi {
    // Created by performUntilStopped at the first transfer; null until then.
    CURLM* multi = nullptr;
    ~Multi() {
        if (multi) curl_multi_cleanup(multi);
    }
};

// Milliseconds. It is an upper bound: curl_multi_poll returns sooner when a socket of the transfer
// is ready.
constexpr int kStopPollMs = 50;

// curl_easy_perform through `multi`, asking the stop query between its
// steps, at least every kStopPollMs: a progress function would be called
// only about once a second on an idle transfer. A stop gives
// CURLE_ABORTED_BY_CALLBACK, the code callers know for an aborted transfer.
CURLcode performUntilStopped(Multi& m, CURL* curl, const StopQuery* stop) {
    if (!m.multi) m.multi = curl_multi_init();
    if (!m.multi || curl_multi_add_handle(m.multi, curl) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    // Stands until libcurl reports a result, so leaving the loop on a stop request gives this
    // code.
    CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
    while (true) {
        int running = 0;
        if (curl_multi_perform(m.multi, &running) != CURLM_OK) {
            rc = CURLE_RECV_ERROR;
            break;
        }
        int left = 0;
        bool done = false;
        while (CURLMsg* msg = curl_multi_info_read(m.multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) {
                rc = msg->data.result;
                done = true;
            }
        }
        // The result is collected before the stop query is asked, so a transfer that finished in
        // this round keeps its own result.
        if (done || stopped(stop)) break;
        if (curl_multi_poll(m.multi, nullptr, 0, kStopPollMs, nullptr) != CURLM_OK) {
            rc = CURLE_RECV_ERROR;
            break;
        }
    }
    // The easy handle has to leave the multi handle on every way out of the loop: it is reset or
    // cleaned up afterwards, and one still attached could not be added again.
    curl_multi_remove_handle(m.multi, curl);
    return rc;
}

} // namespace

// `/a/b.txt` gives `b.txt`; a path without a slash comes back whole, and one that ends in a slash
// gives an empty name.
std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

// One easy handle per thread, reset before each request.
struct ThreadHandle {
    CURL* curl = nullptr;
    ~ThreadHandle() {
        if (curl) curl_easy_cleanup(curl);
    }
    // The reset keeps one request's POST or upload settings out of the next. When curl_easy_init
    // fails the pointer stays null, so the next call tries again.
    CURL* get() {
        if (curl) curl_easy_reset(curl);
        else curl = curl_easy_init();
        return curl;
    }
};

} // namespace

// ---------------------------------------------------------------------------
// HTTP

bool httpTransfer(const std::string& url, const HttpOptions& opt, HttpResult& result, const StopQuery* stop) {
    // Starts from a blank result, so that no return below leaves values of an earlier request in
    // it.
    result = HttpResult();
    if (!curlInitOnce()) {
        result.error = lazy_curl().problem() + "\n";
        return false;
    }
    static thread_local ThreadHandle handle;
    CURL* curl = handle.get();
    if (!curl) return false;
    Recv r;
    r.limit = opt.max_body;
    try {
        // max_body is only a ceiling and may be far above the real size, so no more than
        // kHttpBuffer is reserved ahead.
        r.data.reserve(std::min(opt.max_body, kHttpBuffer));
    } catch (...) {
        return false;
    }
    struct curl_slist* headers = nullptr;
    if (opt.upload) headers = curl_slist_append(headers, "Expect:");  // no "100-continue" round
    headers = curl_slist_append(headers, "User-Agent: RIREZO 1.0");
    char errbuf[CURL_ERROR_SIZE] = {0};
    Send send{opt.upload, opt.upload_length, 0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (opt.post) {
        // The explicit size lets a body with zero bytes inside go out whole. libcurl does not copy
        // POSTFIELDS, so the caller's string must stay unchanged until the transfer ends.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(opt.post->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, opt.post->c_str());
    }
    if (opt.upload) {
        // For an HTTP URL an upload is a PUT.
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, sendChunk);
        curl_easy_setopt(curl, CURLOPT_READDATA, &send);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(opt.upload_length));
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (opt.follow_redirects) curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, opt.timeout_s);
    // Keeps libcurl from using signals for its timeouts: they act on the whole process, not just
    // on this thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, recvChunk);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    // The thread's connection cache: a task's requests to one server share a connection.
    static thread_local Multi multi;
    const CURLcode rc = performUntilStopped(multi, curl, stop);
    bool done = false;
    if (rc != CURLE_OK) {
        // After a failed transfer code holds libcurl's error number, not an HTTP status: 28 is a
        // timeout. The return value tells which of the two it is.
        result.code = long(rc);
        result.error = std::string(curl_easy_strerror(rc)) + "\n";
    } else {
        done = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.code);
        // Any HTTP status makes the call succeed, but only 200 counts as a response: a 404 returns
        // true with has_response false and its body still in result.
        result.has_response = result.code == 200;
        result.response.swap(r.data);
    }
    // The handle outlives this call: nothing of it may point here.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_READDATA, nullptr);
    curl_slist_free_all(headers);
    return done;
}

// A GET, or a POST when body is not null, that follows redirects. Unlike httpTransfer it drops the
// body of any status but 200: after a 404, code is 404 and response is empty.
bool httpRequest(const std::string& url, const std::string* body, long timeout_s, HttpResult& result,
                 const StopQuery* stop) {
    HttpOptions opt;
    opt.timeout_s = timeout_s;
    opt.post = body;
    opt.follow_redirects = true;
    const bool done = httpTransfer(url, opt, result, stop);
    if (!result.has_response) result.response.clear();
    return done;
}

namespace {

// Escapes each segment of a path, keeping its slashes.
bool appendEscaped(CURL* curl, const std::string& path, std::string& out) {
    // `a b/c` is appended as `a%20b`, `/` and `c`. Escaping the path in one piece would turn its
    // slashes into %2F. Two slashes in a row make an empty segment and so stay as they are.
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        const std::string seg = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        char* e = curl_easy_escape(curl, seg.data(), int(seg.size()));
        if (!e) return false;
        out += e;
        curl_free(e);
        if (slash == std::string::npos) return true;
        out += '/';
        start = slash + 1;
    }
}

// In bytes, counted after escaping; ftpUrl gives an empty string for anything longer.
constexpr size_t kMaxUrl = 1023;

} // namespace

// ---------------------------------------------------------------------------
// FTP

std::string ftpUrl(const FtpOptions& opt, const std::string& local_path) {
    if (!curlInitOnce()) return "";
    CURL* curl = curl_easy_init();
    if (!curl) return "";
    std::string url = "ftp://" + opt.host + "/";
    std::string folder = opt.folder;
    // Drops one leading slash only, so `/up` and `up` lead to the same URL, while `//up` keeps its
    // second slash.
    if (!folder.empty() && folder[0] == '/') folder.erase(0, 1);
    bool ok = true;
    // Tests the folder as it was given: `/` alone still adds a slash of its own before the file
    // name, an empty folder adds none. The comma expression makes appending the slash count as
    // true.
    if (!opt.folder.empty()) ok = appendEscaped(curl, folder, url) && (url += "/", true);
    ok = ok && appendEscaped(curl, baseName(local_path), url);
    curl_easy_cleanup(curl);
    return ok && url.size() <= kMaxUrl ? url : "";
}

int ftpSend(const FtpOptions& opt, const std::string& local_path, const StopQuery* stop) {
    // Only a regular file: a named pipe would hold the open until a writer came.
    FILE* f = filecheck::fopenRegular(local_path.c_str());
    if (!f) return kFtpNoFile;
    struct stat st;
    // Taken from the open file rather than from its path, so the size belongs to the file being
    // sent even if the path now names another.
    if (fstat(fileno(f), &st) != 0) {
        fclose(f);
        return kFtpNoFile;
    }
    const std::string url = ftpUrl(opt, local_path);
    if (url.empty()) {
        fclose(f);
        return kFtpFailed;
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
        fclose(f);
        return kFtpFailed;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERNAME, opt.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, opt.password.c_str());
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readFileChunk);
    curl_easy_setopt(curl, CURLOPT_READDATA, f);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(st.st_size));
    // Active mode, where the server connects back; `-` lets libcurl use this machine's own
    // address. Without this option libcurl uses passive mode.
    if (!opt.passive) curl_easy_setopt(curl, CURLOPT_FTPPORT, "-");
    curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    CURLcode rc;
    {
        Multi multi;  // its own: the control connection closes with the upload
        rc = performUntilStopped(multi, curl, stop);
    }
    curl_easy_cleanup(curl);
    fclose(f);
    if (rc != CURLE_OK) {
        TAVEX_LOG_LIMITED(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(rc));
        return kFtpFailed;
    }
    return kFtpDone;
}

// ---- SFTP ------------------------------------------------------------------
// The session runs non-blocking: every wait is a bounded poll that asks the
// stop query between rounds.

namespace {

// ---------------------------------------------------------------------------
// SFTP

void ssh2InitOnce(int* rc) {
    // Answers -1 when the library cannot be opened, otherwise the result of the one libssh2_init
    // call, which init_rc keeps for every later caller.
    if (!lazy_ssh2().open()) {
        *rc = -1;
        return;
    }
    static std::once_flag once;
    static int init_rc = 0;
    std::call_once(once, [] { init_rc = libssh2_init(0); });
    *rc = init_rc;
}

// Waits (100 ms rounds) until the socket can go on with what the session
// was blocked on; false when the caller must stop.
bool waitSocket(int sock, LIBSSH2_SESSION* session, const StopQuery* stop) {
    if (stopped(stop)) return false;
    // The session tells which direction held it up: even an operation that sends may be waiting
    // for input from the server.
    const int dir = libssh2_session_block_directions(session);
    struct pollfd p{sock, 0, 0};
    if (dir & LIBSSH2_SESSION_BLOCK_INBOUND) p.events |= POLLIN;
    if (dir & LIBSSH2_SESSION_BLOCK_OUTBOUND) p.events |= POLLOUT;
    // With no event set, poll would report only errors and hang-ups.
    if (!p.events) p.events = POLLIN;
    // The outcome does not matter: whether ready, timed out or interrupted, the caller tries its
    // operation again.
    poll(&p, 1, 100);
    return !stopped(stop);
}

// Runs op until it no longer answers EAGAIN; the stop request answers -1.
template <typename Op>
auto retry(int sock, LIBSSH2_SESSION* s, const StopQuery* stop, Op op) -> decltype(op()) {
    // After EAGAIN libssh2 expects the same call with the same arguments, so an op must not change
    // what it passes between rounds. The cast gives the -1 op's own return type, int or ssize_t.
    while (true) {
        auto rc = op();
        if (rc != LIBSSH2_ERROR_EAGAIN) return rc;
        if (!waitSocket(sock, s, stop)) return decltype(rc)(-1);
    }
}

// Connects within the stop query's reach; -1 when refused or stopped.
int connectTo(const std::string& host, int port, const StopQuery* stop) {
    struct sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(uint16_t(port));
    // The cast above wraps, 70000 becoming 4464, so the range is checked on the int before the
    // address is used. inet_pton takes dotted addresses only, so a host name gives -1.
    if (port < 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &sin.sin_addr) != 1) return -1;
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0) return -1;
    if (connect(sock, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) return sock;
    if (errno != EINPROGRESS) {
        close(sock);
        return -1;
    }
    while (true) {
        struct pollfd p{sock, POLLOUT, 0};
        const int n = poll(&p, 1, 100);
        // Asked before the result is looked at: a stop request wins even over a connection just
        // made, and the socket is closed below.
        if (stopped(stop)) break;
        if (n > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            // A failed attempt makes the socket writable too; SO_ERROR tells the two apart.
            getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err == 0) return sock;
            break;
        }
    }
    close(sock);
    return -1;
}

// True only when known_hosts holds a matching key for this host. A missing key, an unreadable
// file, an unknown key type and a different key all give false. It needs a finished handshake, as
// the server's key comes with it.
bool hostKeyKnown(LIBSSH2_SESSION* s, const std::string& host, int port, const std::string& known_hosts) {
    size_t len = 0;
    int type = 0;
    const char* key = libssh2_session_hostkey(s, &len, &type);
    if (!key) return false;
    LIBSSH2_KNOWNHOSTS* kh = libssh2_knownhost_init(s);
    if (!kh) return false;
    bool ok = false;
    if (libssh2_knownhost_readfile(kh, known_hosts.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) >= 0) {
        int key_type = 0;
        // libssh2 numbers key types differently for sessions and for known hosts, so the type is
        // translated; the #ifdef blocks cover headers without the newer types.
        switch (type) {
        case LIBSSH2_HOSTKEY_TYPE_RSA: key_type = LIBSSH2_KNOWNHOST_KEY_SSHRSA; break;
        case LIBSSH2_HOSTKEY_TYPE_DSS: key_type = LIBSSH2_KNOWNHOST_KEY_SSHDSS; break;
#ifdef LIBSSH2_HOSTKEY_TYPE_ECDSA_256
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: key_type = LIBSSH2_KNOWNHOST_KEY_ECDSA_256; break;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: key_type = LIBSSH2_KNOWNHOST_KEY_ECDSA_384; break;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: key_type = LIBSSH2_KNOWNHOST_KEY_ECDSA_521; break;
#endif
#ifdef LIBSSH2_HOSTKEY_TYPE_ED25519
        case LIBSSH2_HOSTKEY_TYPE_ED25519: key_type = LIBSSH2_KNOWNHOST_KEY_ED25519; break;
#endif
        // key_type stays 0, which skips the lookup and leaves the host unknown.
        default: break;
        }
        if (key_type) {
            const int check = libssh2_knownhost_checkp(
                kh, host.c_str(), port, key, len,
                LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | key_type, nullptr);
            ok = check == LIBSSH2_KNOWNHOST_CHECK_MATCH;
        }
    }
    libssh2_knownhost_free(kh);
    return ok;
}

constexpr size_t kCopyBuffer = 131072;

} // namespace

// Gives the number of bytes written, or a negative code for the step that failed: -7 the local
// file, -100 the library, -101 the connection, -102 the session, -103 the handshake or host key,
// -104 the login, -105 the SFTP channel, -106 the remote file or its path length, -107 the copy
// buffer. The host key is checked before the password is sent.
int64_t sftpSend(const SftpOptions& opt, const std::string& local_path, const std::string& known_hosts,
                 const StopQuery* stop) {
    FILE* f = filecheck::fopenRegular(local_path.c_str());
    if (!f) return -7;
    int init_rc = 0;
    ssh2InitOnce(&init_rc);
    if (init_rc != 0) {
        fclose(f);
        return -100;
    }
    const int sock = connectTo(opt.host, opt.port, stop);
    if (sock < 0) {
        fprintf(stderr, "IO.SFTPSend() failed to connect to [%s:%d] !\n", opt.host.c_str(), opt.port);
        fclose(f);
        return -101;
    }
    LIBSSH2_SESSION* s = libssh2_session_init();
    LIBSSH2_SFTP* sftp = nullptr;
    LIBSSH2_SFTP_HANDLE* h = nullptr;
    int64_t result = 0;
    if (!s) {
        result = -102;
    } else {
        // From here on a libssh2 call may answer EAGAIN instead of waiting, hence retry and the
        // two loops below.
        libssh2_session_set_blocking(s, 0);
        int rc = retry(sock, s, stop, [&] { return libssh2_session_handshake(s, sock); });
        if (rc != 0) {
            fprintf(stderr, "IO.SFTPSend() LibSSH2 returned error : %d while handshaking\n", rc);
            result = -103;
        } else if (!hostKeyKnown(s, opt.host, opt.port, known_hosts)) {
            result = -103;
        } else if (retry(sock, s, stop, [&] {
                       return libssh2_userauth_password_ex(s, opt.user.data(), unsigned(opt.user.size()),
                                                           opt.password.data(), unsigned(opt.password.size()),
                                                           nullptr);
                   }) != 0) {
            result = -104;
        } else {
            // libssh2_sftp_init returns a pointer, so EAGAIN shows only in the session's last
            // error and retry does not fit. The loop ends with a channel, another error or a stop
            // request; the open below works alike.
            while (!(sftp = libssh2_sftp_init(s)) && libssh2_session_last_errno(s) == LIBSSH2_ERROR_EAGAIN &&
                   waitSocket(sock, s, stop)) {
            }
            if (!sftp) {
                // No channel, so no SFTP error number: the session's says why.
                fprintf(stderr, "IO.SFTPSend() LibSSH2 returned error: %ld\n", long(libssh2_session_last_errno(s)));
                result = -105;
            }
        }
        // Folder `up` and local file `/tmp/a.txt` give `up/a.txt`; an empty folder gives `/a.txt`.
        const std::string remote = opt.folder + "/" + baseName(local_path);
        if (sftp && remote.size() > 4096) result = -106;
        if (sftp && result == 0) {
            while (!(h = libssh2_sftp_open(sftp, remote.c_str(),
                                           LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC,
                                           LIBSSH2_SFTP_S_IRUSR | LIBSSH2_SFTP_S_IWUSR | LIBSSH2_SFTP_S_IRGRP |
                                               LIBSSH2_SFTP_S_IROTH)) &&
                   libssh2_session_last_errno(s) == LIBSSH2_ERROR_EAGAIN && waitSocket(sock, s, stop)) {
            }
            if (!h) {
                fprintf(stderr, "IO.SFTPSend() LibSSH2 returned error: %ld\n", long(libssh2_sftp_last_error(sftp)));
                result = -106;
            }
        }
        if (h) {
            std::unique_ptr<char[]> buf(new (std::nothrow) char[kCopyBuffer]);
            if (!buf) result = -107;
            bool failed = false;
            while (buf && !failed) {
                const size_t n = fread(buf.get(), 1, kCopyBuffer, f);
                if (n == 0) break;
                size_t off = 0;
                // One write may take only part of the block: if the first takes 30000 of 131072
                // bytes, the next starts at offset 30000 with 101072 to go.
                while (off < n) {
                    const ssize_t w =
                        retry(sock, s, stop, [&] { return libssh2_sftp_write(h, buf.get() + off, n - off); });
                    // A stop request arrives here as retry's -1 and ends the copy just as a write
                    // error does; result keeps the bytes counted so far.
                    if (w <= 0) {
                        failed = true;
                        break;
                    }
                    off += size_t(w);
                    result += int64_t(w);
                }
            }
            // Teardown runs from the inside out, file handle, channel, session and then socket,
            // because each one still needs the next to close. After a stop request retry gives up
            // at the first EAGAIN, so these calls do not hold the caller.
            retry(sock, s, stop, [&] { return libssh2_sftp_close_handle(h); });
        }
        if (sftp) retry(sock, s, stop, [&] { return libssh2_sftp_shutdown(sftp); });
        retry(sock, s, stop, [&] {
            return libssh2_session_disconnect_ex(s, SSH_DISCONNECT_BY_APPLICATION, "Normal Shutdown,  transfert done",
                                                 "");
        });
        libssh2_session_free(s);
    }
    fclose(f);
    close(sock);
    return result;
}

} // namespace transfers
