// The contexts of ZmqLinks: the shared one's I/O threads each read sockets
// of their own, with hold-back and monitors right across them; where the
// shared context's check fails, each socket works on a context of its own,
// said in one line.
#include "io/zmq_context.h"

#include <dirent.h>
#include <sched.h>
#include <zmq.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/lazy_library.h"
#include "io/zmq_link.h"
#include "io/zmq_read_limit.h"
#include "tests/io/stop_flag.h"
#include "tests/testutil.h"

LazyLibrary& lazy_zmq();

namespace {

#define SKIP_WHERE_READS_ARE_NOT_COUNTED()                   \
    if (lazy_zmq().open() && !ZmqReadLimit::make(1, 1, true)) \
    GTEST_SKIP() << "libzmq's reads are not counted here"

constexpr int kWaitMs = 60000;

// A plain libzmq publisher of a context of its own.
struct Publisher {
    void* ctx = zmq_ctx_new();
    void* sock = zmq_socket(ctx, ZMQ_PUB);
    explicit Publisher(const std::string& endpoint) {
        int timeout = 5000, linger = 0;
        zmq_setsockopt(sock, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
        zmq_setsockopt(sock, ZMQ_LINGER, &linger, sizeof linger);
        EXPECT_EQ(zmq_bind(sock, endpoint.c_str()), 0) << zmq_strerror(zmq_errno());
    }
    ~Publisher() {
        zmq_close(sock);
        zmq_ctx_term(ctx);
    }
    bool send(const std::string& m) { return zmq_send(sock, m.data(), m.size(), 0) == int(m.size()); }
    // Without a copy: m outlives the publisher.
    bool sendInPlace(const std::string& m) {
        zmq_msg_t msg;
        if (zmq_msg_init_data(&msg, const_cast<char*>(m.data()), m.size(), nullptr, nullptr) != 0) return false;
        if (zmq_msg_send(&msg, sock, 0) == int(m.size())) return true;
        zmq_msg_close(&msg);
        return false;
    }
};

// The program's named libzmq threads now: thread id -> name.
std::map<std::string, std::string> namedIoThreads() {
    std::map<std::string, std::string> threads;
    DIR* d = opendir("/proc/self/task");
    if (!d) return threads;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(f, name);
        // Ours carry their context's number; plain peers' do not.
        const size_t at = name.find("/ZMQbg/IO/");
        if (at != std::string::npos && at > 0) threads[e->d_name] = name;
    }
    closedir(d);
    return threads;
}

// Times the thread was woken from a wait.
long wakeUps(const std::string& tid) {
    std::ifstream f("/proc/self/task/" + tid + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    return -1;
}

std::string numbered(int i, size_t size) {
    std::string m(size, 'm');
    const std::string n = std::to_string(i) + ":";
    m.replace(0, n.size(), n);
    return m;
}

class ZmqContextTest : public ::testing::Test {
protected:
    std::string endpoint(const std::string& name) { return "ipc://" + dir.file(name); }
    testutil::TempDir dir;
};

}  // namespace

TEST(ZmqContextSize, OneIoThreadPerTwoCoresAtMostFour) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(ZmqContext::ioThreads(), std::clamp(CPU_COUNT(&set) / 2, 1, 4));
}

