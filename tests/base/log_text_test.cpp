// Repeating warnings said once (LogLimit) and URLs made safe to log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/log_limit.h"
#include "base/url_mask.h"

namespace {

// What a LogLimit prints, read back as lines.
class Sink {
public:
    Sink() : f_(open_memstream(&buf_, &len_)) {}
    ~Sink() {
        if (f_) fclose(f_);
        free(buf_);
    }
    FILE* file() { return f_; }
    std::vector<std::string> lines() {
        fflush(f_);
        std::vector<std::string> out;
        std::string text(buf_ ? buf_ : "", len_);
        size_t at = 0;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            if (nl == std::string::npos) nl = text.size();
            out.push_back(text.substr(at, nl - at));
            at = nl + 1;
        }
        return out;
    }

private:
    char* buf_ = nullptr;
    size_t len_ = 0;
    FILE* f_;
};

TEST(LogLimit, AFloodSaysItsFirstLineAndOneSummaryAtTheEnd) {
    Sink sink;
    {
        LogLimit limit;  // 10 s
        for (int i = 0; i < 100000; i++) limit.print(sink.file(), "queue %s is full (%d)\n", "iq", i);
        EXPECT_EQ(limit.occurrences(), 100000u);
        ASSERT_EQ(sink.lines().size(), 1u);
        EXPECT_EQ(sink.lines()[0], "queue iq is full (0)");
    }
    // The end of the source says how many were held back.
    const std::vector<std::string> lines = sink.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("queue iq is full (0) [99999 more like this since ", 0), 0u) << lines[1];
}

TEST(LogLimit, OneLinePerIntervalCarriesTheCountHeldBack) {
    Sink sink;
    LogLimit limit(20);
    limit.print(sink.file(), "overflow\n");
    limit.print(sink.file(), "overflow\n");
    limit.print(sink.file(), "overflow\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    limit.print(sink.file(), "overflow\n");
    std::vector<std::string> lines = sink.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "overflow");
    EXPECT_EQ(lines[1].rfind("overflow [2 more like this since ", 0), 0u) << lines[1];
    // Nothing held back: the source's end adds nothing.
    limit.flush();
    EXPECT_EQ(sink.lines().size(), 2u);
}

TEST(LogLimit, CountsForCallersThatWriteTheirOwnLines) {
    LogLimit limit(20);
    uint64_t held = 99;
    int64_t since = 0;
    ASSERT_TRUE(limit.admit(&held, &since));
    EXPECT_EQ(held, 0u);
    EXPECT_GT(since, 0);
    for (int i = 0; i < 5; i++) EXPECT_FALSE(limit.admit());
    EXPECT_EQ(limit.takeDue(), 0u);  // the interval has not run out
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    int64_t due_since = 0;
    EXPECT_EQ(limit.takeDue(&due_since), 5u);
    EXPECT_EQ(due_since, since);
    EXPECT_EQ(limit.takeDue(), 0u);
    EXPECT_FALSE(limit.admit());  // counted as said just now
    EXPECT_EQ(limit.takeHeld(), 1u);
    EXPECT_EQ(limit.occurrences(), 7u);
}

TEST(LogLimit, ABurstAllowsAFewLinesPerInterval) {
    Sink sink;
    {
        LogLimit limit(LogLimit::kIntervalMs, 3);
        for (int i = 0; i < 1000; i++) limit.print(sink.file(), "refused %d\n", i);
    }
    const std::vector<std::string> lines = sink.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "refused 0");
    EXPECT_EQ(lines[2], "refused 2");
    EXPECT_EQ(lines[3].rfind("refused 2 [997 more like this since ", 0), 0u) << lines[3];
}

