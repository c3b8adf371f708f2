// HTTP GET/POST, FTP and SFTP uploads for scripts. Each call blocks its
// caller until done; a caller's stop request ends a transfer early.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class StopQuery;

namespace transfers {

// libcurl's global set-up, once per process and never undone, so that no
// transfer of another thread is disturbed. False when libcurl is missing
// (said once on stderr).
bool curlInitOnce();

constexpr size_t kHttpBuffer = 262144;   // one response buffer per request
constexpr size_t kHttpMaxBody = 262142;  // bytes a response may hold

struct HttpResult {
    long code = -1;           // HTTP status, or libcurl's error number
    std::string error;        // libcurl's error text and "\n" on failure
    bool has_response = false;  // a 200 answer within the body bound
    std::string response;     // the answer's body, every byte (httpRequest: of a 200 answer only)
};

// What one HTTP transfer does beyond fetching the URL. Every transfer sends
// one header "User-Agent: RIREZO 1.0" and resolves IPv4 addresses only.
struct HttpOptions {
    long timeout_s = 0;                  // the whole transfer; 0: none
    size_t max_body = kHttpMaxBody;      // a longer answer fails the transfer
    bool follow_redirects = false;
    const std::string* post = nullptr;   // form content: a POST
    const char* upload = nullptr;        // upload_length bytes sent as the body
    size_t upload_length = 0;            // (an HTTP PUT, without "Expect" round)
};

// One transfer on the calling thread's handle. True when a transfer took
// place (any status); false with the reason in result.error otherwise.
bool httpTransfer(const std::string& url, const HttpOptions& opt, HttpResult& result, const StopQuery* stop);

// GET, or POST of body (form content type) when body is not null, with
// redirections followed; timeout_s 0 means none. True when a transfer took
// place (any status).
bool httpRequest(const std::string& url, const std::string* body, long timeout_s, HttpResult& result,
                 const StopQuery* stop);

struct FtpOptions {
    std::string host;         // may carry ":port"
    std::string user, password;
    std::string folder;       // may be empty
    bool passive = false;
};
enum : int { kFtpDone = 1, kFtpNoFile = -5, kFtpFailed = -6 };
// Uploads the local file under its base name; prints libcurl's reason on
// failure. The URL (never printed) is refused beyond 1023 characters.
int ftpSend(const FtpOptions& opt, const std::string& local_path, const StopQuery* stop);
// The URL an upload goes to (folder and file name escaped), or "" when it
// would exceed 1023 characters.
std::string ftpUrl(const FtpOptions& opt, const std::string& local_path);

struct SftpOptions {
    std::string host;         // dotted IPv4 address
    int port = 22;
    std::string user, password;
    std::string folder;
};
// Bytes uploaded (the count so far after a write error) or a negative code:
// -7 no local file, -101 no connection, -102 no session, -103 handshake or
// host key not the known one, -104 refused password, -105 no SFTP channel,
// -106 remote file not opened, -107 no buffer. known_hosts is an OpenSSH
// file; the key is checked before any credential is sent.
int64_t sftpSend(const SftpOptions& opt, const std::string& local_path, const std::string& known_hosts,
                 const StopQuery* stop);

// The base name of a path: what follows its last "/".
std::string baseName(const std::string& path);

} // namespace transfers
