// HTTP digest login (MD5, qop "auth") against a passwords file of lines
// "user:realm:ha1", with nonces of our own: a captured Authorization header
// works once. Each nonce carries its issue time and a signature made with a
// secret of the process, so forged or outdated nonces cost no memory; a
// nonce expires after its lifetime, each of its nonce counts is accepted
// once, and the "uri" of the answer must be the request's own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

struct mg_connection;

class DigestAuth {
public:
    static constexpr int64_t kDefaultNonceLifetimeS = 60;
    // Nonces whose counts are remembered; beyond it the oldest is retired.
    static constexpr size_t kMaxTrackedNonces = 16384;
    // How far below the highest count seen a late count may still come.
    static constexpr uint64_t kCountWindow = 64;

    enum class Verdict { Accepted, Missing, Refused, Stale };

    // The user's HA1 (hex of MD5 "user:realm:password"), none when unknown.
    using Ha1Lookup = std::function<std::optional<std::string>(const std::string& user)>;

    DigestAuth(std::string realm, int64_t nonceLifetimeMs);

    // Checks the request's Authorization header against the passwords file.
    Verdict check(mg_connection* conn, const std::string& passwordsFile);
    // Answers 401 with a fresh nonce; stale tells the client that its
    // answer was right but its nonce outdated, so it retries unasked.
    void challenge(mg_connection* conn, bool stale);
    // check(); on anything but Accepted the challenge is sent.
    bool authorize(mg_connection* conn, const std::string& passwordsFile);

    // The parts, with the time given (ms of a steady clock).
    std::string newNonce(int64_t nowMs);
    // target: the request target as sent (path and query string).
    Verdict verify(const std::string& authorization, const std::string& method, const std::string& target,
                   const Ha1Lookup& ha1, int64_t nowMs);
    // The challenge header's value for a fresh nonce.
    std::string challengeHeader(int64_t nowMs, bool stale);

    // HA1 of `user` in a passwords file (lines "user:realm:ha1"); none when
    // the file cannot be read or holds no such line.
    static std::optional<std::string> lookupHa1(const std::string& file, const std::string& realm,
                                                const std::string& user);
    // Gives `user` the password (a new or replaced line "user:realm:ha1")
    // or, with none, removes the user's line; other lines stay as they are.
    // The file is rewritten whole through a file beside it. False for a
    // user name the file cannot hold (empty, ':' or a control character),
    // an empty password or one with a control character, or a file that
    // cannot be written.
    static bool storePassword(const std::string& file, const std::string& realm, const std::string& user,
                              const std::optional<std::string>& password);
    // The request target of a connection: path (as the client wrote it,
    // percent escapes decoded) and "?query" when there is one.
    static std::string requestTarget(mg_connection* conn);

    const std::string& realm() const { return realm_; }

private:
    struct Counts {
        uint64_t highest = 0;
        uint64_t seen = 0;  // bit i: count highest - i has been used
    };
    enum class NonceState { Valid, Stale, Forged };
    NonceState nonceState(const std::string& nonce, int64_t nowMs);
    std::string signature(const std::string& stamp) const;
    bool takeCount(const std::string& nonce, uint64_t nc, int64_t nowMs);

    const std::string realm_;
    const int64_t lifetime_ms_;
    std::string secret_;
    std::mutex mutex_;
    uint64_t issued_ = 0;
    std::map<std::string, Counts> counts_;  // by nonce, which sorts by issue time
    std::string retired_below_;             // stamps up to this one are outdated
};
