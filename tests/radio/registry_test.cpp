// The device and stream hub registries. Each test leaves the process-wide
// registries as it found them, so the tests also pass in one process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "radio/devices.h"
#include "radio/nullradio.h"
#include "radio/streamhubs.h"

namespace {

// Counts what reaches it; calls back into the registry to show that listeners
// run without the registry's lock.
struct DeviceRecorder : DeviceChangeListener {
    std::mutex m;
    std::vector<std::string> added, removed;
    void deviceAdded(std::shared_ptr<RadioDevice> d) override {
        Devices::getInstance()->getKeys();
        std::lock_guard<std::mutex> l(m);
        added.push_back(d->getUKey());
    }
    void deviceRemoved(std::shared_ptr<RadioDevice> d) override {
        Devices::getInstance()->getDevice(d->getUKey());
        std::lock_guard<std::mutex> l(m);
        removed.push_back(d->getUKey());
    }
    size_t addedCount(const std::string& key) {
        std::lock_guard<std::mutex> l(m);
        return size_t(std::count(added.begin(), added.end(), key));
    }
};

// Registered once for the whole process: the registry keeps the first listener.
DeviceRecorder& deviceRecorder() {
    static DeviceRecorder rec;
    static bool registered = Devices::getInstance()->registerListener(&rec);
    (void)registered;
    return rec;
}

TEST(Devices, SecondDeviceWithTheSameKeyGetsTheFirstAndStaysTheCallers) {
    Devices* reg = Devices::getInstance();
    EXPECT_EQ(reg->addDevice(nullptr, true), nullptr);

    NullRadio* first = new NullRadio("same");
    std::shared_ptr<RadioDevice> a = reg->addDevice(first, false);
    ASSERT_EQ(a.get(), first);

    NullRadio* second = new NullRadio("same");
    std::shared_ptr<RadioDevice> b = reg->addDevice(second, false);
    EXPECT_EQ(b.get(), first);
    EXPECT_EQ(reg->getDevice("null:same").get(), first);
    EXPECT_EQ(reg->getDevice(std::string("null:same")).get(), first);
    std::vector<std::string> keys = reg->getKeys();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "null:same"), 1);
    delete second;  // not the registry's: the sanitizer build sees a double free otherwise

    reg->removeDevice(a);
    EXPECT_EQ(reg->getDevice("null:same"), nullptr);
    EXPECT_EQ(a.use_count(), 2);  // a and b: the registry let go
}

TEST(Devices, LookupsOfUnknownKeysAreEmptyAndKeysComeInByteOrder) {
    Devices* reg = Devices::getInstance();
    EXPECT_TRUE(reg->getKeys().empty());
    EXPECT_EQ(reg->getDevice("null:none"), nullptr);
    EXPECT_EQ(reg->getDevice(static_cast<const char*>(nullptr)), nullptr);

    std::vector<std::shared_ptr<RadioDevice>> held;
    for (const char* sn : {"b", "B", "a", "\xc3\xa9", "0"}) held.push_back(reg->addDevice(new NullRadio(sn), false));
    std::vector<std::string> want = {"null:0", "null:B", "null:a", "null:b", "null:\xc3\xa9"};
    EXPECT_EQ(reg->getKeys(), want);
    for (auto& d : held) reg->removeDevice(d);
    EXPECT_TRUE(reg->getKeys().empty());
    reg->removeDevice(held[0]);  // no longer registered: nothing happens
}

TEST(Devices, ListenerHearsOnlyNotifiedAddsAndTheFirstListenerStays) {
    DeviceRecorder& rec = deviceRecorder();
    Devices* reg = Devices::getInstance();
    DeviceRecorder other;
    EXPECT_FALSE(reg->registerListener(&other));
    EXPECT_FALSE(reg->registerListener(nullptr));

    auto quiet = reg->addDevice(new NullRadio("quiet"), false);
    auto loud = reg->addDevice(new NullRadio("loud"), true);
    EXPECT_EQ(rec.addedCount("null:quiet"), 0u);
    EXPECT_EQ(rec.addedCount("null:loud"), 1u);
    EXPECT_TRUE(other.added.empty());

    // A taken key adopts nothing and tells nobody, notify or not.
    NullRadio* again = new NullRadio("loud");
    EXPECT_EQ(reg->addDevice(again, true), loud);
    EXPECT_EQ(rec.addedCount("null:loud"), 1u);
    delete again;

    reg->removeDevice(loud);
    reg->removeDevice(quiet);
    std::lock_guard<std::mutex> l(rec.m);
    EXPECT_EQ(std::count(rec.removed.begin(), rec.removed.end(), "null:loud"), 1);
}

// Drivers register themselves from many tasks at once: one entry per key, and
// every caller gets that entry.
TEST(Devices, ConcurrentAddsOfOneKeyKeepOneDevice) {
    Devices* reg = Devices::getInstance();
    constexpr int kThreads = 8;
    std::vector<NullRadio*> made(kThreads);
    std::vector<std::shared_ptr<RadioDevice>> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&, i] {
            made[i] = new NullRadio("race");
            got[i] = reg->addDevice(made[i], false);
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; i++) EXPECT_EQ(got[i], got[0]);
    for (NullRadio* r : made)
        if (r != got[0].get()) delete r;
    reg->removeDevice(got[0]);
}

// ---------------------------------------------------------------------------
// StreamHubs

struct HubRecorder : HubChangeListener {
    std::atomic<int> added{0}, removed{0};
    void hubAdded(StreamHub*) override { added++; }
    void hubRemoved(StreamHub*) override { removed++; }
};

