/*
 * Runs the server side of HTTP digest login, from parsing the Authorization header to sending the
 * 401. A request goes through authorize, check and verify; verify parses the fields, matches the
 * target, judges the nonce by its own signature, recomputes the response from the stored hash and
 * only then spends the nonce count. The counts, the retirement mark and the nonce serial are
 * shared between requests under one mutex. Issue and check must use the same clock, since a
 * nonce's age is the difference of the two times.
 */
#include "system/web/digest_auth.h"

#include <civetweb.h>
#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <random>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/file_checks.h"

namespace {

constexpr size_t kStampLength = 32;  // issue time and serial, 16 hex digits each
constexpr size_t kNonceLength = 64;  // stamp and signature

// ---------------------------------------------------------------------------
// Clock, hashes and hex

std::string md5(std::initializer_list<const std::string*> parts) {
    // mg_md5 takes NUL-terminated pieces: join them first, NULs are never inside.
    std::string joined;
    for (const std::string* p : parts) joined += *p;
    char out[33];
    // mg_md5 writes 32 hex digits and a NUL, hence 33 bytes; the null pointer ends its argument
    // list.
    mg_md5(out, joined.c_str(), nullptr);
    return std::string(out, 32);
}

bool isHex(const std::string& s, size_t length) {
    if (s.size() != length) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::string lowerHex(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
    return s;
}

// Goes through the full length even after a mismatch, so the time taken does not tell where the
// first difference lies.
bool sameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// ---------------------------------------------------------------------------
// Reading an answer

// The fields of `Digest k=v, k="v", ...`; keys in lower case. False when
// the text is no digest answer.
bool parseDigest(const std::string& text, std::map<std::string, std::string>& out) {
    size_t i = 0;
    const size_t n = text.size();
    auto skipBlanks = [&] {
        while (i < n && (text[i] == ' ' || text[i] == '\t')) i++;
    };
    skipBlanks();
    if (n - i < 6 || strncasecmp(text.c_str() + i, "Digest", 6) != 0) return false;
    i += 6;
    // The scheme name must end here, at a blank or the end of the text, so "Digestive" is not
    // taken for "Digest".
    if (i < n && text[i] != ' ' && text[i] != '\t') return false;
    for (;;) {
        skipBlanks();
        // Empty list elements, as in "a=1,, b=2", are passed over.
        while (i < n && text[i] == ',') {
            i++;
            skipBlanks();
        }
        if (i >= n) return true;
        size_t key_start = i;
        while (i < n && text[i] != '=' && text[i] != ',' && text[i] != ' ' && text[i] != '\t') i++;
        std::string key = text.substr(key_start, i - key_start);
        for (char& c : key) c = char(tolower(static_cast<unsigned char>(c)));
        skipBlanks();
        if (key.empty() || i >= n || text[i] != '=') return false;
        i++;
        skipBlanks();
        std::string value;
        if (i < n && text[i] == '"') {
            i++;
            bool closed = false;
            while (i < n) {
                char c = text[i++];
                // A backslash takes the next character as it is, so an escaped quote becomes part
                // of the value instead of ending it.
                if (c == '\\' && i < n) {
                    value += text[i++];
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    value += c;
                }
            }
            if (!closed) return false;
        } else {
            size_t start = i;
            while (i < n && text[i] != ',' && text[i] != ' ' && text[i] != '\t') i++;
            value = text.substr(start, i - start);
        }
        if (out.count(key)) return false;  // a field twice: no honest client does that
        out[key] = value;
    }
}

// Percent escapes decoded, as the server core decodes a request path.
std::string decodePath(const std::string& raw) {
    std::vector<char> buf(raw.size() + 1);
    // Decoding never lengthens the text, so the raw size plus a NUL is enough. The last argument 0
    // leaves '+' as a plus sign, which it is in a path.
    int len = mg_url_decode(raw.c_str(), int(raw.size()), buf.data(), int(buf.size()), 0);
    return len < 0 ? std::string() : std::string(buf.data(), size_t(len));
}

// Whether the answer's "uri" names the request's target: its path compared
// decoded (the core hands over the path decoded), its query as written.
bool sameTarget(const std::string& uri, const std::string& target) {
    const size_t q = uri.find('?');
    const size_t tq = target.find('?');
    // A target with a query never matches one without, so "/a?" is not "/a"; past this line both
    // positions exist or neither does.
    if ((q == std::string::npos) != (tq == std::string::npos)) return false;
    if (q != std::string::npos && uri.compare(q, std::string::npos, target, tq, std::string::npos) != 0)
        return false;
    // With uri "/a%20b?x=1" and target "/a b?x=1" the queries match as text and both paths come to
    // "/a b".
    return decodePath(uri.substr(0, q)) == target.substr(0, tq);
}

} // namespace

// ---------------------------------------------------------------------------
// Nonces

DigestAuth::DigestAuth(std::string realm, int64_t nonceLifetimeMs)
    : realm_(std::move(realm)), lifetime_ms_(nonceLifetimeMs > 0 ? nonceLifetimeMs : 1) {
    // Eight 32-bit random numbers of 8 hex digits each make a 64-digit secret. It is drawn anew
    // for each object, so nonces issued before a restart count as forged.
    std::random_device rd;
    char hex[9];
    for (int i = 0; i < 8; i++) {
        snprintf(hex, sizeof hex, "%08x", unsigned(rd()));
        secret_ += hex;
    }
}

std::string DigestAuth::signature(const std::string& stamp) const {
    const std::string colon = ":";
    return md5({&secret_, &colon, &stamp});
}

std::string DigestAuth::newNonce(int64_t nowMs) {
    uint64_t serial;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The serial keeps two nonces of the same millisecond apart.
        serial = ++issued_;
    }
    char stamp[kStampLength + 1];
    // Fixed width and leading zeros make text order equal time order, which counts_ and
    // retired_below_ rely on: time 255 and serial 1 give "00000000000000ff0000000000000001".
    snprintf(stamp, sizeof stamp, "%016" PRIx64 "%016" PRIx64, uint64_t(nowMs), serial);
    return std::string(stamp) + signature(stamp);
}

