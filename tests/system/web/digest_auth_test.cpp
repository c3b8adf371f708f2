// Digest answers built as clients build them, checked with the clock given.
#include "system/web/digest_auth.h"

#include <civetweb.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "tests/testutil.h"

namespace {

// Plays the client's side of HTTP Digest login against DigestAuth. An Answer holds the fields of
// one login header, header() hashes them into its text, and verify() judges that text against a
// nonce issued by a DigestAuth object. The time is an argument in milliseconds, so expiry is
// tested without waiting. An accepted answer uses up its count for that nonce, so the order of
// calls within a test matters and a further answer needs a new count. Two tests use a passwords
// file in a temporary folder instead.
const char* kRealm = "Password Required";
constexpr int64_t kLifetimeMs = 60000;
constexpr int64_t kT0 = 1000000;

// mg_md5 hashes its string arguments joined together and needs the nullptr to end the list. It
// writes 32 hex digits and a terminator, hence 33 bytes.
std::string md5(const std::string& s) {
    char out[33];
    mg_md5(out, s.c_str(), nullptr);
    return out;
}

// Hashes with kRealm throughout, so changing Answer::realm alters only the realm named in the
// header, not the password hash.
std::string ha1(const std::string& user, const std::string& pass) { return md5(user + ":" + kRealm + ":" + pass); }

// The defaults make an answer that users() can confirm for POST /api/tasks. Tests copy it and
// change single fields, which must happen before header() is called.
struct Answer {
    std::string user = "op", pass = "s3cret", method = "POST", uri = "/api/tasks", nc = "00000001",
                cnonce = "0a4f113b", qop = "auth", realm = kRealm, extra;
    bool quote_qop = false;

