// Bridged mailboxes against a real mosquitto broker on a loopback port, and
// against two misbehaving brokers of our own: one that never answers and one
// that accepts the connection but never confirms a publication.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "js/mailbox.h"
#include "js/mqtt_bridge.h"
#include "js/mqtt_settings.h"
#include "js/postmaster.h"
#include "js/taskset.h"
#include "tests/testutil.h"

// POSIX leaves this declaration to the program. Broker::start passes it on, so the broker inherits
// the test's environment.
extern char** environ;

namespace {

using testutil::waitUntil;

// Binds s to a port of the system's choice on 127.0.0.1; returns the port.
int bindLoopback(int s) {
    // The port stays 0 from the zeroed struct, which makes bind pick a free one; getsockname then
    // tells which, in network byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Finds a port number and gives the port back at once, so that a Broker can listen on it, or so
// that a test has a port where nobody listens.
int freePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    const int port = bindLoopback(s);
    close(s);
    return port;
}

// A connect succeeds as soon as the other side listens, so this tells when a started broker can
// take clients. On loopback a port without a listener refuses at once.
bool portOpen(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// A mosquitto broker process on a loopback port, stopped by the destructor.
class Broker {
public:
    explicit Broker(int port) : port_(port) { start(); }
    ~Broker() { stop(); }
    int port() const { return port_; }

    // Also called after stop() to bring the broker back: the port is the same, the configuration
    // is written anew and the log is appended to. Callers must check ready() afterwards, since a
    // failed start is reported nowhere else.
    void start() {
        const std::string& dir = tmp_.path();
        conf_ = dir + "/mosq-" + std::to_string(port_) + ".conf";
        // The unnamed stream is destroyed at the end of this statement, so the file is complete
        // and closed before the broker reads it.
        std::ofstream(conf_) << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n";
        std::string log = dir + "/mosq-" + std::to_string(port_) + ".log";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child carries out these actions in the order they were added: stdout is opened on
        // the log first, then stderr becomes a copy of it. The tests compare their own stderr word
        // for word, so the broker's output must not end up there.
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        const char* argv[] = {"/usr/sbin/mosquitto", "-c", conf_.c_str(), nullptr};
        int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        // After a failed spawn the pid is unspecified; -1 keeps stop() from signalling some other
        // process.
        if (rc != 0) pid_ = -1;
        ready_ = pid_ > 0 && waitUntil([this] { return portOpen(port_); });
    }

    // Asks with SIGTERM first and polls without blocking; a broker still there when waitUntil
    // gives up is killed and then waited for. Either way the child is reaped, so no zombie stays.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        bool gone = waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!gone) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        // Makes a second call do nothing, as when the destructor runs after a test has called
        // stop() itself. The old pid may belong to another process by then.
        pid_ = -1;
    }

    bool ready() const { return ready_; }

private:
    testutil::TempDir tmp_;
    int port_;
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string conf_;
};

// A broker of our own: Silent never answers; NoAck answers the connection
// but never confirms a publication and counts the PUBLISH packets it gets.
class FakeBroker {
public:
    enum Kind { Silent, NoAck };
    // The socket listens and port_ is set before the thread starts, so a client can connect as
    // soon as the constructor returns, even if run() has not reached its first accept.
    explicit FakeBroker(Kind kind) : kind_(kind) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        port_ = bindLoopback(listen_);
        listen(listen_, 8);
        thread_ = std::thread([this] { run(); });
    }
    // The thread sees stop_ at the latest when its 20 ms select ends. The socket is closed only
    // after the join; otherwise run() could still use a descriptor number that has since been
    // given to something else.
    ~FakeBroker() {
        stop_ = true;
        shutdown(listen_, SHUT_RDWR);
        thread_.join();
        close(listen_);
    }
    int port() const { return port_; }
    // The counters are atomic because tests poll them while the broker's thread raises them.
    int publishes() const { return publishes_; }
    int connects() const { return connects_; }
    // Counts TCP connections, while connects() counts CONNECT packets: for a Silent broker the
    // first rises and the second stays 0.
    int accepted() const { return accepted_; }

private:
    void run() {
        std::vector<int> clients;
        while (!stop_) {
            // select overwrites the set with its result, and may change the time-out too, so both
            // are built afresh in each round.
            fd_set set;
            FD_ZERO(&set);
            FD_SET(listen_, &set);
            int top = listen_;
            for (int c : clients) {
                FD_SET(c, &set);
                top = std::max(top, c);
            }
            timeval tv{0, 20000};
            if (select(top + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
            if (FD_ISSET(listen_, &set)) {
                int c = accept(listen_, nullptr, nullptr);
                if (c >= 0) {
                    // The new client was not in the set given to select, so the loop below finds
                    // its bit clear and reads from it in the next round at the earliest.
                    clients.push_back(c);
                    accepted_++;
                }
            }
            for (size_t i = 0; i < clients.size(); i++) {
                int c = clients[i];
                if (!FD_ISSET(c, &set)) continue;
                unsigned char buf[4096];
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) {
                    close(c);
                    // The index steps back because the next client moves into the freed place. For
                    // i = 0 the unsigned index wraps around, and the loop's i++ brings it back to
                    // 0.
                    clients.erase(clients.begin() + long(i--));
                    continue;
                }
                // The bytes are read and dropped, so the client sees an open connection on which
                // no answer ever comes.
                if (kind_ == Silent) continue;
                feed(c, buf, size_t(n));
            }
        }
        for (int c : clients) close(c);
    }

    // Splits the byte stream into MQTT packets: type nibble, varint length.
    void feed(int c, const unsigned char* data, size_t n) {
        // A read may end inside a packet or hold several, so bytes are gathered until a packet is
        // complete. The buffer is shared by all connections, so packets are told apart only while
        // a single client sends.
        pending_.append(reinterpret_cast<const char*>(data), n);
        for (;;) {
            if (pending_.size() < 2) return;
            size_t len = 0, pos = 1;
            int shift = 0;
            for (;;) {
                if (pos >= pending_.size()) return;
                unsigned char b = static_cast<unsigned char>(pending_[pos++]);
                // Each byte gives 7 bits, lowest first, and its top bit says that another follows.
                // For 0xAC 0x02 this yields 44 + (2 << 7) = 300.
                len |= size_t(b & 0x7F) << shift;
                shift += 7;
                if (!(b & 0x80)) break;
            }
            // The packet is not complete yet: nothing is removed, and the next call parses it
            // again from its first byte.
            if (pending_.size() < pos + len) return;
            // The cast matters where char is signed: 0x82 would otherwise shift to a negative
            // number instead of 8. The low nibble holds flags, so a PUBLISH of 0x30 and one of
            // 0x32 both give 3.
            int type = static_cast<unsigned char>(pending_[0]) >> 4;
            if (type == 1) {  // CONNECT: accept
                // A CONNACK with a remaining length of 2, no session present and return code 0,
                // accepted.
                const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
                (void)!write(c, connack, sizeof connack);
                connects_++;
            } else if (type == 3) {  // PUBLISH: never confirmed
                publishes_++;
            }
            // Packets of other types are removed as well, without an answer, so the next one
            // starts at index 0.
            pending_.erase(0, pos + len);
        }
    }

    Kind kind_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> publishes_{0};
    std::atomic<int> connects_{0};
    std::atomic<int> accepted_{0};
    // Touched by the broker's thread alone, so it needs no lock.
    std::string pending_;
    std::thread thread_;
};

// A null topic leaves the field as MQTTParams sets it up, which is how the tests get a box without
// a topic. The quality of service keeps its default too unless the test sets it.
MQTTParams params(int port, const char* topic, bool write) {
    MQTTParams p;
    p.host = "127.0.0.1";
    p.port = port;
    if (topic) p.topic = topic;
    p.read_only = !write;
    return p;
}

std::string popText(MailBox& box) {
    std::unique_ptr<Message> m(box.pop());
    if (!m) return "<none>";
    return m->getData() ? std::string(m->getData(), m->getLength()) : std::string();
}

// The message is handed over to the box; post does not delete it, whatever the answer. keep is the
// caller's say in a wait for room: once it returns false, the post gives up.
bool post(MailBox& box, const std::string& text, const KeepWaiting& keep = nullptr) {
    return box.postMessage(new Message(5, text.data(), text.size()), keep);
}

// Pings from writer until one reaches reader, then empties reader: from then
// on its subscription is in place.
bool pingGetsThrough(MailBox& writer, MailBox& reader, int timeout_ms = 5000) {
    // A broker does not hold such a message for a later subscriber, so a ping sent too early is
    // lost and one alone proves nothing. Each round sends another and watches the reader for 200
    // ms, about 25 rounds in the default 5 seconds.
    const bool through = waitUntil(
        [&] {
            post(writer, "ping");
            return waitUntil([&] { return reader.hasMessage(); }, 200);
        },
        timeout_ms);
    while (Message* m = reader.pop()) delete m;
    return through;
}

class MqttBridgeTest : public testing::Test {
protected:
    // Writing to a connection the other side has closed raises SIGPIPE, which by default would end
    // the whole test program. Ignored, the write fails with an error instead.
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
};

TEST_F(MqttBridgeTest, WriteBoxPublishesAndReadBoxReceives) {
    // Declared before the boxes and so destroyed after them: the boxes close while their broker
    // still runs.
    Broker broker(freePort());
    ASSERT_TRUE(broker.ready());
    MailBox reader("rd"), writer("wr");
    ASSERT_TRUE(reader.mqttBind(params(broker.port(), "tavex/t1", false)));
    ASSERT_TRUE(writer.mqttBind(params(broker.port(), "tavex/t1", true)));
    EXPECT_TRUE(reader.isBridged() && writer.isBridged());
    EXPECT_FALSE(reader.mqttBind(params(broker.port(), "tavex/t1", false)));  // bound once

    ASSERT_TRUE(pingGetsThrough(writer, reader));

    EXPECT_TRUE(post(writer, "hello"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(post(writer, ""));  // refused, holds nothing up
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "MBox[wr] : Posting an empty message on MQTT, nothing published\n");
    EXPECT_TRUE(post(writer, "world"));
    // What a write box has yet to publish is not readable from it: hasMessage and pop look for
    // incoming messages, and such a box gets none.
    EXPECT_FALSE(writer.hasMessage());
    EXPECT_EQ(writer.pop(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return !writer.isSendingMessage(); }));
    ASSERT_TRUE(waitUntil([&] { return reader.hasMessage(); }));
    std::unique_ptr<Message> m(reader.pop());
    // post() gives 5 as the sender, but only the payload travels through the broker, so a received
    // message comes from 0.
    EXPECT_EQ(m->getFrom(), 0);
    EXPECT_EQ(std::string(m->getData(), m->getLength()), "hello");
    ASSERT_TRUE(waitUntil([&] { return reader.hasMessage(); }));
    EXPECT_EQ(popText(reader), "world");

    testing::internal::CaptureStderr();
    EXPECT_FALSE(post(reader, "x"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "MBox[rd] : Posting a message on MQTT read only Box, message ignored.\n");
    EXPECT_FALSE(reader.hasMessage());
}

TEST_F(MqttBridgeTest, FullReadBoxDropsOldestAndWriteBoxWithoutTopicRefuses) {
    Broker broker(freePort());
    ASSERT_TRUE(broker.ready());
    MailBox reader("rd-full"), writer("wr-full"), notopic("wr-notopic");
    ASSERT_TRUE(reader.mqttBind(params(broker.port(), "tavex/full", false)));
    ASSERT_TRUE(writer.mqttBind(params(broker.port(), "tavex/full", true)));
    // A write box without a topic can be bound; the missing topic is noticed at each post.
    ASSERT_TRUE(notopic.mqttBind(params(broker.port(), nullptr, true)));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(post(notopic, "x"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "MBox[wr-notopic] : Posting a message on MQTT but TOPIC not defined\n");

    ASSERT_TRUE(pingGetsThrough(writer, reader));

    testing::internal::CaptureStderr();
    // A read box holds 20 messages. Of n0 to n20 the last one pushes out the oldest, n0, so n1 to
    // n20 remain in order.
    for (int i = 0; i < 21; i++) ASSERT_TRUE(post(writer, "n" + std::to_string(i)));
    bool all = waitUntil([&] { return !writer.isSendingMessage() && reader.isFull(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // lets the 21st land
    std::string err = testing::internal::GetCapturedStderr();
    // Checked after the capture has ended, since a failing ASSERT returns at once and would leave
    // stderr captured for the tests that follow.
    ASSERT_TRUE(all);
    EXPECT_NE(err.find("Warning : Received a MQTT message : MBox [rd-full] is full, oldest message deleted.\n"),
              std::string::npos)
        << err;
    for (int i = 1; i <= 20; i++) EXPECT_EQ(popText(reader), "n" + std::to_string(i));
}

TEST_F(MqttBridgeTest, SettingsAndTopicsTheLibraryRefusesAreReported) {
    Broker broker(freePort());
    ASSERT_TRUE(broker.ready());
    // Refused at the bind: no connection is tried, the box stays local.
    struct BindCase {
        // The topic is a std::string built with its length so that the NUL in "a\0b" survives. In
        // a filter, # may stand only as the last level and + must fill a level of its own, so
        // "a/#/b" and "a+" are refused.
        const char* name;
        std::string topic;
        int qos;
        bool write;
        const char* problem;
    } binds[] = {
        {"qos-neg", "t", -1, false, "qos must be 0, 1 or 2"},
        {"qos-3", "t", 3, true, "qos must be 0, 1 or 2"},
        {"sub-hash", "a/#/b", 1, false, "topic cannot be subscribed to"},
        {"sub-plus", "a+", 0, false, "topic cannot be subscribed to"},
        {"sub-nul", std::string("a\0b", 3), 1, false, "topic holds a NUL character"},
        {"pub-nul", std::string("a\0b", 3), 1, true, "topic holds a NUL character"},
    };
    for (const BindCase& c : binds) {
        MailBox box(c.name);
        MQTTParams p = params(broker.port(), nullptr, c.write);
        // Set directly, because params() takes a C string and would cut the topic at its NUL.
        p.topic = c.topic;
        p.qos = c.qos;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(box.mqttBind(p)) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("ERROR : MBox[") + c.name + "] : MQTT " + c.problem + ", not bridged.\n");
        EXPECT_FALSE(box.isBridged());
        EXPECT_TRUE(post(box, "local")) << c.name;
    }
    // Bound, but each post is refused and said so.
    for (const std::string& topic : {std::string("a/+"), std::string("#"), std::string(65536, 'x'),
                                     std::string("\xFF\xFE")}) {
        // Wildcards are meant for subscribing, so "a/+" and "#" cannot be published to. 65536
        // bytes is one more than MQTT's two-byte string length can express, and 0xFF 0xFE is not
        // UTF-8.
        MailBox box("pub-bad");
        ASSERT_TRUE(box.mqttBind(params(broker.port(), topic.c_str(), true))) << topic.size();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(post(box, "x"));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "MBox[pub-bad] : Posting a message on MQTT but the TOPIC cannot be published to\n");
        EXPECT_FALSE(box.isSendingMessage());
    }
}

TEST_F(MqttBridgeTest, BrokerDownLeavesALocalBox) {
    int port = freePort();  // nobody listens
    MailBox box("down");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(box.mqttBind(params(port, "t", true)));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR : Could not connect to to MQTT on 127.0.0.1:" + std::to_string(port) +
                       ", check parameters.\n"),
              std::string::npos)
        << err;
    EXPECT_FALSE(box.isBridged());
    EXPECT_TRUE(post(box, "still local"));
    EXPECT_EQ(popText(box), "still local");

    MQTTParams nohost = params(port, "t", true);
    // Without a host there is nothing to connect to; this ends in the same kind of message as an
    // unreachable broker.
    nohost.host.reset();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(box.mqttBind(nohost));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not connect"), std::string::npos);
}

TEST_F(MqttBridgeTest, SilentBrokerNeitherFreezesOtherBoxesNorTheBinder) {
    FakeBroker silent(FakeBroker::Silent);
    PostMaster* pm = PostMaster::getInstance();
    bool created = false;
    // The number stands for the owning task: taskHasMailbox and deleteBoxesForTask find the box by
    // it. No such task needs to run.
    auto box = pm->createBoxFor(910001, "silent", &created);
    ASSERT_TRUE(box);

    // bind_result starts as true, so the false expected later can only come from mqttBind.
    std::atomic<bool> bind_done{false}, bind_result{true};
    std::thread binder([&] {
        testing::internal::CaptureStderr();
        bind_result = box->mqttBind(params(silent.port(), "t", true));
        testing::internal::GetCapturedStderr();
        bind_done = true;
    });
    // Once the broker has accepted the connection, the bind is under way and waits for an answer
    // that never comes.
    ASSERT_TRUE(waitUntil([&] { return silent.accepted() > 0; }));
    // A post into the box waits until the bind has decided what the box is.
    std::atomic<bool> post_done{false}, post_result{false};
    std::thread poster([&] {
        post_result = post(*box, "during bind");
        post_done = true;
    });
    // While the bind waits for an answer, the post office and other boxes work.
    auto other = pm->createBoxFor(910002, "not-silent", &created);
    ASSERT_TRUE(other);
    for (int i = 0; i < 50; i++) {
        EXPECT_TRUE(pm->postMessage("not-silent", new Message(1, "x", 1)));
        delete pm->pop("not-silent");
        pm->getKeys();
        pm->hasMessage("silent");
        pm->taskHasMailbox(910001);
    }
    pm->deleteBoxesForTask(910002);
    // Both still unfinished: the 50 rounds above ran while the bind was waiting, not after it.
    EXPECT_FALSE(bind_done);
    EXPECT_FALSE(post_done);
    binder.join();  // bounded by the connection time-out
    poster.join();
    EXPECT_FALSE(bind_result);
    EXPECT_FALSE(box->isBridged());
    EXPECT_TRUE(post_result);  // the bind failed: a local box took it
    EXPECT_EQ(popText(*box), "during bind");

    // A binder that gives up stops waiting at once.
    std::atomic<bool> give_up{false};
    std::thread quitter([&] {
        testing::internal::CaptureStderr();
        // The bind asks this callback while it waits. Once give_up is set it returns false, and
        // the bind ends without using up its connection time-out.
        box->mqttBind(params(silent.port(), "t", true), [&] { return !give_up; });
        testing::internal::GetCapturedStderr();
        bind_done = false;
    });
    give_up = true;
    quitter.join();
    EXPECT_FALSE(box->isBridged());
    // The post office is one object for the whole program, so the box must go before other tests
    // use it.
    pm->deleteBoxesForTask(910001);
}

TEST_F(MqttBridgeTest, UnconfirmedPublicationsFillTheQueueThenPostersWaitBoundedly) {
    FakeBroker noack(FakeBroker::NoAck);
    PostMaster* pm = PostMaster::getInstance();
    bool created = false;
    auto box = pm->createBoxFor(920001, "noack", &created);
    ASSERT_TRUE(box);
    ASSERT_TRUE(box->mqttBind(params(noack.port(), "t", true)));  // QoS 1

    // One in flight, one held by the publisher, twenty queued.
    ASSERT_TRUE(post(*box, "first"));
    // The first message is now in flight. As it is never confirmed, the publisher takes "held" and
    // keeps it, and isSendingMessage turns false because the queue itself is empty. The twenty
    // posts that follow fill that queue.
    ASSERT_TRUE(waitUntil([&] { return noack.publishes() == 1; }));
    ASSERT_TRUE(post(*box, "held"));
    ASSERT_TRUE(waitUntil([&] { return !box->isSendingMessage(); }));
    for (int i = 0; i < 20; i++) ASSERT_TRUE(post(*box, "q" + std::to_string(i)));
    EXPECT_TRUE(box->isSendingMessage());

    // The next poster waits and gives up when told to.
    int steps = 0;
    // The callback returns true for steps 1 to 4 and false at 5, so the post gives up after
    // exactly five questions.
    EXPECT_FALSE(post(*box, "too many", [&] { return ++steps < 5; }));
    EXPECT_EQ(steps, 5);

    // A poster waiting without limit is released when the owner ends.
    std::atomic<bool> posted{true}, returned{false};
    // This callback never gives up, so only the closing of the box can end the post. posted starts
    // as true to show that the refusal was really stored.
    std::thread waiter([&] {
        posted = post(*box, "waits", [] { return true; });
        returned = true;
    });
    EXPECT_FALSE(waitUntil([&] { return returned.load(); }, 200));
    testing::internal::CaptureStderr();
    pm->deleteBoxesForTask(920001);  // unpublished messages are discarded, and said so
    // Joined before the captured text is fetched, so whatever the waiter still prints is part of
    // the comparison.
    waiter.join();
    // The 21 are the one held by the publisher and the twenty queued; the unconfirmed one is
    // "first". Neither "too many" nor "waits" got into the queue, so they are not counted.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "MBox[noack] : closed with 21 MQTT message(s) not published and one not confirmed by the broker.\n");
    EXPECT_FALSE(posted);
    EXPECT_EQ(noack.publishes(), 1);
    // The box itself outlives its removal from the post office through the pointer held here, but
    // it refuses posts from now on.
    EXPECT_FALSE(post(*box, "after end"));
}

TEST_F(MqttBridgeTest, ReadBoxSubscribesAgainAfterTheBrokerComesBack) {
    Broker broker(freePort());
    ASSERT_TRUE(broker.ready());
    MailBox reader("rd-again"), writer("wr-again");
    ASSERT_TRUE(reader.mqttBind(params(broker.port(), "tavex/again", false)));
    ASSERT_TRUE(writer.mqttBind(params(broker.port(), "tavex/again", true)));
    ASSERT_TRUE(pingGetsThrough(writer, reader));
    broker.stop();
    // The same port as before, so the boxes can reconnect with the settings they were bound with.
    broker.start();
    ASSERT_TRUE(broker.ready());
    while (Message* m = reader.pop()) delete m;
    // The restarted broker no longer knows the reader's subscription, so a ping arrives only if
    // the reader has subscribed again. Both boxes must reconnect first, hence the longer limit.
    EXPECT_TRUE(pingGetsThrough(writer, reader, 20000));
}

DukThread::TState taskState(int64_t tid) {
    std::unique_ptr<TaskDescriptor> d(JSTaskSet::getInstance()->getTaskDescriptor(tid));
    // A task that has no descriptor counts as Init, so a wait for tsWaiting goes on instead of
    // reading a null pointer.
    return d ? d->state : DukThread::Init;
}

TEST_F(MqttBridgeTest, KillReachesTasksBlockedInTheBridge) {
    FakeBroker noack(FakeBroker::NoAck), silent(FakeBroker::Silent);
    JSTaskSet* set = JSTaskSet::getInstance();
    PostMaster* pm = PostMaster::getInstance();
    testutil::TempDir tmp;
    // The broker confirms nothing, so 22 posts find room: one in flight, one held and twenty
    // queued. The script blocks at the 23rd of its 100. The second script already blocks inside
    // MBoxCreate, waiting for the silent broker.
    std::string poster = tmp.write(
        "full-poster.js", "MBoxCreate('kill-w', {host: '127.0.0.1', port: " + std::to_string(noack.port()) +
                              ", topic: 't', mode: 'write'});\n"
                              "for (var i = 0; i < 100; i++) MBoxPost('kill-w', 'm' + i);\n");
    std::string binder = tmp.write(
        "silent-binder.js", "MBoxCreate('kill-b', {host: '127.0.0.1', port: " + std::to_string(silent.port()) +
                                ", topic: 't', mode: 'write'});\n");
    for (const std::string& path : {poster, binder}) {
        int64_t tid = set->createTask("blocked", path.c_str(), {}, nullptr, nullptr, false, 0);
        ASSERT_GE(tid, 0);
        // The bind waits too: the poster is blocked in a post only once one went out.
        if (path == poster) {
            ASSERT_TRUE(waitUntil([&] { return noack.publishes() == 1; }, 5000));
        }
        // Blocked in a native wait: the task says so.
        ASSERT_TRUE(waitUntil([&] { return taskState(tid) == DukThread::tsWaiting; }, 3000)) << path;
        // The first publication left before the poster blocked; the broker
        // reads it on its own thread.
        if (path == poster) {
            EXPECT_TRUE(waitUntil([&] { return noack.publishes() == 1; }));
        }
        EXPECT_TRUE(set->isRunning(tid));
        EXPECT_TRUE(set->kill(tid));
        // The wait being ended has no end of its own in the poster's case, so stopping within 2
        // seconds shows that the kill got through. The task's mailboxes must go with it.
        EXPECT_TRUE(waitUntil([&] { return !set->isRunning(tid); }, 2000)) << path;
        EXPECT_TRUE(waitUntil([&] { return !pm->taskHasMailbox(tid); }, 2000));
    }
    EXPECT_EQ(pm->getBox("kill-w"), nullptr);
    EXPECT_EQ(pm->getBox("kill-b"), nullptr);
    // Ending the poster discards its queue: nothing more is sent to the broker on the way out.
    EXPECT_EQ(noack.publishes(), 1);
    EXPECT_TRUE(waitUntil([&] { return !set->hasRunningTasks(); }));
}

TEST(MqttSettings, DefaultLoginAndPasswordFromTheMqttSection) {
    struct Case {
        const char* text;
        const char* login;  // null: none
        const char* pass;
    };
    // Section and key names match in either case, blanks and the CR around a value are dropped
    // while inner ones stay, and the first = splits the line, so "PASS =p=w" gives "p=w". An empty
    // value is present as "", unlike a commented-out key, and a login in another section does not
    // count.
    const Case cases[] = {
        {"[mqtt]\nlogin = user\npass = pw\n", "user", "pw"},
        {"[MQTT]\r\n  Login=User Name \r\nPASS =p=w\r\n", "User Name", "p=w"},
        {"; note\n[http_server]\nlogin = web\n[mqtt]\n# pass = x\nlogin =\n", "", nullptr},
        {"[other]\nlogin = user\npass = pw\n", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    testutil::TempDir tmp;
    std::string path = tmp.file("mqtt-settings.conf");
    for (const Case& c : cases) {
        std::ofstream(path, std::ios::trunc) << c.text;
        MqttDefaults d = loadMqttDefaults(path);
        // Presence is compared first, as an ASSERT, so the value is read below only when there is
        // one.
        ASSERT_EQ(d.login.has_value(), c.login != nullptr) << c.text;
        if (c.login) {
            EXPECT_EQ(*d.login, c.login);
        }
        ASSERT_EQ(d.pass.has_value(), c.pass != nullptr) << c.text;
        if (c.pass) {
            EXPECT_EQ(*d.pass, c.pass);
        }
    }
    // no file: the built-in default, which holds no credentials
    MqttDefaults none = loadMqttDefaults(tmp.file("no-such-file.conf"));
    EXPECT_FALSE(none.login || none.pass);
}

} // namespace