DigestAuth::NonceState DigestAuth::nonceState(const std::string& nonce, int64_t nowMs) {
    if (!isHex(nonce, kNonceLength)) return NonceState::Forged;
    const std::string stamp = nonce.substr(0, kStampLength);
    // The stamp is hashed as sent, so changing even the case of a letter in it breaks the
    // signature; the signature part itself may come in either case.
    if (!sameSecret(signature(stamp), lowerHex(nonce.substr(kStampLength)))) return NonceState::Forged;
    const int64_t issued = int64_t(strtoull(stamp.substr(0, 16).c_str(), nullptr, 16));
    if (issued > nowMs) return NonceState::Forged;
    // A nonce exactly at its lifetime still passes: with 60000 ms, one issued at 1000 is good up
    // to 61000 and stale from 61001.
    if (nowMs - issued > lifetime_ms_) return NonceState::Stale;
    // Only the retirement mark needs the lock; the secret does not change after construction.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!retired_below_.empty() && lowerHex(stamp) <= retired_below_) return NonceState::Stale;
    return NonceState::Valid;
}

bool DigestAuth::takeCount(const std::string& nonce, uint64_t nc, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Outdated nonces are refused before their counts are looked at: forget them.
    while (!counts_.empty()) {
        const int64_t issued = int64_t(strtoull(counts_.begin()->first.substr(0, 16).c_str(), nullptr, 16));
        // Keys sort by issue time, so everything behind the first live nonce is live too.
        if (nowMs - issued <= lifetime_ms_) break;
        counts_.erase(counts_.begin());
    }
    // A nonce whose signature comes in other letter case passes nonceState too; a single spelling
    // as the key keeps it from getting a second set of counts.
    const std::string key = lowerHex(nonce);
    auto it = counts_.find(key);
    if (it == counts_.end()) {
        if (counts_.size() >= kMaxTrackedNonces) {
            // Retire the oldest nonce for good rather than forget its counts.
            retired_below_ = counts_.begin()->first.substr(0, kStampLength);
            counts_.erase(counts_.begin());
            // The new nonce may itself be older than the one just retired. It is then refused, in
            // line with nonceState, which now calls it stale.
            if (key.substr(0, kStampLength) <= retired_below_) return false;
        }
        it = counts_.emplace(key, Counts{}).first;
    }
    Counts& c = it->second;
    if (nc > c.highest) {
        // The window moves up with the highest count, and bit 0 marks the new one. From highest 5
        // with seen 1, count 7 shifts by 2 and leaves binary 101: 7 and 5 are used, 6 is still
        // free.
        const uint64_t shift = nc - c.highest;
        // Shifting a 64-bit value by 64 or more is undefined, and by then every old mark has left
        // the window.
        c.seen = shift >= 64 ? 0 : c.seen << shift;
        c.seen |= 1;
        c.highest = nc;
        return true;
    }
    // A late count, as when parallel requests overtake each other. With highest 100, unused counts
    // down to 37 are still taken; 36 is 64 back and refused.
    const uint64_t back = c.highest - nc;
    if (back >= kCountWindow) return false;
    const uint64_t bit = uint64_t(1) << back;
    if (c.seen & bit) return false;
    c.seen |= bit;
    return true;
}

