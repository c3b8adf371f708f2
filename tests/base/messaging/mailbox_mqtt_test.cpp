// Bridged mailboxes against a real mosquitto broker on a loopback port, and
// against two misbehaving brokers of our own: one that never answers and one
// that accepts the connection but never confirms a publication.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <vector>
#include <algorithm>
#include <string>
#include <thread>

#include "base/messaging/mailbox.h"
#include "base/messaging/mqtt_bridge.h"
#include "base/messaging/mqtt_settings.h"
#include "base/messaging/postmaster.h"
#include "tests/base/messaging/brokers.h"
#include "tests/testutil.h"

namespace {

using testutil::waitUntil;

using mqtttest::Broker;
using mqtttest::FakeBroker;
using mqtttest::freePort;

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

bool post(MailBox& box, const std::string& text, const KeepWaiting& keep = nullptr) {
    return box.postMessage(new Message(5, text.data(), text.size()), keep);
}

// Pings from writer until one reaches reader, then empties reader: from then
// on its subscription is in place.
bool pingGetsThrough(MailBox& writer, MailBox& reader, int timeout_ms = 5000) {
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
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
};

TEST_F(MqttBridgeTest, WriteBoxPublishesAndReadBoxReceives) {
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
    EXPECT_FALSE(writer.hasMessage());
    EXPECT_EQ(writer.pop(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return !writer.isSendingMessage(); }));
    ASSERT_TRUE(waitUntil([&] { return reader.hasMessage(); }));
    std::unique_ptr<Message> m(reader.pop());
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
    ASSERT_TRUE(notopic.mqttBind(params(broker.port(), nullptr, true)));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(post(notopic, "x"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "MBox[wr-notopic] : Posting a message on MQTT but TOPIC not defined\n");

    ASSERT_TRUE(pingGetsThrough(writer, reader));

    testing::internal::CaptureStderr();
    for (int i = 0; i < 21; i++) ASSERT_TRUE(post(writer, "n" + std::to_string(i)));
    bool all = waitUntil([&] { return !writer.isSendingMessage() && reader.isFull(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // lets the 21st land
    std::string err = testing::internal::GetCapturedStderr();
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
    EXPECT_NE(err.find("ERROR : Could not connect to MQTT on 127.0.0.1:" + std::to_string(port) +
                       ", check parameters.\n"),
              std::string::npos)
        << err;
    EXPECT_FALSE(box.isBridged());
    EXPECT_TRUE(post(box, "still local"));
    EXPECT_EQ(popText(box), "still local");

    MQTTParams nohost = params(port, "t", true);
    nohost.host.reset();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(box.mqttBind(nohost));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not connect"), std::string::npos);
}

TEST_F(MqttBridgeTest, SilentBrokerNeitherFreezesOtherBoxesNorTheBinder) {
    FakeBroker silent(FakeBroker::Silent);
    PostMaster* pm = PostMaster::getInstance();
    bool created = false;
    auto box = pm->createBoxFor(910001, "silent", &created);
    ASSERT_TRUE(box);

    std::atomic<bool> bind_done{false}, bind_result{true};
    std::thread binder([&] {
        testing::internal::CaptureStderr();
        bind_result = box->mqttBind(params(silent.port(), "t", true));
        testing::internal::GetCapturedStderr();
        bind_done = true;
    });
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
        box->mqttBind(params(silent.port(), "t", true), [&] { return !give_up; });
        testing::internal::GetCapturedStderr();
        bind_done = false;
    });
    give_up = true;
    quitter.join();
    EXPECT_FALSE(box->isBridged());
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
    ASSERT_TRUE(waitUntil([&] { return noack.publishes() == 1; }));
    ASSERT_TRUE(post(*box, "held"));
    ASSERT_TRUE(waitUntil([&] { return box->publishQueued() == 0; }));
    EXPECT_TRUE(box->isSendingMessage());  // the publisher holds one: not yet with the broker
    for (int i = 0; i < 20; i++) ASSERT_TRUE(post(*box, "q" + std::to_string(i)));
    EXPECT_TRUE(box->isSendingMessage());

    // The next poster waits and gives up when told to.
    int steps = 0;
    EXPECT_FALSE(post(*box, "too many", [&] { return ++steps < 5; }));
    EXPECT_EQ(steps, 5);

    // A poster waiting without limit is released when the owner ends (all
    // of this well inside the 5 s after which the broker counts as stalled
    // and posts are refused at once).
    std::atomic<bool> posted{true}, returned{false};
    std::thread waiter([&] {
        posted = post(*box, "waits", [] { return true; });
        returned = true;
    });
    EXPECT_FALSE(waitUntil([&] { return returned.load(); }, 200));
    testing::internal::CaptureStderr();
    pm->deleteBoxesForTask(920001);  // unpublished messages are discarded, and said so
    waiter.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "MBox[noack] : closed with 21 MQTT message(s) not published and one not confirmed by the broker.\n");
    EXPECT_FALSE(posted);
    EXPECT_EQ(noack.publishes(), 1);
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
    broker.start();
    ASSERT_TRUE(broker.ready());
    while (Message* m = reader.pop()) delete m;
    EXPECT_TRUE(pingGetsThrough(writer, reader, 20000));
}

// ---------------------------------------------------------------------------
// QoS 1 across broker restarts

// The numbers n of the lines "m<n>" a subscriber got.
std::set<int> arrivedNumbers(const mqtttest::Subscriber& sub) {
    std::set<int> got;
    for (const std::string& line : sub.lines())
        if (line.size() > 1 && line[0] == 'm') got.insert(std::stoi(line.substr(1)));
    return got;
}

// Probes from writer until one reaches sub: its subscription is in place.
bool probeGetsThrough(MailBox& writer, const mqtttest::Subscriber& sub) {
    return waitUntil(
        [&] {
            post(writer, "probe");
            return waitUntil([&] { return !sub.lines().empty(); }, 200);
        },
        10000);
}

// Restarts a broker that keeps its sessions on disk again and again under a
// write box that keeps posting; a subscriber with a lasting session collects.
// Every message a post took must arrive (twice is allowed with QoS 1).
// mosquitto 2.0.11 itself may lose QoS 1 messages it has confirmed to the
// publisher but not yet delivered to a lagging subscriber when it is stopped,
// so each stop waits until the subscriber has caught up; posts go on through
// the outage and the reconnection.
TEST_F(MqttBridgeTest, BrokerRestartsLoseNoQos1Message) {
    constexpr int kRestarts = 30;
    const char* topic = "tavex/restarts";
    Broker broker(freePort(), true);
    ASSERT_TRUE(broker.ready());
    mqtttest::Subscriber sub(broker.port(), topic, "tavex-restarts-" + std::to_string(broker.port()));
    ASSERT_TRUE(sub.started());
    MailBox writer("wr-restarts");
    MQTTParams p = params(broker.port(), topic, true);
    p.qos = 1;
    ASSERT_TRUE(writer.mqttBind(p));
    ASSERT_TRUE(probeGetsThrough(writer, sub));

    testing::internal::CaptureStderr();
    std::atomic<bool> done{false}, pause{false}, paused{false};
    std::atomic<int> next{0};
    std::mutex taken_mutex;
    std::vector<int> taken, refused;
    std::thread poster([&] {
        while (!done) {
            paused = pause.load();
            if (paused) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const int n = next++;
            const bool ok = post(writer, "m" + std::to_string(n), [&] { return !done; });
            std::lock_guard<std::mutex> lock(taken_mutex);
            if (ok) taken.push_back(n);
            else if (!done) refused.push_back(n);  // the last one may be given up on purpose
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::set<int> got;
    auto allArrived = [&] {
        got = arrivedNumbers(sub);
        std::lock_guard<std::mutex> lock(taken_mutex);
        return std::all_of(taken.begin(), taken.end(), [&](int n) { return got.count(n) > 0; });
    };
    bool caught_up = true;
    int restarts = 0;
    for (; restarts < kRestarts && caught_up; restarts++) {
        // A few posts after the last restart, then the broker holds nothing undelivered.
        const int mark = next + 20;
        waitUntil([&] { return next >= mark; }, 20000);
        pause = true;
        waitUntil([&] { return paused.load(); });
        caught_up = waitUntil(allArrived, 20000);
        broker.stop();
        pause = false;
        broker.start();
        ASSERT_TRUE(broker.ready());
    }
    pause = true;
    waitUntil([&] { return paused.load(); });
    const bool complete = caught_up && waitUntil(allArrived, 30000);
    done = true;
    poster.join();
    const std::string err = testing::internal::GetCapturedStderr();
    std::lock_guard<std::mutex> lock(taken_mutex);
    std::string missing;
    int lost = 0;
    for (int n : taken) {
        if (got.count(n)) continue;
        if (++lost <= 20) missing += " m" + std::to_string(n);
    }
    EXPECT_TRUE(complete) << "after " << restarts << " restarts " << lost << " of " << taken.size()
                          << " taken posts lost:" << missing << "\n" << err;
    EXPECT_TRUE(refused.empty()) << refused.size() << " posts refused\n" << err;
}

// A QoS 1 post that waits for room while the broker is away is taken once the
// broker is back within the post's wait: the bridge must not be sleeping
// through the broker's return. Waiting retries of 1, 2 and 4 s found a
// broker that came back 3.3 s after it left only 7 s after, when the post
// had been refused.
TEST_F(MqttBridgeTest, PostWaitingThroughAnOutageIsTakenOnceTheBrokerIsBack) {
    const char* topic = "tavex/back";
    Broker broker(freePort(), true);
    ASSERT_TRUE(broker.ready());
    mqtttest::Subscriber sub(broker.port(), topic, "tavex-back-" + std::to_string(broker.port()));
    ASSERT_TRUE(sub.started());
    MailBox writer("wr-back");
    ASSERT_TRUE(writer.mqttBind(params(broker.port(), topic, true)));
    ASSERT_TRUE(probeGetsThrough(writer, sub));

    testing::internal::CaptureStderr();
    broker.stop();
    const auto gone = std::chrono::steady_clock::now();
    // One in flight, one held by the publisher, a full queue.
    for (int n = 0; n < 2; n++) {
        ASSERT_TRUE(post(writer, "m" + std::to_string(n)));
        ASSERT_TRUE(waitUntil([&] { return writer.publishQueued() == 0; }));
    }
    for (int n = 2; n < 22; n++) ASSERT_TRUE(post(writer, "m" + std::to_string(n)));
    std::atomic<bool> late{false};
    std::thread poster([&] { late = post(writer, "m22", [] { return true; }); });
    std::this_thread::sleep_until(gone + std::chrono::milliseconds(3300));
    broker.start();
    ASSERT_TRUE(broker.ready());
    poster.join();  // bounded by the post's wait limit
    std::set<int> got;
    const bool all = waitUntil(
        [&] {
            got = arrivedNumbers(sub);
            return got.size() == 23;
        },
        10000);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(late) << err;
    EXPECT_TRUE(all) << got.size() << " of 23 arrived\n" << err;
}

TEST(MqttSettings, DefaultLoginAndPasswordFromTheMqttSection) {
    struct Case {
        const char* text;
        const char* login;  // null: none
        const char* pass;
    };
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
