// The transition-key matcher: the same answers as the library's ECMAScript
// expressions on keys both read alike, refusals of keys that would nest or
// grow without bound, and matches that end on a stop or at the step budget.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "base/stop_query.h"
#include "fsm/event_pattern.h"

namespace {

// A random key over a few letters with every construct the two read alike.
// Inside lookaheads no assertions: the library takes the lookahead's start
// for the start of the name.
class KeyGen {
public:
    explicit KeyGen(uint32_t seed) : rng_(seed) {}

    std::string key() {
        groups_ = 0;
        return alternation(0);
    }
    std::string name() {
        std::string s;
        const int n = int(rng_() % 8);
        for (int i = 0; i < n; i++) s += "ab-_ c"[rng_() % 6];
        return s;
    }

private:
    int pick(int n) { return int(rng_() % uint32_t(n)); }

    std::string alternation(int depth) {
        std::string s = sequence(depth);
        while (pick(5) == 0) s += "|" + sequence(depth);
        return s;
    }
    std::string lookahead(int depth, const char* open) {
        looking_++;
        std::string s = open + alternation(depth + 1) + ")";
        looking_--;
        return s;
    }
    std::string sequence(int depth) {
        std::string s;
        const int n = 1 + pick(3);
        for (int i = 0; i < n; i++) s += quantified(depth);
        return s;
    }
    std::string quantified(int depth) {
        static const char* kQuant[] = {"", "", "", "*", "+", "?", "{2}", "{1,2}", "{0,}", "*?", "+?", "??"};
        std::string a = atom(depth);
        if (a[0] == '^' || a[0] == '$' || a.rfind("\\b", 0) == 0 || a.rfind("\\B", 0) == 0 ||
            a.rfind("(?=", 0) == 0 || a.rfind("(?!", 0) == 0)
            return a;
        return a + kQuant[pick(12)];
    }
    std::string atom(int depth) {
        switch (pick(depth < 3 ? 16 : 11)) {
        case 0: case 1: case 2: return std::string(1, "ab"[pick(2)]);
        case 3: return ".";
        case 4: return std::string("[") + (pick(2) ? "^" : "") + "a-b" + (pick(2) ? "_" : "") + "]";
        case 5: return std::string("\\") + "wWdDsS"[pick(6)];
        case 6: return looking_ ? "a" : std::string("\\") + "bB"[pick(2)];
        case 7: return looking_ ? "b" : pick(2) ? "^" : "$";
        case 8: return "[\\w-]";
        case 9: return "\\-";
        case 10: return "c";
        case 11: groups_++; return "(" + alternation(depth + 1) + ")";
        case 12: return "(?:" + alternation(depth + 1) + ")";
        case 13: return lookahead(depth, "(?=");
        case 14: return lookahead(depth, "(?!");
        default: return "(" + sequence(depth + 1) + ")";
        }
    }

