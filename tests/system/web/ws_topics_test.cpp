/*
 * Tests the delivery of posted messages to the clients of a named topic, first by direct calls and
 * then over real websockets on the loopback address. A post is serialised into a frame and queued
 * for each client attached to that topic, through whichever handler it came. Over a socket the
 * server greets with "Hello", and each "d" from the client then fetches one answer. The client
 * count spans all topics, so a test must give back the clients it attached or later checks for
 * zero fail.
 */
#include "system/web/ws_topics.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "system/web/webengine.h"
#include "tests/system/web/loopback_client.h"
#include "tests/testutil.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Callers never delete the result, even when the post is refused: postData takes the pointer over.
WSData* text(const std::string& s) { return new WSData(WSData::Text, s); }

TEST(WSClientContextTest, HoldsFiveInOrderAndNeverWaits) {
    WSClientContext c(1);
    // The frame's size serves as its number. Of sizes 1 to 6 the first five come out, so a full
    // queue drops the newcomer and keeps the oldest.
    for (int i = 1; i <= 6; ++i) c.push(std::make_shared<const Bytes>(size_t(i), 'x'));
    for (int i = 1; i <= 5; ++i) {
        WSFrame m = c.pop();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->size(), size_t(i));
    }
    EXPECT_EQ(c.pop(), nullptr);
    // Frames still queued go with the context.
    c.push(std::make_shared<const Bytes>(3, 'y'));
}

TEST(WSDataStreamHandlerTest, PostsNeedAClientOfAKnownTopic) {
    EXPECT_FALSE(WSDataStreamHandler::postData("t-refusals", nullptr));
    EXPECT_FALSE(WSDataStreamHandler::postData(nullptr, text("x")));
    EXPECT_FALSE(WSDataStreamHandler::postData("t-never-made", text("x")));
    WSDataStreamHandler h("t-refusals");
    // Having a handler is not enough; with no client attached the post is still refused.
    EXPECT_FALSE(WSDataStreamHandler::postData("t-refusals", text("x")));
    WSClientContext* c = h.attachClient();
    EXPECT_TRUE(WSDataStreamHandler::postData("t-refusals", text("x")));
    h.detachClient(c);
    EXPECT_FALSE(WSDataStreamHandler::postData("t-refusals", text("x")));
}

TEST(WSDataStreamHandlerTest, IdsAreUniquePerTopicAndEveryClientGetsEachPost) {
    WSDataStreamHandler a("t-ids"), b("t-ids"), other("t-ids-other");
    WSClientContext* c1 = a.attachClient();
    WSClientContext* c2 = b.attachClient();
    WSClientContext* c3 = a.attachClient();
    WSClientContext* o1 = other.attachClient();
    // Handlers a and b share one topic and so one run of ids, 1 to 3; the other topic starts again
    // at 1.
    EXPECT_EQ(std::vector<int>({c1->id(), c2->id(), c3->id(), o1->id()}), std::vector<int>({1, 2, 3, 1}));
    EXPECT_TRUE(WSDataStreamHandler::postData("t-ids", text("abc")));
    Bytes want = WSData(WSData::Text, "abc", 0).serialize();
    // On the socket an 'f' precedes the envelope, telling a message from the bare "e" answer.
    want.insert(want.begin(), 'f');
    for (WSClientContext* c : {c1, c2, c3}) {
        WSFrame m = c->pop();
        ASSERT_TRUE(m);
        EXPECT_EQ(*m, want);
    }
    EXPECT_EQ(o1->pop(), nullptr);
    a.detachClient(c1);
    EXPECT_TRUE(WSDataStreamHandler::postData("t-ids", text("def")));
    EXPECT_TRUE(c2->pop());
    // Ids are not reused.
    WSClientContext* c4 = b.attachClient();
    // The id is 4 although client 1 has left, so an id names one client for the topic's lifetime.
    EXPECT_EQ(c4->id(), 4);
    // Clients attached through b may be detached through a, since the clients belong to the topic.
    for (WSClientContext* c : {c2, c3, c4}) a.detachClient(c);
    other.detachClient(o1);
    EXPECT_EQ(WSDataStreamHandler::clientCount(), 0);
}