// Four subscribers on a shared context, each from its own publisher: the
// context has an I/O thread per two cores, each of which reads a socket of
// its own; the first subscriber's script takes nothing for a while and its
// publisher is held back, while the others take all of theirs; then all of
// it comes, in order; every connection was named by its socket's monitor
// and nobody was cut off.
TEST_F(ZmqContextTest, SubscribersOnSeveralIoThreadsAreHeldBackAndNamedEachAsItsOwn) {
    SKIP_WHERE_READS_ARE_NOT_COUNTED();
    constexpr int kSockets = 4, kHeld = 30, kFlowing = 400;
    const ZmqLimits limits = ZmqLimits::from(256 << 10, 512 << 10, 8, 64 << 20);
    ZmqContext contexts(ZmqReadLimit::sharing);
    std::vector<std::string> held, flowing;
    for (int i = 0; i < kHeld; i++) held.push_back(numbered(i, 200000));
    for (int i = 0; i < kFlowing; i++) flowing.push_back(numbered(i, 64 << 10));
    std::vector<std::unique_ptr<Publisher>> pubs;
    std::vector<std::unique_ptr<ZmqLink>> subs;
    for (int s = 0; s < kSockets; s++) {
        const std::string at = endpoint("pub" + std::to_string(s));
        pubs.push_back(std::make_unique<Publisher>(at));
        subs.push_back(std::make_unique<ZmqLink>(contexts));
        ASSERT_TRUE(subs[s]->configure("ZMQ_SUB", at, limits));
    }
    const int threads = contexts.threads();
    ASSERT_EQ(threads, ZmqContext::ioThreads());
    for (int s = 0; s < kSockets; s++)
        ASSERT_TRUE(testutil::waitUntil(
            [&] {
                pubs[s]->send("ping");
                return subs[s]->rcvText(100, false) == "ping";
            },
            20000))
            << s;
    StopAfter bound(kWaitMs);
    for (int s = 0; s < kSockets; s++) {
        ASSERT_TRUE(pubs[s]->send("mark"));
        for (std::string m; (m = subs[s]->rcvText(100, true, &bound)) != "mark";) ASSERT_FALSE(m.empty()) << s;
    }
    const std::map<std::string, std::string> io = namedIoThreads();
    ASSERT_EQ(int(io.size()), threads);
    std::map<std::string, long> before;
    for (const auto& [tid, name] : io) before[tid] = wakeUps(tid);
    testing::internal::CaptureStderr();

    for (const std::string& m : held) ASSERT_TRUE(pubs[0]->sendInPlace(m));
    ASSERT_TRUE(testutil::waitUntil([&] { return subs[0]->heldBytes() >= 2 * held[0].size(); }, 20000));
    std::thread senders([&] {
        for (const std::string& m : flowing)
            for (int s = 1; s < kSockets; s++) pubs[s]->sendInPlace(m);
    });
    for (int i = 0; i < kFlowing; i++)
        for (int s = 1; s < kSockets; s++) {
            std::string m;
            ASSERT_TRUE(subs[s]->receive(m, true, &bound)) << s << " " << i;
            ASSERT_EQ(m.substr(0, 8), flowing[i].substr(0, 8)) << s;
        }
    senders.join();
    // Held back all the while: no more than its bound was read of it.
    EXPECT_LE(subs[0]->heldBytes(), uint64_t(limits.max_held_bytes));
    for (int i = 0; i < kHeld; i++) {
        std::string m;
        ASSERT_TRUE(subs[0]->receive(m, true, &bound)) << i;
        ASSERT_EQ(m, held[i]) << i;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("cut off"), std::string::npos) << err;
    EXPECT_EQ(err.find("no socket's monitor"), std::string::npos) << err;
    // Each socket on a thread of its own while there are threads enough:
    // every one of them was woken to read.
    int woken = 0;
    for (const auto& [tid, name] : io) woken += wakeUps(tid) - before[tid] >= 20;
    EXPECT_EQ(woken, std::min(threads, kSockets));
}

// Where the shared context's check fails, each socket makes a context of its
// own, named after its counter: a publisher and its subscribers still carry
// every message in order; one line says why, once.
TEST_F(ZmqContextTest, WhereTheSharedContextsCheckFailsEachSocketHasItsOwn) {
    SKIP_WHERE_READS_ARE_NOT_COUNTED();
    ZmqContext contexts([](std::string* why) {
        *why = "refused by the test";
        return ZmqReadLimit::Sharing::kOwn;
    });
    std::set<std::string> before;
    for (const auto& [tid, name] : namedIoThreads()) before.insert(name.substr(0, name.find('/')));
    testing::internal::CaptureStderr();
    {
        ZmqLink pub(contexts), sub(contexts), other(contexts);
        ASSERT_TRUE(pub.configure("ZMQ_PUB", endpoint("pub")));
        ASSERT_TRUE(sub.configure("ZMQ_SUB", endpoint("pub")));
        ASSERT_TRUE(other.configure("ZMQ_SUB", endpoint("pub")));
        EXPECT_EQ(contexts.threads(), 0);
        ASSERT_TRUE(testutil::waitUntil(
            [&] {
                pub.sendText("ping");
                return sub.rcvText(100, false) == "ping" && other.rcvText(100, false) == "ping";
            },
            20000));
        std::set<std::string> numbers;
        for (const auto& [tid, name] : namedIoThreads())
            if (!before.count(name.substr(0, name.find('/')))) numbers.insert(name.substr(0, name.find('/')));
        EXPECT_EQ(numbers.size(), 3u);
        StopAfter bound(kWaitMs);
        ASSERT_EQ(pub.sendText("mark"), 4);
        for (ZmqLink* s : {&sub, &other})
            for (std::string m; (m = s->rcvText(100, true, &bound)) != "mark";) ASSERT_FALSE(m.empty());
        // Fewer than a publisher's queue holds (past it, it drops).
        constexpr int kSmall = 500;
        for (int i = 0; i < kSmall; i++) ASSERT_GT(pub.sendText(numbered(i, 64)), 0);
        for (ZmqLink* s : {&sub, &other})
            for (int i = 0; i < kSmall; i++) ASSERT_EQ(s->rcvText(100, true, &bound), numbered(i, 64)) << i;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = 0; (at = err.find("cannot share one context", at)) != std::string::npos; at++) lines++;
    EXPECT_EQ(lines, 1u) << err;
    EXPECT_NE(err.find("(refused by the test): each has threads of its own."), std::string::npos) << err;
    EXPECT_EQ(err.find("cut off"), std::string::npos) << err;
}
