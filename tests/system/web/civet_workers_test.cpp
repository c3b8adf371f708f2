// How the places of lasting requests are shared among client addresses:
// one address gets all but one; an address that holds none finds a place,
// given up by the biggest holder (among equals the place opened last) or
// the body arriving longest when none is free; websockets never take the
// last place nor more than theirs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "system/civet_workers.h"

namespace {

using Kind = CivetAddressShares::Kind;
using Refusal = CivetAddressShares::Refusal;

// A pool whose holds, when ended, are given back by a thread of their own,
// as a worker does once its request ends. Pages cannot be ended.
class Pool {
public:
    Pool(int places, int websockets, int waiters, int wait_ms = 5000, bool give_ended = true)
        : shares(places, websockets, waiters, wait_ms), give_ended_(give_ended), giver_([this] { give(); }) {}
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        giver_.join();
    }

    long take(const std::string& address, Kind kind, Refusal* why = nullptr) {
        auto id = std::make_shared<long>(0);
        CivetAddressShares::Ender end;
        if (kind != Kind::kPage) end = [this, address, id] {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_.push_back(address);
            if (give_ended_) pending_.push_back(*id);
            wake_.notify_all();
            return true;
        };
        *id = shares.take(address, kind, end, why);
        return *id;
    }
    std::vector<std::string> endedSoFar() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }

    CivetAddressShares shares;

private:
    void give() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!done_) {
            wake_.wait(lock, [this] { return done_ || !pending_.empty(); });
            std::vector<long> now;
            now.swap(pending_);
            lock.unlock();
            for (long id : now) shares.give(id);
            lock.lock();
        }
    }

    const bool give_ended_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<long> pending_;
    std::vector<std::string> ended_;
    bool done_ = false;
    std::thread giver_;
};

struct Asks {
    const char* address;
    Kind kind;
    int times;
    int granted;  // of those
};

struct Case {
    const char* what;
    std::vector<Asks> asks;  // in this order
    std::vector<std::pair<const char*, int>> held;  // places each address holds at the end
    std::vector<std::string> ended;  // whose holds were ended, in order
    int websockets;  // websocket places taken at the end
};