    std::mt19937 rng_;
    int groups_ = 0;
    int looking_ = 0;
};

TEST(EventPattern, AnswersAsTheLibraryOnRandomKeys) {
    KeyGen gen(12345);
    int compared = 0;
    for (int k = 0; k < 3000; k++) {
        const std::string key = gen.key();
        std::regex lib;
        try {
            // The library's thread mode: its backtracking takes minutes on some keys.
            lib = std::regex(key, std::regex::ECMAScript | std::regex_constants::__polynomial);
        } catch (const std::regex_error&) {
            EXPECT_THROW(EventPattern{key}, std::regex_error) << key;
            continue;
        }
        EventPattern mine(key);
        for (int j = 0; j < 12; j++) {
            const std::string name = gen.name();
            const bool want = !name.empty() && std::regex_match(name, lib);
            ASSERT_EQ(mine.matchesWhole(name), want) << "key " << key << " name '" << name << "'";
            compared++;
        }
    }
    EXPECT_GT(compared, 20000);
}

struct Case {
    const char* key;
    const char* name;
    bool match;
};

TEST(EventPattern, ConstructsAsTheLibraryReadsThem) {
    const Case cases[] = {
        {"a**", "aaa", true},           {"x{1}{2}", "xx", true},     {"x{1}{2}", "x", false},
        {"[]a]", "]", false},           {"[^]", "\n", true},         {"[a-]", "-", true},
        {"[-a]", "-", true},            {"[a-c-e]", "-", true},      {"[\\]]", "]", true},
        {"\\.", ".", true},             {"[.]", "a", false},         {"\\x41", "A", true},
        {"\\u0041", "A", true},         {"[[:alpha:]]", "q", true},  {"[[:alpha:]]", ":", false},
        {"[\\b]", "\b", true},          {".", "\r", false},          {".", "\n", false},
        {"\\s", "\v", true},            {"\\k", "k", true},          {"(?=a)a", "a", true},
        {"(?!)", "x", false},           {"(|)", "x", false},         {"(a*)+b", "aab", true},
        {"a{2,3}", "aaaa", false},      {"a{3,}", "aaaaa", true},    {"a{0}b", "b", true},
        {"\\bx\\b", "x", true},         {"(a|ab)(c|bcd)(d*)", "abcd", true},
        {"(ab)\\1", "abab", true},      {"(a)(b)\\2\\1", "abba", true},
        {"(a+)-\\1", "aa-aa", true},    {"(a+)-\\1", "aa-a", false}, {"(?:(a)|b)\\1", "b", true},
        {"(?=(a))\\1a", "aa", true},    {"job\\d+", "job42", true},
        {"\\u00e9t\\u00e9", "\xc3\xa9t\xc3\xa9", true},  // code points as their UTF-8 bytes
        {"\\cA", "\x01", true},
    };
    for (const Case& c : cases) EXPECT_EQ(EventPattern(c.key).matchesWhole(c.name), c.match) << c.key;
}

TEST(EventPattern, RefusesWhatTheLibraryRefuses) {
    const char* keys[] = {"{",    "a{",      "a{1",  "a{,3}", "(?<=a)", "(?<n>a)", "[z-a]", "[\\d-z]", "\\1",
                          "(a)\\2", "a|*",   "(?=a)*", "\\c",  "\\x4",  "a{2,1}", "^*",    "$+",     "\\B?",
                          "(a\\1)", "\\8",   "\\",   "a\\",   "(?",     "(?a)",   "\\p{L}", "(",     ")",
                          "[",    "[[:nope:]]", "a{99999999}"};
    for (const char* k : keys) {
        EXPECT_THROW(std::regex(k, std::regex::ECMAScript), std::regex_error) << k;
        EXPECT_THROW(EventPattern{k}, std::regex_error) << k;
    }
}

std::string nested(int depth, const char* inner = "a") {
    return std::string(size_t(depth), '(') + inner + std::string(size_t(depth), ')');
}

TEST(EventPattern, DepthAndSizeAreBounded) {
    EXPECT_EQ(EventPattern::nesting(nested(20000)), 20000);
    EXPECT_EQ(EventPattern::nesting("[(](\\()(?:a)"), 1);
    EXPECT_TRUE(EventPattern(nested(EventPattern::kMaxDepth)).matchesWhole("a"));
    const std::string refused[] = {nested(EventPattern::kMaxDepth + 1), nested(20000),
                                   "a" + std::string(20000, '*'), "a{100001}", "((a{100}){100}){100}"};
    for (const std::string& k : refused) EXPECT_THROW(EventPattern{k}, std::regex_error) << k.substr(0, 40);
    try {
        EventPattern p(nested(20000));
    } catch (const std::regex_error& e) {
        EXPECT_EQ(e.code(), std::regex_constants::error_stack);
    }
}

TEST(EventPattern, LongNamesRunInLinearSteps) {
    const std::string a(200000, 'a');
    // Each takes a few steps per byte; a backtracking matcher would recurse
    // per byte or take exponential time.
    const uint64_t per_byte = 64;
    EXPECT_TRUE(EventPattern("(a|b)*").matchesWhole(a, nullptr, per_byte * a.size()));
    EXPECT_TRUE(EventPattern("(a*)*").matchesWhole(a, nullptr, per_byte * a.size()));
    EXPECT_TRUE(EventPattern("((?=a)a)*").matchesWhole(a, nullptr, per_byte * a.size()));
    EXPECT_FALSE(EventPattern("(x+x+)+y").matchesWhole(std::string(5000, 'x'), nullptr, per_byte * 5000));
    EXPECT_FALSE(EventPattern("(a)\\1*").matchesWhole(a));  // back-references take short names only
}

// Asks to stop after a number of questions.
class StopAfter : public StopQuery {
public:
    explicit StopAfter(int n) : left_(n) {}
    bool shouldStop() const override { return --left_ < 0; }
    int asked(int n) const { return n - left_; }

private:
    mutable std::atomic<int> left_;
};

TEST(EventPattern, AStopEndsTheMatchAtOnce) {
    struct Slow {
        const char* key;
        std::string name;
    };
    const Slow slow[] = {
        {"(a|a)*\\1b", std::string(60, 'a')},            // backtracking: 2^60 ways
        {"(.*){1000}z", std::string(100000, 'a')},       // threads: 10^8 and more steps
        {"((?=(a|b)*c)a)*", std::string(100000, 'a')},   // a lookahead over the rest at every byte
    };
    for (const Slow& s : slow) {
        EventPattern p(s.key);
        StopAfter stop(3);
        EXPECT_THROW(p.matchesWhole(s.name, &stop, ~uint64_t(0)), PatternStopped) << s.key;
        EXPECT_EQ(stop.asked(3), 4) << s.key;  // asked a few thousand steps apart, not at the end
        EXPECT_THROW(p.matchesWhole(s.name, nullptr, 1000000), std::regex_error) << s.key;
    }
}

// Peak resident memory of this process [KiB].
long peakKib() {
    FILE* f = fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "VmHWM: %ld", &kib) == 1) break;
    if (f) fclose(f);
    return kib;
}

#if defined(__SANITIZE_THREAD__)
#define EVENT_PATTERN_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define EVENT_PATTERN_TEST_TSAN 1
#endif
#endif
#ifdef EVENT_PATTERN_TEST_TSAN
// ThreadSanitizer's shadow of what the matcher touches: 78 MiB here against 16 on a plain build.
constexpr long kMemoryFactor = 5;
#else
constexpr long kMemoryFactor = 1;
#endif

TEST(EventPattern, ManyLookaheadsOnALongNameStayBounded) {
    // Each written-out lookahead would remember its answer at every byte of
    // the name: 2000 of them over 1 MiB, 2 GiB.
    const std::string name(size_t(1) << 20, 'a');
    EventPattern p("(?:(?=a)){2000}a*");
    const long before = peakKib();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(p.matchesWhole(name), std::regex_error);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_LT(peakKib() - before, 64 * 1024 * kMemoryFactor);
    // Short names still match.
    EXPECT_TRUE(p.matchesWhole(std::string(100, 'a')));
}

} // namespace