TEST(LogLimit, ARetryLoopGetsItsBurstOnceThenOneLineAWindow) {
    Sink sink;
    LogLimit limit(100, 3);
    // A call failing every 10 ms for 3.5 windows: the burst, then about one
    // line a window (a burst every window would say 12).
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(350);
    while (std::chrono::steady_clock::now() < end) {
        limit.print(sink.file(), "refused\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const size_t looped = sink.lines().size();
    EXPECT_GE(looped, 4u);
    EXPECT_LE(looped, 8u);
    // Heard again after a quiet spell longer than a window: the burst again.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    for (int i = 0; i < 5; i++) limit.print(sink.file(), "refused\n");
    EXPECT_EQ(sink.lines().size(), looped + 3);
}

TEST(LogLimit, ThreadsReportingForOneSourceSayOneLine) {
    Sink sink;
    LogLimit limit;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++) limit.print(sink.file(), "box is full\n");
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(limit.occurrences(), 40000u);
    EXPECT_EQ(sink.lines(), std::vector<std::string>{"box is full"});
}

TEST(LogLimit, EachKeyIsNamedOnceThenCountedOnItsOwn) {
    Sink sink;
    {
        LogLimit limit;  // one line a window per key
        // Eight saves to eight paths, each retried: all eight named.
        for (int round = 0; round < 3; round++)
            for (int i = 0; i < 8; i++) {
                const std::string path = "missing/f" + std::to_string(i) + ".wav";
                limit.printFor(sink.file(), path, "cannot create %s\n", path.c_str());
            }
        std::vector<std::string> lines = sink.lines();
        ASSERT_EQ(lines.size(), 8u);
        for (int i = 0; i < 8; i++) EXPECT_EQ(lines[size_t(i)], "cannot create missing/f" + std::to_string(i) + ".wav");
        // Lines without a key have their own count.
        limit.print(sink.file(), "no key\n");
        limit.print(sink.file(), "no key\n");
        EXPECT_EQ(sink.lines().size(), 9u);
    }
    // The end says each key's count on its own line.
    const std::vector<std::string> lines = sink.lines();
    ASSERT_EQ(lines.size(), 9u + 9u);
    for (int i = 0; i < 8; i++) {
        const std::string want = "cannot create missing/f" + std::to_string(i) + ".wav [2 more like this since ";
        const auto said = [&](const std::string& l) { return l.rfind(want, 0) == 0; };
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), said), 1) << want;
    }
    EXPECT_EQ(lines.back().rfind("no key [1 more like this since ", 0), 0u) << lines.back();
}

// Each key's lines in what a sink got: its first line, then its count.
struct KeyLines {
    int named = 0;
    int counted = 0;
};

std::vector<KeyLines> linesPerKey(const std::vector<std::string>& lines, int keys) {
    std::vector<KeyLines> per{size_t(keys)};
    for (const std::string& l : lines) {
        int k = -1;
        char rest = 0;
        if (sscanf(l.c_str(), "cannot open f%d.wav%c", &k, &rest) < 1 || k < 0 || k >= keys) continue;
        if (rest == 0) per[size_t(k)].named++;
        else if (l.find(" [1 more like this since ") != std::string::npos) per[size_t(k)].counted++;
    }
    return per;
}

TEST(LogLimit, EveryKeyIsNamedOnceAndItsRepeatsCounted) {
    // 40 failing paths named 39, 5,000 named 48: the rest shared one count.
    for (int keys : {40, 5000, int(LogLimit::kMaxKeys) + 40}) {
        SCOPED_TRACE(keys);
        Sink sink;
        {
            LogLimit limit;
            for (int round = 0; round < 2; round++)
                for (int i = 0; i < keys; i++) {
                    const std::string path = "f" + std::to_string(i) + ".wav";
                    limit.printFor(sink.file(), path, "cannot open %s\n", path.c_str());
                }
            EXPECT_LE(limit.keysRemembered(), LogLimit::kMaxKeys);
            EXPECT_EQ(limit.occurrences(), uint64_t(2 * keys));
            if (keys <= int(LogLimit::kMaxKeys)) {
                // All named, in order, nothing more while they repeat.
                const std::vector<std::string> lines = sink.lines();
                ASSERT_EQ(lines.size(), size_t(keys));
                EXPECT_EQ(lines.front(), "cannot open f0.wav");
                EXPECT_EQ(lines.back(), "cannot open f" + std::to_string(keys - 1) + ".wav");
            }
        }
        // Each key named once and its repeat counted once; past the bound a
        // key's second round finds it forgotten and names it again, its
        // count said when it was forgotten.
        const std::vector<KeyLines> per = linesPerKey(sink.lines(), keys);
        for (int i = 0; i < keys; i++) {
            const KeyLines& k = per[size_t(i)];
            if (keys <= int(LogLimit::kMaxKeys)) {
                ASSERT_EQ(k.named, 1) << i;
                ASSERT_EQ(k.counted, 1) << i;
            } else {
                ASSERT_EQ(k.named, 2) << i;
                ASSERT_EQ(k.counted, 0) << i;
            }
        }
    }
}