    // Hashes the fields as they stand, so an answer with a changed uri or count still carries a
    // matching response, and its refusal comes from another check. extra is appended as is and
    // must bring its own leading comma.
    std::string header(const std::string& nonce) const {
        const std::string h2 = md5(method + ":" + uri);
        const std::string response =
            md5(ha1(user, pass) + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + h2);
        return "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" + uri +
               "\", response=\"" + response + "\", qop=" + (quote_qop ? "\"" + qop + "\"" : qop) + ", nc=" + nc +
               ", cnonce=\"" + cnonce + "\"" + extra;
    }
};

// Knows one user and hands out the hash of name, realm and password, never the password itself;
// nullopt means an unknown user.
DigestAuth::Ha1Lookup users() {
    return [](const std::string& user) -> std::optional<std::string> {
        if (user == "op") return ha1("op", "s3cret");
        return std::nullopt;
    };
}

using V = DigestAuth::Verdict;

TEST(DigestAuth, AnAnswerWorksOnceForItsOwnRequest) {
    DigestAuth d(kRealm, kLifetimeMs);
    const std::string nonce = d.newNonce(kT0);
    Answer a;
    const std::string captured = a.header(nonce);
    EXPECT_EQ(d.verify(captured, "POST", "/api/tasks", users(), kT0 + 10), V::Accepted);
    // The same header again: replayed, whatever the body (the body is not in it).
    EXPECT_EQ(d.verify(captured, "POST", "/api/tasks", users(), kT0 + 20), V::Refused);
    // For another target or method than the one it names.
    Answer b = a;
    b.nc = "00000002";
    // The response is right for the uri the answer names, but that uri lacks the query of the
    // request.
    EXPECT_EQ(d.verify(b.header(nonce), "POST", "/api/tasks?script_name=x.js", users(), kT0 + 30), V::Refused);
    EXPECT_EQ(d.verify(b.header(nonce), "PUT", "/api/tasks", users(), kT0 + 30), V::Refused);
    // The honest next request with the next count.
    EXPECT_EQ(d.verify(b.header(nonce), "POST", "/api/tasks", users(), kT0 + 40), V::Accepted);
    // A query named in the answer must be the request's.
    Answer q = a;
    q.nc = "00000003";
    q.uri = "/api/tasks?script_name=a%20b.js";
    EXPECT_EQ(d.verify(q.header(nonce), "POST", "/api/tasks?script_name=a%20b.js", users(), kT0 + 50), V::Accepted);
    // The path is compared as the server decodes it.
    Answer p = a;
    p.nc = "00000004";
    // %74 is the letter t, so this decodes to /api/tasks, while the response is hashed over the
    // undecoded text.
    p.uri = "/api/%74asks";
    EXPECT_EQ(d.verify(p.header(nonce), "POST", "/api/tasks", users(), kT0 + 60), V::Accepted);
}

TEST(DigestAuth, CountsMayArriveOutOfOrderButNeverTwice) {
    DigestAuth d(kRealm, kLifetimeMs);
    const std::string nonce = d.newNonce(kT0);
    // Sends a correct answer with the given count on the shared nonce. Counts travel as eight hex
    // digits, so 200 becomes 000000c8; buf has one more byte for the terminator.
    auto at = [&](unsigned nc) {
        Answer a;
        char buf[9];
        snprintf(buf, sizeof buf, "%08x", nc);
        a.nc = buf;
        return d.verify(a.header(nonce), "POST", "/api/tasks", users(), kT0 + 1);
    };
    EXPECT_EQ(at(3), V::Accepted);
    EXPECT_EQ(at(1), V::Accepted);  // parallel requests of a browser
    EXPECT_EQ(at(2), V::Accepted);
    EXPECT_EQ(at(2), V::Refused);
    EXPECT_EQ(at(200), V::Accepted);
    // The highest count seen is 200, and the 64 counts from 137 to 200 can still be told apart.
    // 137 is the last one inside; 136 is refused although it was never used.
    EXPECT_EQ(at(200 - 63), V::Accepted);
    EXPECT_EQ(at(200 - 64), V::Refused);  // too far behind to tell
    EXPECT_EQ(at(3), V::Refused);
    EXPECT_EQ(at(0), V::Refused);
}

TEST(DigestAuth, NoncesExpireAndCannotBeMadeUp) {
    DigestAuth d(kRealm, kLifetimeMs);
    const std::string nonce = d.newNonce(kT0);
    Answer a;
    // The lifetime includes its last millisecond: 1060000 is accepted, 1060001 is not.
    EXPECT_EQ(d.verify(a.header(nonce), "POST", "/api/tasks", users(), kT0 + kLifetimeMs), V::Accepted);
    a.nc = "00000002";
    // Outdated: right password, the client is told to take a new nonce.
    EXPECT_EQ(d.verify(a.header(nonce), "POST", "/api/tasks", users(), kT0 + kLifetimeMs + 1), V::Stale);
    Answer wrong = a;
    wrong.pass = "guess";
    // Stale is only told to a client that proved the password; a wrong one is refused even on an
    // outdated nonce.
    EXPECT_EQ(d.verify(wrong.header(nonce), "POST", "/api/tasks", users(), kT0 + kLifetimeMs + 1), V::Refused);

    // Nonces of another process, altered ones, and the old numeric kind.
    DigestAuth other(kRealm, kLifetimeMs);
    std::string altered = nonce;
    // Picks a digit that differs from the present one in either case, so the nonce surely changes.
    altered[15] = altered[15] == '0' ? '1' : '0';  // a later issue time
    for (const std::string& n : {other.newNonce(kT0), altered, std::string("1234567890"), std::string()}) {
        SCOPED_TRACE(n);
        // Each response is computed over the very nonce it names, so the hash matches and the
        // nonce itself is the reason for refusal.
        EXPECT_EQ(d.verify(a.header(n), "POST", "/api/tasks", users(), kT0 + 1), V::Refused);
    }
    // Issued "later" than now.
    const std::string future = d.newNonce(kT0 + 5000);
    EXPECT_EQ(d.verify(a.header(future), "POST", "/api/tasks", users(), kT0), V::Refused);
}

TEST(DigestAuth, AnswersThatCannotBeCheckedAreRefused) {
    DigestAuth d(kRealm, kLifetimeMs);
    const std::string nonce = d.newNonce(kT0);
    auto verdict = [&](const Answer& a) { return d.verify(a.header(nonce), "POST", "/api/tasks", users(), kT0 + 1); };
    Answer ok;
    ok.quote_qop = true;
    ok.extra = ", algorithm=MD5, opaque=\"x\"";
    EXPECT_EQ(verdict(ok), V::Accepted);
    // Each answer differs from a good one in one field.
    struct Bad {
        const char* what;
        void (*change)(Answer&);
    };
    const Bad bad[] = {
        {"realm", [](Answer& a) { a.realm = "Other"; }},
        {"qop", [](Answer& a) { a.qop = "auth-int"; }},
        {"algorithm", [](Answer& a) { a.extra = ", algorithm=MD5-sess"; }},
        {"short count", [](Answer& a) { a.nc = "4"; }},
        {"user", [](Answer& a) { a.user = "nobody"; }},
        {"password", [](Answer& a) { a.pass = "wrong"; }},
    };
    // Count 1 went to the accepted answer above. Each row gets a count of its own, so no refusal
    // can be put down to reuse.
    unsigned nc = 2;
    for (const Bad& b : bad) {
        Answer a;
        char count[9];
        snprintf(count, sizeof count, "%08x", nc++);
        a.nc = count;
        // Runs after the count is set so that a row can replace it: "short count" turns 00000005
        // into 4.
        b.change(a);
        EXPECT_EQ(verdict(a), V::Refused) << b.what;
    }
    // Without qop (the old form) no count can be checked.
    const std::string h2 = md5("POST:/api/tasks");
    // The response is correct for the form without qop, count and cnonce, so only their absence
    // can cause the refusal.
    const std::string old = "Digest username=\"op\", realm=\"Password Required\", nonce=\"" + nonce +
                            "\", uri=\"/api/tasks\", response=\"" + md5(ha1("op", "s3cret") + ":" + nonce + ":" + h2) +
                            "\"";
    EXPECT_EQ(d.verify(old, "POST", "/api/tasks", users(), kT0 + 1), V::Refused);
    for (const char* text : {"Basic b3A6czNjcmV0", "Digest", "Digest username=\"op", "Digest a=1, a=2", "Digestx a=1"})
        EXPECT_EQ(d.verify(text, "POST", "/api/tasks", users(), kT0 + 1), V::Refused) << text;
    // An empty header is Missing, kept apart from an answer that was given but is wrong.
    EXPECT_EQ(d.verify("", "POST", "/api/tasks", users(), kT0 + 1), V::Missing);
}

TEST(DigestAuth, RememberedNoncesAreBoundedByRetiringTheOldest) {
    DigestAuth d(kRealm, kLifetimeMs);
    Answer a;
    const std::string first = d.newNonce(kT0);
    EXPECT_EQ(d.verify(a.header(first), "GET", "/api/tasks", users(), kT0), V::Refused);  // method differs
    a.method = "GET";
    EXPECT_EQ(d.verify(a.header(first), "GET", "/api/tasks", users(), kT0), V::Accepted);
    // Starts at 1 because first already takes a place; after the loop exactly kMaxTrackedNonces
    // are in use. Counts belong to a nonce, so 00000001 works for each.
    for (size_t i = 1; i < DigestAuth::kMaxTrackedNonces; i++)
        ASSERT_EQ(d.verify(a.header(d.newNonce(kT0)), "GET", "/api/tasks", users(), kT0), V::Accepted);
    const std::string second_oldest_next = d.newNonce(kT0);
    // One more nonce in use pushes the first out: it becomes outdated rather
    // than forgotten, so its used counts cannot come back.
    EXPECT_EQ(d.verify(a.header(second_oldest_next), "GET", "/api/tasks", users(), kT0), V::Accepted);
    Answer next = a;
    next.nc = "00000002";
    // Stale even with an unused count, and the used count below gets the same verdict instead of
    // being accepted again.
    EXPECT_EQ(d.verify(next.header(first), "GET", "/api/tasks", users(), kT0), V::Stale);
    EXPECT_EQ(d.verify(a.header(first), "GET", "/api/tasks", users(), kT0), V::Stale);
    // Nonces past their lifetime are forgotten on the way.
    const std::string late = d.newNonce(kT0 + kLifetimeMs + 1);
    // At this time the nonces issued at kT0 are one millisecond past their lifetime.
    EXPECT_EQ(d.verify(a.header(late), "GET", "/api/tasks", users(), kT0 + kLifetimeMs + 1), V::Accepted);
}

TEST(DigestAuth, PasswordsFileLines) {
    testutil::TempDir tmp;
    const std::string file = tmp.file("passwords");
    // Covers a comment, an empty line, one user in two realms, a CRLF ending, a name that begins
    // with another, a hash of the wrong length and one in capitals.
    testutil::writeFile(file,
                        "# operators\n"
                        "\n"
                        "op:Other:" + ha1("op", "x") + "\n" +
                        "op:Password Required:" + ha1("op", "s3cret") + "\r\n" +
                        "opx:Password Required:" + ha1("opx", "y") + "\n" +
                        "short:Password Required:abc\n" +
                        "UP:Password Required:" + std::string(32, 'A') + "\n");
    EXPECT_EQ(DigestAuth::lookupHa1(file, kRealm, "op"), ha1("op", "s3cret"));
    // Hashes come back in lower case however the file spells them.
    EXPECT_EQ(DigestAuth::lookupHa1(file, kRealm, "UP"), std::string(32, 'a'));
    // Names must match whole: "o" is only the start of "op".
    EXPECT_EQ(DigestAuth::lookupHa1(file, kRealm, "o"), std::nullopt);
    EXPECT_EQ(DigestAuth::lookupHa1(file, kRealm, "short"), std::nullopt);
    EXPECT_EQ(DigestAuth::lookupHa1(file, "Other", "op"), ha1("op", "x"));
    EXPECT_EQ(DigestAuth::lookupHa1(tmp.file("none"), kRealm, "op"), std::nullopt);
}

// Reads in binary so that line endings count in the comparison. A file that cannot be opened gives
// an empty string.
std::string fileText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(DigestAuth, StoredPasswordsAreTheOnesLookedUp) {
    testutil::TempDir tmp;
    const std::string file = tmp.file("passwords");
    testutil::writeFile(file, "# operators\nop:Other:" + ha1("op", "x") + "\nop:Password Required:" +
                                  std::string(32, 'b') + "\r\n");
    // Replaces the entry already there for this realm. A colon is fine in a password, since only
    // its hash is stored, but not in a user name, where it separates the fields.
    EXPECT_TRUE(DigestAuth::storePassword(file, kRealm, "op", std::string("s3cret: with colon")));
    EXPECT_TRUE(DigestAuth::storePassword(file, kRealm, "new", std::string("pw")));
    EXPECT_EQ(DigestAuth::lookupHa1(file, kRealm, "op"), ha1("op", "s3cret: with colon"));
    EXPECT_EQ(DigestAuth::lookupHa1(file, kRealm, "new"), ha1("new", "pw"));
    EXPECT_EQ(DigestAuth::lookupHa1(file, "Other", "op"), ha1("op", "x"));  // other realms stay
    // nullopt in place of a password removes the user's entry, in this realm only.
    EXPECT_TRUE(DigestAuth::storePassword(file, kRealm, "op", std::nullopt));
    EXPECT_EQ(DigestAuth::lookupHa1(file, kRealm, "op"), std::nullopt);
    EXPECT_EQ(DigestAuth::lookupHa1(file, kRealm, "new"), ha1("new", "pw"));
    EXPECT_EQ(DigestAuth::lookupHa1(file, "Other", "op"), ha1("op", "x"));
    // What one line cannot hold is refused, and the file stays as it was.
    const std::string before = fileText(file);
    // rfind from position 0 can match only at the start, so this checks that the comment line
    // outlived the three changes.
    EXPECT_EQ(before.rfind("# operators\n", 0), 0u);
    for (const std::string& user : {std::string(""), std::string("a:b"), std::string("a\nb"), std::string("a\x7f")})
        EXPECT_FALSE(DigestAuth::storePassword(file, kRealm, user, std::string("pw"))) << user;
    for (const std::string& pw : {std::string(""), std::string("p\nw"), std::string("p\tw")})
        EXPECT_FALSE(DigestAuth::storePassword(file, kRealm, "x", pw)) << pw;
    EXPECT_EQ(fileText(file), before);
    // A folder that does not exist cannot take the file.
    EXPECT_FALSE(DigestAuth::storePassword(tmp.file("no/passwords"), kRealm, "x", std::string("pw")));
}

TEST(DigestAuth, ChallengeNamesRealmQopAndStale) {
    DigestAuth d(kRealm, kLifetimeMs);
    const std::string fresh = d.challengeHeader(kT0, false);
    EXPECT_EQ(fresh.rfind("Digest realm=\"Password Required\", qop=\"auth\", algorithm=MD5, nonce=\"", 0), 0u);
    EXPECT_EQ(fresh.find("stale"), std::string::npos);
    EXPECT_NE(d.challengeHeader(kT0, true).find(", stale=true"), std::string::npos);
    // Two nonces of the same millisecond still differ; the loop that fills the table with nonces
    // of kT0 relies on this.
    EXPECT_NE(d.newNonce(kT0), d.newNonce(kT0));
}

} // namespace