void dropHub(StreamHub* hub) {
    StreamHubs::getInstance()->removeHub(hub);
    delete hub;
}

TEST(StreamHubs, ConcurrentFirstRequestsForOneReceiverBuildOneHub) {
    auto radio = std::make_shared<NullRadio>("hubrace");
    constexpr int kThreads = 6;
    std::vector<StreamHub*> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&, i] { got[i] = StreamHubs::getInstance()->getDeviceFor(radio); });
    for (auto& t : threads) t.join();
    ASSERT_NE(got[0], nullptr);
    for (StreamHub* h : got) EXPECT_EQ(h, got[0]);
    EXPECT_EQ(StreamHubs::getInstance()->getDevice("null:hubrace"), got[0]);
    EXPECT_EQ(got[0]->getRadio(), radio);
    EXPECT_STREQ(got[0]->getUKey(), "null:hubrace");
    // The hub shares the receiver: registry's hub, this test.
    EXPECT_EQ(radio.use_count(), 2);
    dropHub(got[0]);
}

TEST(StreamHubs, ReceiversWithDifferentKeysGetDifferentHubs) {
    auto a = std::make_shared<NullRadio>("ha");
    auto b = std::make_shared<NullRadio>("hb");
    StreamHubs* reg = StreamHubs::getInstance();
    StreamHub* ha = reg->getDeviceFor(a);
    StreamHub* hb = reg->getDeviceFor(b);
    EXPECT_NE(ha, hb);
    EXPECT_EQ(reg->getDeviceFor(a), ha);
    EXPECT_EQ(reg->getDevice(std::string("null:hb")), hb);
    EXPECT_EQ(reg->getDevice("null:none"), nullptr);
    EXPECT_EQ(reg->getDevice(static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(reg->getDeviceFor(nullptr), nullptr);
    dropHub(ha);
    dropHub(hb);
}

TEST(StreamHubs, AddHubKeepsTheFirstHubOfAKeyAndTellsItsListener) {
    StreamHubs* reg = StreamHubs::getInstance();
    static HubRecorder rec;
    EXPECT_FALSE(reg->registerListener(nullptr));
    EXPECT_TRUE(reg->registerListener(&rec));

    auto radio = std::make_shared<NullRadio>("twice");
    StreamHub* first = new StreamHub(radio);
    StreamHub* second = new StreamHub(radio);
    reg->addHub(nullptr);
    reg->addHub(first);
    reg->addHub(second);
    EXPECT_EQ(reg->getDevice("null:twice"), first);
    EXPECT_EQ(rec.added.load(), 1);

    // A hub over a queue is found again by its UUID.
    CpxSampleQueue q(4);
    StreamHub* qhub = new StreamHub(&q, nullptr);
    reg->addHub(qhub);
    EXPECT_EQ(reg->getDevice(std::string(qhub->getUKey())), qhub);
    EXPECT_EQ(rec.added.load(), 2);

    reg->removeHub(second);  // not the registered one: nothing changes
    EXPECT_EQ(reg->getDevice("null:twice"), first);
    dropHub(first);
    EXPECT_EQ(reg->getDevice("null:twice"), nullptr);
    EXPECT_EQ(rec.removed.load(), 1);
    delete second;
    dropHub(qhub);
}

// A driver that sets its own key is registered, and gets its hub, under it.
TEST(StreamHubs, ADriversOwnKeyIsTheKeyOfItsDeviceAndHub) {
    struct KeyedRadio : NullRadio {
        explicit KeyedRadio(const char* key) : NullRadio("unused") { free(ukey.exchange(strdup(key))); }
    };
    Devices* devices = Devices::getInstance();
    std::shared_ptr<RadioDevice> d = devices->addDevice(new KeyedRadio("own:serial=1"), false);
    EXPECT_EQ(devices->getDevice("own:serial=1"), d);
    EXPECT_EQ(devices->getDevice("null:unused"), nullptr);
    StreamHub* hub = StreamHubs::getInstance()->getDeviceFor(d);
    ASSERT_NE(hub, nullptr);
    EXPECT_STREQ(hub->getUKey(), "own:serial=1");
    EXPECT_EQ(StreamHubs::getInstance()->getDevice("own:serial=1"), hub);
    dropHub(hub);
    devices->removeDevice(d);
}

// The task registry tells the hub registry of an ended task: every hub
// unplugs that task's ports, and only those.
TEST(StreamHubs, AnEndedTaskIsUnpluggedFromEveryHub) {
    StreamHubs* reg = StreamHubs::getInstance();
    auto a = std::make_shared<NullRadio>("ended-a");
    auto b = std::make_shared<NullRadio>("ended-b");
    StreamHub* ha = reg->getDeviceFor(a);
    StreamHub* hb = reg->getDeviceFor(b);
    std::vector<StreamHubPort*> ports = {ha->addPort(31), hb->addPort(31), hb->addPort(32), ha->addPort(-1)};
    reg->notifyTaskEnded(31);
    EXPECT_EQ(ha->getPortCount(), 1);
    EXPECT_EQ(hb->getPortCount(), 1);
    EXPECT_EQ(hb->findPort(ports[2]->getUUID()), ports[2]);
    EXPECT_EQ(ha->findPort(ports[3]->getUUID()), ports[3]);
    for (StreamHubPort* p : ports) delete p;  // plugged ones unplug themselves
    EXPECT_EQ(ha->getPortCount() + hb->getPortCount(), 0);
    dropHub(ha);
    dropHub(hb);
}

}  // namespace