// Past the cap attachClient returns null. The 13 attempts must stay above the default cap, or no
// refusal is reached.
TEST(WSDataStreamHandlerTest, ClientsPastTheCapAreRefused) {
    WSDataStreamHandler h("t-cap");
    std::vector<WSClientContext*> held;
    for (int i = 0; i < 13; ++i)
        if (WSClientContext* c = h.attachClient()) held.push_back(c);
    EXPECT_EQ(held.size(), size_t(WSDataStreamHandler::kDefaultMaxClients));
    h.detachClient(held.back());
    // Taken off the list as well, so that the last loop does not detach it twice.
    held.pop_back();
    WSClientContext* again = h.attachClient();
    ASSERT_NE(again, nullptr);
    held.push_back(again);
    for (WSClientContext* c : held) h.detachClient(c);
}

// A civetweb websocket client that keeps the frames it receives.
class Client {
public:
    Client(int port, const char* path) {
        char err[256] = "";
        // The callbacks receive this object's address and run on civetweb's reader thread, so a
        // Client must not move while connected.
        conn_ = mg_connect_websocket_client("127.0.0.1", port, 0, err, sizeof err, path, nullptr, &Client::onData,
                                            &Client::onClose, this);
    }
    // Leaves with an empty frame, which the server answers by closing: the
    // client's reader then ends at once instead of at its read time-out.
    ~Client() {
        if (!conn_) return;
        send("");
        {
            // The lock ends with this inner scope, before mg_close_connection: that call may wait
            // for the reader thread, whose onClose needs the same mutex.
            std::unique_lock<std::mutex> l(m_);
            cv_.wait_for(l, std::chrono::seconds(10), [this] { return closed_; });
        }
        mg_close_connection(conn_);
    }
    bool ok() const { return conn_ != nullptr; }

    // The next frame's payload; false after 10 s or a close.
    bool next(std::string& out) {
        std::unique_lock<std::mutex> l(m_);
        if (!cv_.wait_for(l, std::chrono::seconds(10), [this] { return !frames_.empty() || closed_; })) return false;
        // Frames that arrived before a close are still handed out; false comes only once the queue
        // is empty.
        if (frames_.empty()) return false;
        out = std::move(frames_.front());
        frames_.pop_front();
        return true;
    }
    void send(const std::string& s) {
        mg_websocket_client_write(conn_, MG_WEBSOCKET_OPCODE_BINARY, s.data(), s.size());
    }

private:
    static int onData(mg_connection*, int bits, char* data, size_t len, void* me) {
        auto* c = static_cast<Client*>(me);
        // The low four bits are the opcode and the top bit marks a final frame: 0x82 is a final
        // binary frame, opcode 2.
        const int op = bits & 0x0f;
        // Control frames are skipped, yet the answer is still 1, because 0 would make civetweb
        // close the connection.
        if (op != MG_WEBSOCKET_OPCODE_TEXT && op != MG_WEBSOCKET_OPCODE_BINARY) return 1;
        std::lock_guard<std::mutex> l(c->m_);
        // Copied, as civetweb's buffer is valid only during the callback.
        c->frames_.emplace_back(data, len);
        c->cv_.notify_all();
        return 1;
    }
    static void onClose(const mg_connection*, void* me) {
        auto* c = static_cast<Client*>(me);
        std::lock_guard<std::mutex> l(c->m_);
        c->closed_ = true;
        c->cv_.notify_all();
    }

    mg_connection* conn_ = nullptr;
    // Guards frames_ and closed_, which the reader thread writes and the test's thread reads.
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::string> frames_;
    bool closed_ = false;
};

// A frame answering 'd': 'e', or 'f' and a whole envelope of a text "p<n>".
bool validAnswer(const std::string& f) {
    if (f == "e") return true;
    const size_t nul = f.find('\0');
    if (f.size() < 3 || f[0] != 'f' || nul == std::string::npos || f.back() != '\0') return false;
    // For "p0-7" the first NUL is at index 43 of 49 bytes, so the payload has 49 - 43 - 2 = 4.
    // Should the first NUL also be the last byte, this wraps to a huge number that the header
    // comparison rejects.
    const size_t len = f.size() - nul - 2;
    return f.substr(1, nul - 1) == R"({"data_type":201,"user_type":1,"length":)" + std::to_string(len) + "}" &&
           f[nul + 1] == 'p';
}

