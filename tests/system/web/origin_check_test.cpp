// Which header sets a browser sends from a page of another origin.
#include "system/web/origin_check.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* origin;
    const char* referer;
    const char* host;
    const char* fetch_site;
    bool tls;
    bool other;
};

TEST(OriginCheck, HeaderSets) {
    const Case cases[] = {
        // Programs that are no browser name no page.
        {nullptr, nullptr, "127.0.0.1:8001", nullptr, false, false},
        {nullptr, nullptr, nullptr, nullptr, false, false},
        // The server's own pages.
        {"http://127.0.0.1:8001", nullptr, "127.0.0.1:8001", "same-origin", false, false},
        {"HTTP://LocalHost:8001", nullptr, "localhost:8001", nullptr, false, false},
        {"http://[::1]:8001", nullptr, "[::1]:8001", nullptr, false, false},
        {"http://radio.lan", nullptr, "radio.lan:80", nullptr, false, false},
        {"https://radio.lan", nullptr, "radio.lan", nullptr, true, false},
        {nullptr, "http://127.0.0.1:8080/index.html?x=1", "127.0.0.1:8080", nullptr, false, false},
        {nullptr, "http://127.0.0.1:8080", "127.0.0.1:8080", nullptr, false, false},
        // One loopback port under two of its names, whatever the browser calls them.
        {"http://localhost:8001", nullptr, "127.0.0.1:8001", nullptr, false, false},
        {"http://localhost:8001", nullptr, "127.0.0.1:8001", "cross-site", false, false},
        {"http://127.0.0.1:8001", nullptr, "localhost:8001", "cross-site", false, false},
        {"http://localhost.:8001", nullptr, "[::1]:8001", "cross-site", false, false},
        {nullptr, "http://127.0.0.1:8001/x.html", "localhost:8001", "cross-site", false, false},
        // ... but not another port, scheme or host.
        {"http://localhost:8001", nullptr, "127.0.0.1:9000", nullptr, false, true},
        {"https://localhost:8001", nullptr, "127.0.0.1:8001", nullptr, false, true},
        {"http://localhost:8001", nullptr, "radio.lan:8001", nullptr, false, true},
        {"http://localhost.evil.example:8001", nullptr, "127.0.0.1:8001", "cross-site", false, true},
        {"http://127.0.0.1.evil.example:8001", nullptr, "localhost:8001", nullptr, false, true},
        // A typed address or a bookmark.
        {nullptr, nullptr, "127.0.0.1:8080", "none", false, false},
        // Another port, host or scheme.
        {"http://127.0.0.1:9000", nullptr, "127.0.0.1:8001", nullptr, false, true},
        {"https://127.0.0.1:8001", nullptr, "127.0.0.1:8001", nullptr, false, true},
        {"http://radio.lan", nullptr, "radio.lan", nullptr, true, true},
        {nullptr, "http://127.0.0.1:9000/attack.html", "127.0.0.1:8001", nullptr, false, true},
        // The Origin wins over the Referer.
        {"http://127.0.0.1:9000", "http://127.0.0.1:8001/", "127.0.0.1:8001", nullptr, false, true},
        // Opaque and malformed origins.
        {"null", nullptr, "127.0.0.1:8001", nullptr, false, true},
        {"", nullptr, "127.0.0.1:8001", nullptr, false, true},
        {"http://127.0.0.1:8001/", nullptr, "127.0.0.1:8001", nullptr, false, true},
        {"http://user@127.0.0.1:8001", nullptr, "127.0.0.1:8001", nullptr, false, true},
        {"http://127.0.0.1:99999", nullptr, "127.0.0.1:99999", nullptr, false, true},
        {"file://", nullptr, "127.0.0.1:8001", nullptr, false, true},
        // A page but no Host to compare it with.
        {"http://127.0.0.1:8001", nullptr, nullptr, nullptr, false, true},
        // The browser's own verdict, whatever else is sent.
        {nullptr, nullptr, "127.0.0.1:8001", "cross-site", false, true},
        {nullptr, nullptr, "127.0.0.1:8001", "Same-Site", false, true},
        {"http://127.0.0.1:8001", nullptr, "127.0.0.1:8001", "cross-site", false, true},
    };
    for (const Case& c : cases) {
        origincheck::RequestHeaders h;
        h.origin = c.origin;
        h.referer = c.referer;
        h.host = c.host;
        h.fetch_site = c.fetch_site;
        h.tls = c.tls;
        EXPECT_EQ(origincheck::fromOtherOrigin(h), c.other)
            << (c.origin ? c.origin : "-") << " | " << (c.referer ? c.referer : "-") << " | "
            << (c.host ? c.host : "-") << " | " << (c.fetch_site ? c.fetch_site : "-");
    }
}

} // namespace