DigestAuth::Verdict DigestAuth::verify(const std::string& authorization, const std::string& method,
                                       const std::string& target, const Ha1Lookup& ha1, int64_t nowMs) {
    if (authorization.empty()) return Verdict::Missing;
    std::map<std::string, std::string> f;
    if (!parseDigest(authorization, f)) return Verdict::Refused;
    for (const char* key : {"username", "realm", "nonce", "uri", "response", "qop", "nc", "cnonce"})
        if (!f.count(key)) return Verdict::Refused;  // without qop a count cannot be checked
    if (f["realm"] != realm_) return Verdict::Refused;
    // The algorithm field may be absent, which means MD5 in digest authentication.
    if (f.count("algorithm") && strcasecmp(f["algorithm"].c_str(), "MD5") != 0) return Verdict::Refused;
    if (f["qop"] != "auth") return Verdict::Refused;
    if (!isHex(f["nc"], 8) || !isHex(f["response"], 32)) return Verdict::Refused;
    const uint64_t nc = strtoull(f["nc"].c_str(), nullptr, 16);
    if (nc == 0) return Verdict::Refused;
    if (!sameTarget(f["uri"], target)) return Verdict::Refused;
    const NonceState state = nonceState(f["nonce"], nowMs);
    // Forged nonces end here, before the lookup, which for check() reads the passwords file. A
    // stale one goes on, because its response must still be proved.
    if (state == NonceState::Forged) return Verdict::Refused;
    std::optional<std::string> h1 = ha1 ? ha1(f["username"]) : std::nullopt;
    if (!h1) return Verdict::Refused;
    const std::string colon = ":";
    // The uri is hashed as the client wrote it, not as the decoded target, because the client made
    // its response from that text.
    const std::string h2 = md5({&method, &colon, &f["uri"]});
    const std::string expected =
        md5({&*h1, &colon, &f["nonce"], &colon, &f["nc"], &colon, &f["cnonce"], &colon, &f["qop"], &colon, &h2});
    if (!sameSecret(expected, lowerHex(f["response"]))) return Verdict::Refused;
    // The password was right: an outdated nonce only needs renewing.
    if (state == NonceState::Stale) return Verdict::Stale;
    // The count is spent last, so a wrong response neither uses up a count nor adds an entry to
    // counts_.
    return takeCount(f["nonce"], nc, nowMs) ? Verdict::Accepted : Verdict::Refused;
}

// ---------------------------------------------------------------------------
// Challenges and checks

std::string DigestAuth::challengeHeader(int64_t nowMs, bool stale) {
    std::string h = "Digest realm=\"" + realm_ + "\", qop=\"auth\", algorithm=MD5, nonce=\"" + newNonce(nowMs) + "\"";
    if (stale) h += ", stale=true";
    return h;
}