// Four posting threads while clients of two URIs of one topic connect, poll
// and leave (run under the thread sanitizer too).
TEST(WSDataStreamHandlerTest, PostersWhileClientsComeAndGo) {
    testutil::TempDir root;
    // Declared before the server so that they are destroyed after it, since it calls them until it
    // stops.
    WSDataStreamHandler h1("t-busy"), h2("t-busy");
    // Port 0 lets the system pick a free port, which is read back below.
    CivetServer server(WebEngine::serverOptions("127.0.0.1:0", root.path()));
    server.addWebSocketHandler("/w1", &h1);
    server.addWebSocketHandler("/w2", &h2);
    const int port = server.getListeningPorts().at(0);

    std::atomic<bool> posting{true};
    std::atomic<int> delivered{0}, bad{0}, sessions{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; posting; ++i) {
                // The result is ignored: posts are refused whenever no client happens to be
                // attached.
                WSDataStreamHandler::postData("t-busy", text("p" + std::to_string(t) + "-" + std::to_string(i)));
                // Paced: the clients need the machine too.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t)
        clients.emplace_back([&, t] {
            for (int round = 0; round < 8; ++round) {
                // The server frees a websocket's place just after its client
                // has seen the close: a reconnect at once may still find this
                // address's share full, and asks again, as a page would.
                std::unique_ptr<Client> held;
                // At most 99 pauses of 20 ms, about 2 s besides the connection attempts. A failed
                // Client has no connection, so its destructor returns at once.
                for (int attempt = 0; attempt < 100 && !(held && held->ok()); ++attempt) {
                    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    held = std::make_unique<Client>(port, t % 2 ? "/w1" : "/w2");
                }
                Client& c = *held;
                std::string f;
                // The greeting must be read first, or it would be taken for the answer to the
                // first "d".
                if (!c.ok() || !c.next(f) || f != "Hello") {
                    ++bad;
                    // The session is not counted, so the total also falls short of 4 threads * 8
                    // rounds = 32.
                    continue;
                }
                for (int k = 0; k < 10; ++k) {
                    c.send("d");
                    if (!c.next(f) || !validAnswer(f)) ++bad;
                    else if (f[0] == 'f') ++delivered;
                }
                ++sessions;
            }
        });
    // Clients finish while posts still flow; only then is the flag cleared, without which the
    // posters would never end and their join would hang.
    for (auto& c : clients) c.join();
    posting = false;
    for (auto& p : posters) p.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(sessions.load(), 32);
    EXPECT_GT(delivered.load(), 0);
    // The server gives a client back after its connection ends, on its own threads, so the count
    // has to be polled.
    EXPECT_TRUE(testutil::waitUntil([] { return WSDataStreamHandler::clientCount() == 0; }, 10000));
    EXPECT_FALSE(WSDataStreamHandler::postData("t-busy", text("late")));
    server.close();
}

// A handshake the core fails after the topic took its client (a key too
// long for it: no close callback follows) gives the client back with its
// request, and so does the server's stop for those still open.
TEST(WSDataStreamHandlerTest, FailedHandshakesAndTheServersStopGiveEveryClientBack) {
    testutil::TempDir root;
    WSDataStreamHandler h("t-ends");
    CivetServer server(WebEngine::serverOptions("127.0.0.1:0", root.path()));
    server.addWebSocketHandler("/ws", &h);
    const int port = server.getListeningPorts().at(0);
    // The 70-character key makes the handshake fail with a 500 after the topic has attached its
    // client.
    const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: " + std::string(70, 'k') + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // 30 rounds exceed the topic's default cap, so clients that were not given back would pile up
    // to it.
    for (int i = 0; i < 30; ++i) {
        const int fd = connectLoopback(port, 10);
        ASSERT_GE(fd, 0);
        send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
        std::string answer;
        char buf[4096];
        // Reads until the server closes the connection, so the request has been answered in full
        // before the next one starts.
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
        ::close(fd);
        EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 500"), 0) << answer;
    }
    EXPECT_TRUE(testutil::waitUntil([] { return WSDataStreamHandler::clientCount() == 0; }, 10000))
        << WSDataStreamHandler::clientCount() << " clients left";
    // Both counts must be back at zero before the block below fills all the websocket places.
    EXPECT_TRUE(testutil::waitUntil([&] { return server.heldWorkers() == 0; }, 10000));
    {
        std::vector<std::unique_ptr<Client>> open;
        for (int i = 0; i < server.websocketPlaces(); ++i) {
            open.push_back(std::make_unique<Client>(port, "/ws"));
            std::string f;
            EXPECT_TRUE(open.back()->ok() && open.back()->next(f) && f == "Hello") << i;
        }
        EXPECT_EQ(WSDataStreamHandler::clientCount(), server.websocketPlaces());
        server.close();
        // Checked without waiting: close must have given the clients back by the time it returns,
        // though their Client objects are still alive.
        EXPECT_EQ(WSDataStreamHandler::clientCount(), 0);
    }
}

} // namespace