TEST(LogLimit, AKeyForgottenPastTheBoundSaysItsCountFirst) {
    Sink sink;
    LogLimit limit;
    const int keys = int(LogLimit::kMaxKeys) + 40;
    // Each key fails twice in a row: named, then one held back.
    for (int i = 0; i < keys; i++)
        for (int twice = 0; twice < 2; twice++) {
            const std::string path = "f" + std::to_string(i) + ".wav";
            limit.printFor(sink.file(), path, "cannot open %s\n", path.c_str());
        }
    EXPECT_EQ(limit.keysRemembered(), LogLimit::kMaxKeys);
    // The 40 heard longest ago made room, their counts said as they went.
    std::vector<KeyLines> per = linesPerKey(sink.lines(), keys);
    for (int i = 0; i < keys; i++) {
        ASSERT_EQ(per[size_t(i)].named, 1) << i;
        ASSERT_EQ(per[size_t(i)].counted, i < 40 ? 1 : 0) << i;
    }
    ASSERT_EQ(sink.lines()[1], "cannot open f1.wav");
    limit.flush();
    per = linesPerKey(sink.lines(), keys);
    for (int i = 0; i < keys; i++) ASSERT_EQ(per[size_t(i)].counted, 1) << i;
}

TEST(LogLimit, KeysGoneQuietWithNothingHeldAreForgotten) {
    Sink sink;
    // Long enough for the first key to stay remembered while the others are
    // said, also under a sanitizer on a loaded machine.
    LogLimit quiet(500);
    for (int i = 0; i < 100; i++) quiet.printFor(sink.file(), "q" + std::to_string(i), "quiet\n");
    quiet.printFor(sink.file(), "busy", "busy\n");
    quiet.printFor(sink.file(), "busy", "busy\n");  // held back
    EXPECT_EQ(quiet.keysRemembered(), 101u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const size_t before = sink.lines().size();
    quiet.printFor(sink.file(), "new", "new key\n");
    // The quiet ones are gone; the one with a count kept it.
    EXPECT_EQ(quiet.keysRemembered(), 2u);
    quiet.printFor(sink.file(), "q0", "quiet again\n");
    std::vector<std::string> lines = sink.lines();
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines[before], "new key");
    EXPECT_EQ(lines[before + 1], "quiet again");
    quiet.flush();
    lines = sink.lines();
    ASSERT_EQ(lines.size(), before + 3);
    EXPECT_EQ(lines.back().rfind("busy [1 more like this since ", 0), 0u) << lines.back();
}

TEST(LogLimit, ALongKeyIsKeptShortButStillTellsKeysApart) {
    Sink sink;
    LogLimit limit;
    const std::string stem(100000, 'a');
    limit.printFor(sink.file(), stem + "1", "one\n");
    limit.printFor(sink.file(), stem + "2", "two\n");
    limit.printFor(sink.file(), stem + "1", "one\n");
    EXPECT_EQ(sink.lines(), (std::vector<std::string>{"one", "two"}));
}

TEST(UrlMask, PasswordsOfUrlsAreMasked) {
    struct Case {
        const char* text;
        const char* logged;
    };
    const Case cases[] = {
        {"http://user:pass@host/path", "http://user:***@host/path"},
        {"unable to request data from [http://u:s3cr%40t@127.0.0.1:8080/a?b=c]",
         "unable to request data from [http://u:***@127.0.0.1:8080/a?b=c]"},
        {"ftp://me:p@ss@files/x", "ftp://me:***@files/x"},  // the last '@' ends the password
        {"a https://a:b@h and tcp://c:d@e:1", "a https://a:***@h and tcp://c:***@e:1"},
        {"http://user@host/", "http://user@host/"},  // no password
        {"http://host:8080/x@y", "http://host:8080/x@y"},  // '@' in the path
        {"http://host/?u=a:b@c", "http://host/?u=a:b@c"},
        {"http://:pw@host", "http://:***@host"},
        {"http://user:@host", "http://user:@host"},
        {"no url here: a:b@c", "no url here: a:b@c"},
        {"x://", "x://"},
        {"http:///a:b@c", "http:///a:b@c"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(maskUrlCredentials(c.text), c.logged) << c.text;
}

} // namespace