// Reads the file anew on each call, so a changed password counts from the next request. The first
// line with matching user and realm and a well-formed hash wins; a matching line with a malformed
// hash is passed over.
std::optional<std::string> DigestAuth::lookupHa1(const std::string& file, const std::string& realm,
                                                 const std::string& user) {
    std::ifstream in(file);
    if (!in.is_open()) return std::nullopt;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const size_t a = line.find(':');
        if (a == std::string::npos) continue;
        const size_t b = line.find(':', a + 1);
        if (b == std::string::npos) continue;
        // In a line starting "ann:site:" a is 3 and b is 8, so the user is the first 3 characters
        // and the realm the 4 from position 4.
        if (line.compare(0, a, user) != 0 || a != user.size()) continue;
        if (line.compare(a + 1, b - a - 1, realm) != 0 || b - a - 1 != realm.size()) continue;
        std::string ha1 = line.substr(b + 1);
        if (isHex(ha1, 32)) return lowerHex(ha1);
    }
    return std::nullopt;
}

bool DigestAuth::storePassword(const std::string& file, const std::string& realm, const std::string& user,
                               const std::optional<std::string>& password) {
    // Bytes are taken as unsigned, so those of UTF-8 letters, 0x80 and above, pass. A colon would
    // shift the fields of the line, but does no harm in a password, of which only the hash is
    // stored.
    auto holdable = [](const std::string& text, bool colon_ok) {
        for (unsigned char c : text)
            if ((c == ':' && !colon_ok) || c < 0x20 || c == 0x7f) return false;
        return true;
    };
    if (user.empty() || !holdable(user, false) || !holdable(realm, false)) return false;
    if (password && (password->empty() || !holdable(*password, true))) return false;
    // Every line but the user's own in this realm, as lookupHa1 reads them.
    std::string kept;
    {
        std::ifstream in(file);
        std::string line;
        // The closing colon makes the prefix match whole fields: user "ann" in realm "site" does
        // not match a line of realm "site2".
        const std::string own = user + ":" + realm + ":";
        while (std::getline(in, line)) {
            // The carriage return is dropped only for the comparison; a kept line is written back
            // with it.
            std::string bare = line;
            if (!bare.empty() && bare.back() == '\r') bare.pop_back();
            if (bare.compare(0, own.size(), own) == 0) continue;
            kept += line + "\n";
        }
    }
    if (password) {
        const std::string colon = ":";
        kept += user + colon + realm + colon + md5({&user, &colon, &realm, &colon, &*password}) + "\n";
    }
    return filecheck::replaceFile(file, kept.data(), kept.size());
}

std::string DigestAuth::requestTarget(mg_connection* conn) {
    const mg_request_info* ri = mg_get_request_info(conn);
    if (!ri) return std::string();
    std::string target = ri->local_uri_raw ? ri->local_uri_raw : (ri->request_uri ? ri->request_uri : "");
    // The server core splits the query off without its '?', which is put back here so that
    // sameTarget can tell the two parts.
    if (ri->query_string) target += std::string("?") + ri->query_string;
    return target;
}

DigestAuth::Verdict DigestAuth::check(mg_connection* conn, const std::string& passwordsFile) {
    const mg_request_info* ri = mg_get_request_info(conn);
    if (!ri || !ri->request_method) return Verdict::Refused;
    const char* header = mg_get_header(conn, "Authorization");
    // An absent header becomes an empty text, which verify reports as Missing.
    return verify(header ? header : "", ri->request_method, requestTarget(conn),
                  [&](const std::string& user) { return lookupHa1(passwordsFile, realm_, user); }, steadyMs());
}

void DigestAuth::challenge(mg_connection* conn, bool stale) {
    const std::string header = challengeHeader(steadyMs(), stale);
    mg_printf(conn,
              "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
              "WWW-Authenticate: %s\r\nConnection: close\r\n\r\n",
              header.c_str());
}

// On false the response has already been sent, so the caller must not write another. Missing and
// Refused get the same challenge; Stale adds the stale mark.
bool DigestAuth::authorize(mg_connection* conn, const std::string& passwordsFile) {
    const Verdict v = check(conn, passwordsFile);
    if (v == Verdict::Accepted) return true;
    challenge(conn, v == Verdict::Stale);
    return false;
}
