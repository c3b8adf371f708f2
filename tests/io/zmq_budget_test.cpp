// A publisher's table of subscriptions counted as libzmq keeps it, and the
// lines that say a cut.
#include "io/zmq_budget.h"
#include "io/zmq_read_limit.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/lazy_library.h"
#include "io/zmtp_cost.h"
#include "tests/io/zmtp_wire.h"

LazyLibrary& lazy_zmq();

namespace {

// A topic shared by several subscribers is held once: its first holder pays
// the table's cost, the others libzmq's entry each; the table's total stays
// exact whoever leaves first, and is 0 once all have.
TEST(ZmqTopicTable, ATopicSharedIsHeldOnce) {
    const uint64_t full = ZmqFrameCount::topicCost(52), share = ZmqTopicTable::shareCost();
    ZmqTopicTable table;
    table.subscribe(1, 7, 52);
    table.subscribe(2, 7, 52);
    table.subscribe(3, 7, 52);
    table.subscribe(3, 8, 52);
    EXPECT_EQ(table.charged(1), full);
    EXPECT_EQ(table.charged(2), share);
    EXPECT_EQ(table.charged(3), full + share);
    EXPECT_EQ(table.total(), 2 * full + 2 * share);
    EXPECT_EQ(table.live(), table.total());
    EXPECT_EQ(table.topics(), 2u);
    // The first holder leaves: the table keeps the topic for the others,
    // and the next of them pays for it.
    table.cancel(1, 7, 52);
    EXPECT_EQ(table.charged(1), 0u);
    EXPECT_EQ(table.charged(2), full);
    EXPECT_EQ(table.total(), 2 * full + share);
    table.cancel(2, 7, 52);
    EXPECT_EQ(table.charged(3), 2 * full);
    table.cancel(3, 7, 52);
    EXPECT_EQ(table.total(), full);
    table.cancel(3, 8, 52);
    EXPECT_EQ(table.total(), 0u);
    EXPECT_EQ(table.topics(), 0u);
    EXPECT_EQ(table.charged(3), 0u);
    // A topic never given costs nothing to let go.
    table.cancel(4, 9, 52);
    EXPECT_EQ(table.total(), 0u);
}

// A departed subscriber's topics stay in libzmq's table until its socket
// takes the departure in: they count in the table's total, but in no live
// subscriber's charge nor in what the live hold; a live one sharing them
// pays as if it had come first. Each step: the table's total, what it holds
// for the live, and the charges of holders 1 and 2.
TEST(ZmqTopicTable, ADepartedSubscribersTopicsCountForNoLiveOne) {
    const uint64_t a = ZmqFrameCount::topicCost(1000), b = ZmqFrameCount::topicCost(64);
    const uint64_t s = ZmqTopicTable::shareCost();
    ZmqTopicTable table;
    struct Step {
        const char* what;
        void (*run)(ZmqTopicTable&);
        uint64_t total, live, one, two;
    } steps[] = {
        {"1 holds A and B, 2 holds B", [](ZmqTopicTable& t) {
             t.subscribe(1, 10, 1000);
             t.subscribe(1, 20, 64);
             t.subscribe(2, 20, 64);
         }, a + b + s, a + b + s, a + b, s},
        {"1 departs", [](ZmqTopicTable& t) {
             t.depart(1, 10, 1000);
             t.depart(1, 20, 64);
         }, a + b + s, b, 0, b},
        {"3 subscribes to A, held by the departed 1 alone", [](ZmqTopicTable& t) { t.subscribe(3, 10, 1000); },
         a + s + b + s, a + b, 0, b},
        {"1's topics leave libzmq's table", [](ZmqTopicTable& t) {
             t.forget(10, 1000);
             t.forget(20, 64);
         }, a + b, a + b, 0, b},
        {"a topic forgotten twice stays", [](ZmqTopicTable& t) { t.forget(20, 64); }, a + b, a + b, 0, b},
        {"2 departs and is forgotten, 3 cancels", [](ZmqTopicTable& t) {
             t.depart(2, 20, 64);
             t.forget(20, 64);
             t.cancel(3, 10, 1000);
         }, 0, 0, 0, 0},
    };
    for (const Step& step : steps) {
        step.run(table);
        EXPECT_EQ(table.total(), step.total) << step.what;
        EXPECT_EQ(table.live(), step.live) << step.what;
        EXPECT_EQ(table.departed(), step.total - step.live) << step.what;
        EXPECT_EQ(table.charged(1), step.one) << step.what;
        EXPECT_EQ(table.charged(2), step.two) << step.what;
    }
    EXPECT_EQ(table.topics(), 0u);
}

// Thirty subscribers sharing 3,000 topics cost the table far less than one
// of them alone would by the old count, thirty times over.
TEST(ZmqTopicTable, ThirtySubscribersSharingTopicsCostOneTableAndTheirEntries) {
    ZmqTopicTable table;
    for (uint64_t peer = 1; peer <= 30; peer++)
        for (uint64_t key = 0; key < 3000; key++) table.subscribe(peer, key, 40);
    EXPECT_EQ(table.live(), table.total());
    EXPECT_EQ(table.total(), 3000 * ZmqFrameCount::topicCost(40) + 29 * 3000 * ZmqTopicTable::shareCost());
    EXPECT_LT(table.total(), uint64_t(32) << 20);
}

#if defined(__x86_64__) || defined(__aarch64__)
// A publisher's budget fed what subscribers send, on descriptors of its
// own, its context shared. Departed subscribers' topics stay in libzmq's
// table until the socket takes the departure in, and fill it: no live
// subscriber is cut for them, nor for the table of all at all: a peer
// adding topics past its bound, a newcomer or an established one, is read
// no further (its new topics wait in the kernel) until there is room.
TEST(ZmqReadLimit, AFullTableOfSubscriptionsRefusesWhatIsNewAndCutsNoSubscriber) {
    ASSERT_TRUE(lazy_zmq().open());
    ASSERT_EQ(ZmqReadLimit::failure(), "");
    // 24 topics of 1,000 bytes fill the bound of all.
    std::unique_ptr<ZmqReadLimit> budget = ZmqReadLimit::make(uint64_t(1) << 20, uint64_t(1) << 20, false);
    ASSERT_NE(budget, nullptr);
    budget->sharesThread();
    std::vector<int> fds;
    auto peer = [&] {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        fds.push_back(pair[0]);
        fds.push_back(pair[1]);
        return pair[0];
    };
    int topic = 0;
    // A peer greeted, subscribing to n topics of 1,000 bytes no one holds:
    // whether it is still served.
    auto subscribes = [&](int fd, int n, bool greet) {
        std::string wire = greet ? zmtp::greeting() + zmtp::ready("SUB") : std::string();
        for (int i = 0; i < n; i++) {
            std::string t = std::to_string(topic++);
            wire += zmtp::frame("\x09SUBSCRIBE" + t + std::string(1000 - t.size(), 't'), false, true);
        }
        return budget->read(fd, reinterpret_cast<const unsigned char*>(wire.data()), wire.size(), 8192);
    };
    testing::internal::CaptureStderr();
    const int live = peer();
    EXPECT_TRUE(subscribes(live, 10, true));
    for (int n = 0; n < 2; n++) {
        const int gone = peer();
        EXPECT_TRUE(subscribes(gone, 6, true)) << n;
        budget->closing(gone);
    }
    // The table holds 22 topics, 12 of them departed ones': the live one
    // adds 2, and is read on.
    EXPECT_TRUE(subscribes(live, 2, false));
    EXPECT_TRUE(budget->beforeRead(live));
    // Past the bound, the newcomer adding a topic waits unread; so does a
    // newcomer past its handshake while the table is full.
    const int newcomer = peer();
    EXPECT_TRUE(subscribes(newcomer, 1, true));
    EXPECT_FALSE(budget->beforeRead(newcomer));
    const int later = peer();
    EXPECT_TRUE(subscribes(later, 0, true));
    EXPECT_FALSE(budget->beforeRead(later));
    // An established one adding past it too, and is not cut.
    EXPECT_TRUE(subscribes(live, 8, false));
    EXPECT_FALSE(budget->beforeRead(live));
    EXPECT_EQ(budget->cuts(), 0u);
    EXPECT_NE(budget->connection(live), 0u);
    EXPECT_TRUE(budget->waiting());
    // The socket took the departures in: 21 topics, room for all of them.
    budget->lookedAfter(steadyMs() + 1000);
    EXPECT_FALSE(budget->waiting());
    for (int fd : {live, newcomer, later}) EXPECT_TRUE(budget->beforeRead(fd)) << fd;
    EXPECT_EQ(budget->cuts(), 0u);
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_NE(lines.find("its new subscriptions wait unread: all subscribers of its socket make libzmq hold more "
                         "than the 1024 KiB they may"),
              std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("cut off"), std::string::npos) << lines;
    for (int fd : fds) close(fd);
}

// A peer that left while its subscriptions waited is noticed at the next
// look, and what it sent meanwhile is dropped unread (libzmq's table never
// takes it in, and the peer gone leaves no topics behind).
TEST(ZmqReadLimit, ASubscriberThatLeftWhileWaitingIsDroppedUnread) {
    ASSERT_TRUE(lazy_zmq().open());
    ASSERT_EQ(ZmqReadLimit::failure(), "");
    std::unique_ptr<ZmqReadLimit> budget = ZmqReadLimit::make(uint64_t(8) << 20, uint64_t(1) << 20, false);
    ASSERT_NE(budget, nullptr);
    budget->sharesThread();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::string wire = zmtp::greeting() + zmtp::ready("SUB");
    for (int i = 0; i < 25; i++) {
        std::string t = std::to_string(i);
        wire += zmtp::frame("\x09SUBSCRIBE" + t + std::string(1000 - t.size(), 't'), false, true);
    }
    testing::internal::CaptureStderr();
    EXPECT_TRUE(budget->read(pair[0], reinterpret_cast<const unsigned char*>(wire.data()), wire.size(), 8192));
    EXPECT_FALSE(budget->beforeRead(pair[0]));
    const uint64_t held = budget->held();
    close(pair[1]);
    budget->lookedAfter(steadyMs());
    EXPECT_FALSE(budget->waiting());
    EXPECT_TRUE(budget->beforeRead(pair[0]));
    const std::string more = zmtp::frame("\x09SUBSCRIBEmore", false, true);
    EXPECT_FALSE(budget->read(pair[0], reinterpret_cast<const unsigned char*>(more.data()), more.size(), 8192));
    EXPECT_EQ(budget->held(), held);
    budget->closing(pair[0]);
    budget->lookedAfter(steadyMs() + 1000);
    EXPECT_EQ(budget->held(), 0u);
    EXPECT_EQ(budget->cuts(), 0u);
    testing::internal::GetCapturedStderr();
    close(pair[0]);
}
#endif

// Each cut line names its own peer and size, and an amount is rounded up:
// past a bound it reads as more than the bound, and a peer holding a few
// KiB never as holding 0 MiB.
TEST(ZmqReadLimit, ACutLineSaysItsAmountsRoundedUp) {
    using C = ZmqReadLimit::Cause;
    struct Case {
        C cause;
        uint64_t size, of;
        const char* line;
    } cases[] = {
        {C::kPeerTopics, (4u << 20) + 1, 4u << 20,
         "ZMQ peer 127.0.0.1:5 cut off : its subscriptions would make libzmq hold 4097 KiB, more than the 4096 "
         "KiB one subscriber may."},
        {C::kSocket, 18 << 10, 256u << 20,
         "ZMQ peer 127.0.0.1:5 cut off : it holds 18 KiB of the 256 MiB that its socket's peers sent and the "
         "script has not taken (zmq/socket_held_mib)."},
        {C::kPeer, (80u << 20) + 1, 0,
         "ZMQ peer 127.0.0.1:5 cut off : 81 MiB read from it that the script has not taken (zmq/peer_queue_mib, "
         "zmq/max_message_mib)."},
        {C::kTopic, 60000, 0,
         "ZMQ peer 127.0.0.1:5 cut off : a subscription of 60000 bytes, larger than any a subscriber uses (1024 "
         "at most)."},
    };
    for (const Case& c : cases) {
        ZmqReadLimit::Cut cut;
        cut.cause = c.cause;
        cut.peer = "127.0.0.1:5";
        cut.size = c.size;
        cut.of = c.of;
        EXPECT_EQ(ZmqReadLimit::cutLine(cut), c.line);
    }
}

// A cause says one line an interval; a host once named is only counted;
// what was held back is said at the end naming no peer.
TEST(ZmqCutLines, EachLineNamesItsOwnPeerAndTheRestAreCounted) {
    testing::internal::CaptureStderr();
    {
        ZmqCutLines lines(60000, 600000);
        lines.say(0, "a thing", "10.0.0.1", "ZMQ peer 10.0.0.1:1 cut off : one.");
        lines.say(0, "a thing", "10.0.0.2", "ZMQ peer 10.0.0.2:2 cut off : two.");
        lines.say(0, "a thing", "10.0.0.1", "ZMQ peer 10.0.0.1:3 cut off : three.");
        // Another cause has its own line at once.
        lines.say(1, "another", "10.0.0.1", "ZMQ peer 10.0.0.1:4 cut off : four.");
    }
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("ZMQ peer 10.0.0.1:1 cut off : one.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ZMQ peer 10.0.0.1:4 cut off : four.\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("two"), std::string::npos) << out;
    EXPECT_EQ(out.find("three"), std::string::npos) << out;
    EXPECT_NE(out.find("ZMQ : 2 more peers cut off since "), std::string::npos) << out;
    EXPECT_NE(out.find(", each for a thing.\n"), std::string::npos) << out;
}

// After the interval a new host is named at once, with the count of those
// held back before it; a host named before stays counted.
TEST(ZmqCutLines, ANewHostIsNamedOnceTheIntervalHasPassed) {
    testing::internal::CaptureStderr();
    {
        ZmqCutLines lines(0, 600000);
        lines.say(0, "a thing", "10.0.0.1", "ZMQ peer 10.0.0.1:1 cut off : one.");
        lines.say(0, "a thing", "10.0.0.1", "ZMQ peer 10.0.0.1:2 cut off : two.");
        lines.say(0, "a thing", "10.0.0.2", "ZMQ peer 10.0.0.2:3 cut off : three.");
    }
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("two"), std::string::npos) << out;
    EXPECT_NE(out.find("ZMQ peer 10.0.0.2:3 cut off : three. [1 more like this since "), std::string::npos) << out;
}

}  // namespace
