// Requests that change something are refused when a browser sends them from
// a page of another origin: such a page must not drive our servers with the
// user's network position or the login the browser keeps for them.
//
// A browser names the page behind a request in "Origin" (or, without it, in
// "Referer") and says in "Sec-Fetch-Site" how that page relates to the
// target; scripts cannot set these headers. Clients that send none of them
// (curl, python, other programs) are not browsers and go through.
#pragma once

#include <string>

struct mg_connection;

namespace origincheck {

struct RequestHeaders {
    const char* origin = nullptr;      // "Origin"
    const char* referer = nullptr;     // "Referer"
    const char* host = nullptr;        // "Host": this server's name as the client used it
    const char* fetch_site = nullptr;  // "Sec-Fetch-Site"
    bool tls = false;                  // the request came over TLS
};

// True when the headers show a page of another origin (another scheme, host
// or port, an opaque "null" origin, or a fetch that the browser itself calls
// cross-site or same-site).
bool fromOtherOrigin(const RequestHeaders& h);

// The request's headers, read from the connection.
RequestHeaders headersOf(const mg_connection* conn);

// Answers 403 and returns true when the request comes from another origin;
// false, with nothing sent, otherwise.
bool refuseOtherOrigin(mg_connection* conn);

} // namespace origincheck