// The web server's fifteen workers, three kept: twelve places, nine for websockets.
TEST(CivetAddressShares, ShareRule) {
    const Case cases[] = {
        {"one address alone gets all but one, a newcomer the last",
         {{"a", Kind::kPage, 12, 11}, {"b", Kind::kPage, 2, 1}, {"c", Kind::kPage, 1, 0}},
         {{"a", 11}, {"b", 1}, {"c", 0}},
         {},
         0},
        {"newcomers get bodies of the biggest holder ended, the newest first",
         {{"a", Kind::kBody, 7, 7},
          {"b", Kind::kStream, 3, 3},
          {"c", Kind::kBody, 2, 1},
          {"d", Kind::kBody, 1, 1},
          {"e", Kind::kPage, 1, 1},
          {"f", Kind::kWebSocket, 1, 1},
          {"e", Kind::kPage, 1, 0}},
         {{"a", 5}, {"b", 3}, {"c", 1}, {"d", 1}, {"e", 1}, {"f", 1}},
         {"a", "a"},
         1},
        {"websockets stay within theirs: a newcomer's websocket ends a websocket",
         {{"a", Kind::kWebSocket, 12, 9}, {"a", Kind::kPage, 3, 2}, {"b", Kind::kWebSocket, 2, 1}},
         {{"a", 10}, {"b", 1}},
         {"a"},
         9},
        {"websockets at their places, each the one place of its address: the one opened last ends",
         {{"i", Kind::kWebSocket, 1, 1}, {"h", Kind::kWebSocket, 1, 1}, {"g", Kind::kWebSocket, 1, 1},
          {"f", Kind::kWebSocket, 1, 1}, {"e", Kind::kWebSocket, 1, 1}, {"d", Kind::kWebSocket, 1, 1},
          {"c", Kind::kWebSocket, 1, 1}, {"b", Kind::kWebSocket, 1, 1}, {"a", Kind::kWebSocket, 1, 1},
          {"j", Kind::kBody, 3, 2}, {"k", Kind::kWebSocket, 1, 1}, {"l", Kind::kWebSocket, 1, 1}},
         {{"i", 1}, {"b", 1}, {"a", 0}, {"j", 2}, {"k", 0}, {"l", 1}},
         {"a", "k"},
         9},
        {"among addresses holding as many, the place opened last ends, whatever their text",
         {{"a", Kind::kStream, 2, 2}, {"b", Kind::kStream, 2, 2}, {"c", Kind::kPage, 4, 4},
          {"d", Kind::kPage, 3, 3}, {"e", Kind::kPage, 1, 1}, {"f", Kind::kPage, 1, 1}},
         {{"a", 2}, {"b", 1}, {"c", 4}, {"f", 1}},
         {"b"},
         0},
        {"every address holds one: the body arriving longest ends, whatever else they hold",
         {{"a", Kind::kStream, 1, 1}, {"b", Kind::kBody, 1, 1}, {"c", Kind::kBody, 1, 1},
          {"d", Kind::kWebSocket, 1, 1}, {"e", Kind::kPage, 1, 1}, {"f", Kind::kBody, 1, 1},
          {"g", Kind::kBody, 1, 1}, {"h", Kind::kBody, 1, 1}, {"i", Kind::kBody, 1, 1},
          {"j", Kind::kBody, 1, 1}, {"k", Kind::kBody, 1, 1}, {"l", Kind::kBody, 1, 1},
          {"m", Kind::kPage, 1, 1}, {"n", Kind::kWebSocket, 1, 1}},
         {{"a", 1}, {"b", 0}, {"c", 0}, {"d", 1}, {"m", 1}, {"n", 1}},
         {"b", "c"},
         2},
        {"a websocket never takes the last place; pages are never ended",
         {{"a", Kind::kPage, 11, 11}, {"b", Kind::kWebSocket, 1, 0}, {"b", Kind::kPage, 1, 1}},
         {{"a", 11}, {"b", 1}},
         {},
         0},
        {"a newcomer's websocket beside pages and a stream ends the stream",
         {{"a", Kind::kStream, 1, 1}, {"a", Kind::kPage, 10, 10}, {"b", Kind::kWebSocket, 1, 1}},
         {{"a", 10}, {"b", 1}},
         {"a"},
         1},
        {"an address whose place was ended ends none for a while, yet takes a free place",
         {{"a", Kind::kWebSocket, 1, 1}, {"b", Kind::kWebSocket, 1, 1}, {"c", Kind::kWebSocket, 1, 1},
          {"d", Kind::kWebSocket, 1, 1}, {"e", Kind::kWebSocket, 1, 1}, {"f", Kind::kWebSocket, 1, 1},
          {"g", Kind::kWebSocket, 1, 1}, {"h", Kind::kWebSocket, 1, 1}, {"i", Kind::kWebSocket, 1, 1},
          {"j", Kind::kBody, 3, 2}, {"k", Kind::kWebSocket, 1, 1}, {"i", Kind::kWebSocket, 1, 0},
          {"l", Kind::kWebSocket, 1, 1}, {"i", Kind::kPage, 1, 1}},
         {{"i", 1}, {"k", 0}, {"j", 2}, {"l", 1}},
         {"i", "k"},
         9},
        {"holders of one place each are not ended",
         {{"a", Kind::kStream, 1, 1}, {"b", Kind::kStream, 1, 1}, {"c", Kind::kStream, 1, 1},
          {"d", Kind::kStream, 1, 1}, {"e", Kind::kStream, 1, 1}, {"f", Kind::kStream, 1, 1},
          {"g", Kind::kStream, 1, 1}, {"h", Kind::kStream, 1, 1}, {"i", Kind::kStream, 1, 1},
          {"j", Kind::kStream, 1, 1}, {"k", Kind::kStream, 1, 1}, {"l", Kind::kStream, 1, 1},
          {"m", Kind::kPage, 1, 0}},
         {{"a", 1}, {"l", 1}, {"m", 0}},
         {},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pool pool(12, 9, 2);
        for (const Asks& a : c.asks) {
            SCOPED_TRACE(a.address);
            int granted = 0;
            for (int i = 0; i < a.times; i++) {
                Refusal why = Refusal::kNone;
                const int before = pool.shares.takenBy(a.address);
                const bool at_cap = a.kind == Kind::kWebSocket && pool.shares.websocketsTaken() == 9;
                if (pool.take(a.address, a.kind, &why) != 0) {
                    EXPECT_EQ(why, Refusal::kNone);
                    ++granted;
                } else {
                    EXPECT_EQ(why, at_cap ? Refusal::kWebSockets : before > 0 ? Refusal::kShare : Refusal::kFull);
                }
            }
            EXPECT_EQ(granted, a.granted);
        }
        for (const auto& h : c.held) EXPECT_EQ(pool.shares.takenBy(h.first), h.second) << h.first;
        EXPECT_EQ(pool.endedSoFar(), c.ended);
        EXPECT_EQ(pool.shares.websocketsTaken(), c.websockets);
        EXPECT_LE(pool.shares.taken(), 12);
    }
}

// Two addresses as hostile as they can be, taking back every place they
// may: a newcomer's page, websocket, stream and body each find a place.
TEST(CivetAddressShares, NewcomersAlwaysFindAPlaceBesideTwoHolders) {
    Pool pool(12, 9, 2);
    for (int i = 0; i < 9; i++) ASSERT_NE(pool.take("a", Kind::kWebSocket), 0);
    std::vector<long> b;
    for (const char* newcomer : {"c", "d"}) {
        for (Kind kind : {Kind::kPage, Kind::kWebSocket, Kind::kStream, Kind::kBody}) {
            SCOPED_TRACE(std::string(newcomer) + " " + std::to_string(int(kind)));
            // b's body ended by its time limit; a takes what it may, and b
            // comes again: as one that holds none it takes the last place.
            for (long id : b) pool.shares.give(id);
            b.clear();
            while (pool.take("a", Kind::kBody) != 0) {
            }
            for (long id; (id = pool.take("b", Kind::kBody)) != 0;) b.push_back(id);
            EXPECT_EQ(pool.shares.takenBy("a"), 11);
            EXPECT_EQ(b.size(), 1u);
            const long id = pool.take(newcomer, kind);
            ASSERT_NE(id, 0);
            EXPECT_EQ(pool.shares.takenBy("a"), 10);
            pool.shares.give(id);
        }
    }
    EXPECT_EQ(pool.endedSoFar(), std::vector<std::string>(8, "a"));
}

// A newcomer waits a bounded time for the place given up for it; a place
// given up after that goes back to the pool; no more wait at once than
// allowed; a stopped pool ends the wait.
TEST(CivetAddressShares, TheWaitIsBoundedAndEndsWithThePool) {
    {
        Pool pool(4, 2, 1, 300, false);
        std::vector<long> a;
        for (int i = 0; i < 4; i++) a.push_back(pool.take("a", Kind::kStream));
        EXPECT_EQ(pool.shares.takenBy("a"), 3);
        ASSERT_NE(pool.take("b", Kind::kPage), 0);
        Refusal why = Refusal::kNone;
        // a's newest stream is ended, but does not give its place in time.
        EXPECT_EQ(pool.take("c", Kind::kPage, &why), 0);
        EXPECT_EQ(why, Refusal::kFull);
        EXPECT_EQ(pool.endedSoFar(), std::vector<std::string>{"a"});
        pool.shares.give(a[2]);
        EXPECT_EQ(pool.shares.taken(), 3);
        EXPECT_NE(pool.take("c", Kind::kPage), 0);
    }
    Pool pool(4, 2, 1, 600000, false);
    for (int i = 0; i < 3; i++) ASSERT_NE(pool.take("a", Kind::kStream), 0);
    ASSERT_NE(pool.take("b", Kind::kPage), 0);
    std::thread waiter([&] { EXPECT_EQ(pool.take("c", Kind::kPage), 0); });
    while (pool.endedSoFar().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pool.take("d", Kind::kPage), 0);  // no second waiter: nothing more is ended
    EXPECT_EQ(pool.endedSoFar().size(), 1u);
    pool.shares.stop();
    waiter.join();
    EXPECT_EQ(pool.take("e", Kind::kPage), 0);
    EXPECT_EQ(pool.endedSoFar().size(), 1u);
}

// Nothing can be ended (pages): a newcomer waits for the first place that
// comes free, and gets it before an address that holds some.
TEST(CivetAddressShares, ANewcomerGetsTheFirstPlaceThatComesFree) {
    Pool pool(4, 2, 1, 600000);
    for (int i = 0; i < 3; i++) ASSERT_NE(pool.take("a", Kind::kPage), 0);
    const long b = pool.take("b", Kind::kPage);
    ASSERT_NE(b, 0);
    long c = 0;
    std::thread newcomer([&] { c = pool.take("c", Kind::kPage); });
    while (pool.shares.waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pool.shares.give(b);
    newcomer.join();
    EXPECT_NE(c, 0);
    EXPECT_EQ(pool.shares.takenBy("c"), 1);
    EXPECT_EQ(pool.take("a", Kind::kPage), 0);
    EXPECT_TRUE(pool.endedSoFar().empty());
}

}  // namespace
