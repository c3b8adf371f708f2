#include "system/web/origin_check.h"

#include <civetweb.h>
#include <strings.h>

#include <cctype>
#include <cstring>

#include "system/civetserver.h"

namespace origincheck {

namespace {

struct Place {
    std::string scheme;  // lower case
    std::string host;    // lower case; IPv6 with its brackets
    int port = 0;
};

int defaultPort(const std::string& scheme) { return scheme == "https" ? 443 : scheme == "http" ? 80 : -1; }

std::string lower(const std::string& s) {
    std::string out(s);
    for (char& c : out) c = char(tolower(static_cast<unsigned char>(c)));
    return out;
}

// "host[:port]" into p (the scheme already set, which gives the port when
// none is named); false when it is none.
bool parseAuthority(const std::string& a, Place& p) {
    if (!::parseAuthority(a, &p.host, &p.port)) return false;
    if (p.port == 0) p.port = defaultPort(p.scheme);
    return p.port > 0;
}

// "scheme://authority[/...]" (the path only when allowed, as in a Referer).
bool parseUrl(const char* text, bool path_allowed, Place& p) {
    std::string s(text);
    size_t sep = s.find("://");
    if (sep == std::string::npos || sep == 0) return false;
    p.scheme = lower(s.substr(0, sep));
    size_t start = sep + 3;
    size_t end = s.find_first_of("/?#", start);
    if (end == std::string::npos) end = s.size();
    else if (!path_allowed) return false;
    return parseAuthority(s.substr(start, end - start), p);
}

bool samePlace(const Place& a, const Place& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// "localhost" (with the root's dot or not) or a loopback address literal.
bool loopbackName(std::string host) {
    if (host.size() > 1 && host.back() == '.') host.pop_back();
    if (host == "localhost") return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return isLoopbackAddress(host);
}

// The same port of this machine's loopback under two of its names: one
// server, though a browser calls "localhost" and "127.0.0.1" two sites.
bool sameLoopbackPlace(const Place& a, const Place& b) {
    return a.scheme == b.scheme && a.port == b.port && loopbackName(a.host) && loopbackName(b.host);
}

} // namespace

bool fromOtherOrigin(const RequestHeaders& h) {
    const char* named = h.origin ? h.origin : h.referer;
    Place self, from;
    self.scheme = h.tls ? "https" : "http";
    const bool host_parsed = h.host && parseAuthority(h.host, self);
    // "null" (an opaque origin: sandboxed frame, data: URL, stripped referrer) never parses.
    const bool named_parsed = named && parseUrl(named, h.origin == nullptr, from);
    if (host_parsed && named_parsed && !samePlace(self, from) && sameLoopbackPlace(self, from)) return false;
    // The browser's own verdict; "same-site" is another port or subdomain.
    if (h.fetch_site &&
        (strcasecmp(h.fetch_site, "cross-site") == 0 || strcasecmp(h.fetch_site, "same-site") == 0))
        return true;
    if (!named) return false;  // no browser, or one that names no page at all
    if (!host_parsed || !named_parsed) return true;
    return !samePlace(self, from);
}

RequestHeaders headersOf(const mg_connection* conn) {
    RequestHeaders h;
    h.origin = mg_get_header(conn, "Origin");
    h.referer = mg_get_header(conn, "Referer");
    h.host = mg_get_header(conn, "Host");
    h.fetch_site = mg_get_header(conn, "Sec-Fetch-Site");
    const mg_request_info* ri = mg_get_request_info(conn);
    h.tls = ri && ri->is_ssl;
    return h;
}

bool refuseOtherOrigin(mg_connection* conn) {
    if (!fromOtherOrigin(headersOf(conn))) return false;
    civetReply(conn, 403, "text/plain", "Forbidden: request from a page of another origin\n");
    return true;
}

} // namespace origincheck
