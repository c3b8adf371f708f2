// The script classes CanBus and USBHidDevice and the module UsbHid as
// scripts use them, over the test seams below io/: CAN frames on a socket
// pair, HID devices of a fake library. Exact bytes, error texts, objects
// without native part, and waiting reads that a kill ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "js/binding.h"
#include "js/jstask.h"
#include "objects/canbus.h"
#include "objects/usbhid.h"
#include "tests/io/can_pair_calls.h"
#include "tests/io/fake_hid.h"
#include "tests/objects/script_eval.h"
#include "tests/testutil.h"

namespace {

// Scripts run on the test's thread in the task's engine.
class LinkTask : public JSTask {
public:
    LinkTask() : JSTask("links", {}, nullptr, 0) {}
};

// The seams go in before the task exists and come out after it is gone, so the devices and sockets
// that scripts open reach the fakes for the whole life of the heap.
class LinkObjectsTest : public ::testing::Test {
protected:
    void SetUp() override {
        setCanSocketCalls(&pair);
        HidCalls::Info a;
        a.path = "1-1:1.0";
        a.vendor_id = 0x1234;
        a.product_id = 0x0001;
        a.interface_number = 0;
        a.serial_number = L"S1";
        a.manufacturer_string = L"Maker";
        a.product_string = L"Pad";
        HidCalls::Info b = a;
        b.path = "1-2:1.0";
        // Only path, vendor, serial number and product string differ from the first device;
        // product id 1 and interface 0 are shared, so a filter on the product id alone would match
        // both.
        b.vendor_id = 0x0777;
        // No serial number at all, unlike an empty one; the listing still gives the script the
        // key, with "" as its value.
        b.serial_number.reset();
        b.product_string = L"Caf\u00e9";  // not in the C locale's encoding
        fake.devices = {a, b};
        setHidCalls(&fake);
        task = std::make_unique<LinkTask>();
        ctx = task->getContext();
        ASSERT_TRUE(ctx);
        can_binding = std::make_unique<jsbind::ClassBinding<CanBus>>(task.get(), ctx);
        hid_binding = std::make_unique<jsbind::ClassBinding<USBHidDevice>>(task.get(), ctx);
        module = std::make_unique<jsbind::ModuleBinding<UsbHidModule>>(task.get());
        module->registerWrapper(ctx);
    }
    // The order matters: the bindings and the module go while their task still lives, then the
    // task with its heap, and the seams last, because finalizers that run on the way may still
    // close devices through the fake.
    void TearDown() override {
        hid_binding.reset();
        can_binding.reset();
        module.reset();
        task.reset();
        setCanSocketCalls(nullptr);
        setHidCalls(nullptr);
    }

    // The code runs as a global eval, so an undeclared name such as c, d or e set in one call is
    // still there in the next one; the tests build on that.
    std::string eval(const std::string& code) { return scripteval::asJson(ctx, code); }

    // Kills the task once it shows waiting; true when it did.
    std::thread killWhenWaiting(bool* waited) {
        // The thread writes through the caller's pointer, so the caller must join it before
        // reading the flag or leaving its scope.
        return std::thread([this, waited] {
            *waited = testutil::waitUntil([&] { return task->getState() == DukThread::tsWaiting; }, 10000);
            // Sent even when the wait ran out, so that a read blocked without showing tsWaiting
            // gets its kill too and the test can fail on the flag.
            task->killRequest();
        });
    }

    PairCalls pair;
    FakeHid fake;
    std::unique_ptr<LinkTask> task;
    // Taken from the task and of use only while the task lives.
    duk_context* ctx = nullptr;
    std::unique_ptr<jsbind::ClassBinding<CanBus>> can_binding;
    std::unique_ptr<jsbind::ClassBinding<USBHidDevice>> hid_binding;
    std::unique_ptr<jsbind::ModuleBinding<UsbHidModule>> module;
};

using Bytes = std::vector<uint8_t>;

// Builds the 16 bytes of a Linux CAN frame: id at 0, length at 4, data from 8, the rest zero. Data
// may hold at most 8 bytes, since a longer list would be copied past the end of the buffer.
Bytes frame(uint32_t id, Bytes data) {
    Bytes f(16, 0);
    // The id lies in host byte order; on a little-endian machine 291 (0x123) starts with 0x23,
    // 0x01, as the first case below spells out.
    memcpy(f.data(), &id, 4);
    f[4] = uint8_t(data.size());
    std::copy(data.begin(), data.end(), f.begin() + 8);
    return f;
}

TEST_F(LinkObjectsTest, CanFramesFromScriptValues) {
    // Ids wrap to 32 bits: -1 gives 0xffffffff, 4294967301 gives 5, NaN gives 0. Data is cut after
    // 8 elements, and each element is reduced to its low byte: 256 gives 0, -1 gives 255, 511
    // gives 255, 1.9 gives 1. An object inside the array counts as 0, and its valueOf has no
    // effect.
    struct Case {
        const char* call;
        Bytes frame;
    } cases[] = {
        {"c.send(291, [1, 2, 3])", {0x23, 0x01, 0, 0, 3, 0, 0, 0, 1, 2, 3, 0, 0, 0, 0, 0}},
        {"c.send(1, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12])", frame(1, {1, 2, 3, 4, 5, 6, 7, 8})},
        {"c.send(2, [256, 'x', -1, 1.9, {valueOf: function () { return 5; }}, NaN, null, 511])",
         frame(2, {0, 0, 255, 1, 0, 0, 0, 255})},
        {"c.send(3, [])", frame(3, {})},
        {"c.send(-1, [1])", frame(0xffffffffu, {1})},
        {"c.send(4294967296 + 5, [1])", frame(5, {1})},
        {"c.send(0x80000000 + 0x123, [9])", frame(0x80000123u, {9})},
        {"c.send('12', [7])", frame(12, {7})},
        {"c.send(NaN, [7])", frame(0, {7})},
    };
    ASSERT_EQ(eval("c = new CanBus(); c.open('can0')"), "true");
    for (const Case& c : cases) {
        EXPECT_EQ(eval(c.call), "true") << c.call;
        // Larger than a frame, so surplus bytes would show up in the comparison.
        Bytes got(64);
        // MSG_DONTWAIT turns a frame that was never sent into an empty result and a failed
        // comparison instead of a hanging test.
        const ssize_t n = recv(pair.peer, got.data(), got.size(), MSG_DONTWAIT);
        got.resize(n > 0 ? size_t(n) : 0);
        EXPECT_EQ(got, c.frame) << c.call;
    }
    EXPECT_EQ(pair.filter, 0x61u);
}

TEST_F(LinkObjectsTest, CanFramesReceived) {
    ASSERT_EQ(eval("c = new CanBus(); c.open('can0')"), "true");
    // The id is 0x81abcdef, whose top bit is set. The script sees it as a signed 32-bit number:
    // 2175520239 - 4294967296 = -2119447057.
    const Bytes extended = frame(0x80000000u | 0x1abcdefu, {1, 255});
    ASSERT_EQ(send(pair.peer, extended.data(), extended.size(), 0), 16);
    EXPECT_EQ(eval("c.receive()"), "{\"send_to\":-2119447057,\"data\":[1,255]}");
    // A frame without data is still a frame: it keeps its id, while the failed read further down
    // gives id 0.
    const Bytes empty = frame(291, {});
    ASSERT_EQ(send(pair.peer, empty.data(), empty.size(), 0), 16);
    EXPECT_EQ(eval("c.receive()"), "{\"send_to\":291,\"data\":[]}");
    // A failed read: no frame.
    ::close(pair.peer);
    // The closed number may be given to the next descriptor opened, so it must not stay here for
    // later use.
    pair.peer = -1;
    EXPECT_EQ(eval("c.receive()"), "{\"send_to\":0,\"data\":[]}");
    // Closing is harmless when repeated and reports true both times; a second open on an open bus
    // is refused with false, and a closed object can be opened again.
    EXPECT_EQ(eval("[c.close(), c.close(), c.open('can0'), c.open('can0'), c.close()]"),
              "[true,true,true,false,true]");
    EXPECT_EQ(eval("c.open('nocan')"), "false");
    // The name has 16 characters, one more than a Linux interface name can hold with its
    // terminating zero.
    EXPECT_EQ(eval("c.open('can456789012345x')"), "false");
}

TEST_F(LinkObjectsTest, CanArgumentErrorsAndObjectsWithoutNativePart) {
    // The order of the rows matters: they share one object, and the Duktape.fin row takes its
    // native part away. From there on valid calls give undefined, except open, which throws; the
    // check for an empty name still comes first, so its message stays the same. An explicit
    // undefined counts as a constructor parameter.
    struct Case {
        const char* code;
        const char* result;
    } cases[] = {
        {"new CanBus(1)", "ERR:CanBus() constructor error  - no parameters."},
        {"new CanBus(undefined)", "ERR:CanBus() constructor error  - no parameters."},
        {"CanBus()", "ERR:TypeError"},
        {"c.open()", "ERR:CanBus.open( bus_name ) missing arguments"},
        {"c.open(5)", "ERR:CanBus.open( bus_name ) missing arguments"},
        {"c.open(Symbol('can0'))", "ERR:CanBus.open( bus_name ) missing arguments"},
        {"c.open('')", "ERR:CanBus.open( bus_name ) : bus cannot be empty"},
        {"c.send(1)", "ERR:CanBus.send(id , array) missing arguments"},
        {"c.send(1, 'abc')", "ERR:CanBus.send(id , array) Array argument missing (wrong type)"},
        {"c.send(1, new Uint8Array(2))", "ERR:CanBus.send(id , array) Array argument missing (wrong type)"},
        {"c.send(1, [1])", "false"},  // not open
        {"c.receive()", "{\"send_to\":0,\"data\":[]}"},
        {"c.close()", "true"},
        {"Duktape.fin(c)(c); c.open('can0')", "ERR:CanBus.open( bus_name ) internal error #0"},
        {"c.open('')", "ERR:CanBus.open( bus_name ) : bus cannot be empty"},
        {"c.send(1, [1])", "undefined"},
        {"c.receive()", "undefined"},
        {"c.close()", "undefined"},
        {"CanBus.prototype.close.call({})", "undefined"},
    };
    // The trailing 1 gives the evaluation a plain result instead of the object itself.
    ASSERT_EQ(eval("c = new CanBus(); 1"), "1");
    for (const Case& c : cases) EXPECT_EQ(eval(c.code), c.result) << c.code;
}

TEST_F(LinkObjectsTest, ACanObjectFreedWhileItsArrayIsReadStillSends) {
    ASSERT_EQ(eval("c = new CanBus(); c.open('can0')"), "true");
    // The getter on element 1 finalizes the bus in the middle of send, after the arguments were
    // accepted. The running call must keep what it needs until it ends, so it still sends the
    // getter's 3 and returns true; the next call finds no native part and returns undefined, which
    // JSON shows as null inside an array.
    const std::string code =
        "var a = [1, 2]; Object.defineProperty(a, 1, {get: function () { Duktape.fin(c)(c); return 3; }});"
        "[c.send(7, a), c.send(7, [1])]";
    EXPECT_EQ(eval(code), "[true,null]");
    Bytes got(64);
    const ssize_t n = recv(pair.peer, got.data(), got.size(), MSG_DONTWAIT);
    got.resize(n > 0 ? size_t(n) : 0);
    EXPECT_EQ(got, frame(7, {1, 3}));
}

TEST_F(LinkObjectsTest, AKillEndsAWaitingCanReceive) {
    ASSERT_EQ(eval("c = new CanBus(); c.open('can0')"), "true");
    bool waited = false;
    std::thread killer = killWhenWaiting(&waited);
    // No frame is queued, so the read blocks this thread, and the kill has to come from the other
    // one.
    EXPECT_EQ(eval("c.receive()"), "ERR:Task killed");
    // Joining first makes the flag's value visible here and final.
    killer.join();
    EXPECT_TRUE(waited);
}

TEST_F(LinkObjectsTest, HidDevicesListedWithTheirKeysInOrder) {
    // The second device lacks product_string because its text can't be converted in the C locale;
    // the key is left out, not set to an empty string.
    EXPECT_EQ(eval("UsbHid.listDevices().map(function (d) { return Object.keys(d).join(','); })"),
              "[\"data_type,path,interface_number,vendor_id,product_id,serial_number,manufacturer_string,"
              "product_string\",\"data_type,path,interface_number,vendor_id,product_id,serial_number,"
              "manufacturer_string\"]");
    EXPECT_EQ(eval("UsbHid.listDevices(0x1234)"),
              "[{\"data_type\":\"hid_device\",\"path\":\"1-1:1.0\",\"interface_number\":0,\"vendor_id\":4660,"
              "\"product_id\":1,\"serial_number\":\"S1\",\"manufacturer_string\":\"Maker\",\"product_string\":\"Pad\"}]");
    // The vendor id is cut to 16 bits, so 0x10777 becomes 0x0777 and finds the second device.
    EXPECT_EQ(eval("UsbHid.listDevices(0x10777, 1).map(function (d) { return [d.path, d.serial_number]; })"),
              "[[\"1-2:1.0\",\"\"]]");
    EXPECT_EQ(eval("UsbHid.listDevices(1, 0)"), "[]");
    // Drops the calls of the listings above, so that the comparison below sees one listing only.
    fake.takeCalls();
    // Filters are converted as numbers, unlike array elements in send: the object's valueOf gives
    // 4660 and '1' gives 1.
    EXPECT_EQ(eval("UsbHid.listDevices({valueOf: function () { return 0x1234; }}, '1').length"), "1");
    EXPECT_EQ(fake.takeCalls(), (std::vector<std::string>{"init", "enumerate 4660 1", "exit"}));
    fake.init_result = -1;
    EXPECT_EQ(eval("UsbHid.listDevices()"), "ERR:UsbHid.listDevices() init error");
    EXPECT_EQ(eval("UsbHid.makeDevice('1-1:1.0')"), "ERR:UsbHid.makeDevice() init error");
}

TEST_F(LinkObjectsTest, HidReportsWrittenAndRead) {
    ASSERT_EQ(eval("d = UsbHid.makeDevice('1-1:1.0'); d instanceof USBHidDevice"), "true");
    std::string big = "big = []; for (var i = 0; i < 200; i++) big.push(i);";
    // The id goes out as the first byte and is counted in the result: an empty array gives 1, 200
    // elements give 201. Id 258 wraps to 2 and 'x' becomes 0; in the data 300 becomes 44 and -1
    // becomes 255.
    EXPECT_EQ(eval(big + "[d.sendReport(2, []), d.sendReport(0, [1, 300]), d.sendReport(258, big),"
                         " d.sendReport('x', [-1, 'x', 2.7])]"),
              "[1,3,201,4]");
    Bytes big_report{2};
    for (int i = 0; i < 200; i++) big_report.push_back(uint8_t(i));
    EXPECT_EQ(fake.takeWritten(), (std::vector<Bytes>{{2}, {0, 1, 44}, big_report, {0, 255, 0, 2}}));
    // A failed write reaches the script as the number -1, not as a throw.
    fake.write_result = -1;
    EXPECT_EQ(eval("d.sendReport(1, [1])"), "-1");

    fake.queueReport({1, 2, 250});
    EXPECT_EQ(eval("d.readReport()"), "[1,2,250]");
    fake.takeCalls();
    // With nothing queued, a non-blocking read gives an empty array at once. A call without
    // argument returns false and doesn't reach the library; the number 1 is not the boolean true
    // and switches the mode off.
    EXPECT_EQ(eval("[d.setNonBlocking(true), d.readReport(), d.setNonBlocking(), d.setNonBlocking(1)]"),
              "[null,[],false,null]");
    EXPECT_EQ(fake.takeCalls(), (std::vector<std::string>{"nonblocking 1", "nonblocking 0"}));
    EXPECT_EQ(eval("d.dump()"), "undefined");
}

TEST_F(LinkObjectsTest, HidErrorsAndObjectsWithoutDeviceOrNativePart) {
    // Two kinds of incomplete object: e has a native part without a device and answers with -1 or
    // an empty array, while u, made with an argument, has no native part and gives undefined.
    // Argument checks come before both, so u.sendReport(1) still throws.
    struct Case {
        const char* code;
        const char* result;
    } cases[] = {
        {"UsbHid.makeDevice()", "ERR:UsbHid.makeDevice() missing parameter"},
        {"UsbHid.makeDevice('')", "ERR:UsbHid.makeDevice() missing parameter"},
        {"UsbHid.makeDevice(5)", "ERR:UsbHid.makeDevice() missing parameter"},
        {"UsbHid.makeDevice('1-1:1.0', 1)", "ERR:UsbHid.makeDevice() missing parameter"},
        {"UsbHid.makeDevice('/nope')", "ERR:UsbHid.makeDevice('/nope') could not open device"},
        {"e = new USBHidDevice(); [e.sendReport(1, [1]), e.readReport(), e.setNonBlocking(true), e.dump()]",
         "[-1,[],null,null]"},
        {"e.sendReport(1)", "ERR:USBHidDevice.sendReport(id , array) missing arguments"},
        {"e.sendReport(1, {length: 2})", "ERR:USBHidDevice.sendReport(id , array) Array argument missing (wrong type)"},
        {"a = []; a.length = 4294967295; e.sendReport(1, a)", "ERR:USBHidDevice.sendReport(id , array) MEMORY ERROR"},
        {"u = new USBHidDevice(5); [u.sendReport(1, [1]), u.readReport(), u.setNonBlocking(true), u.dump()]",
         "[null,null,null,null]"},
        {"u.sendReport(1)", "ERR:USBHidDevice.sendReport(id , array) missing arguments"},
    };
    for (const Case& c : cases) EXPECT_EQ(eval(c.code), c.result) << c.code;
    EXPECT_EQ(fake.takeWritten(), std::vector<Bytes>{});
}

TEST_F(LinkObjectsTest, AFinalizedHidDeviceIsClosed) {
    ASSERT_EQ(eval("d = UsbHid.makeDevice('1-1:1.0'); d2 = UsbHid.makeDevice('1-2:1.0'); 1"), "1");
    EXPECT_EQ(fake.handles, 2);
    // The finalizer is run by hand, and dropping the last reference lets the heap finalize the
    // object again; the count of 1 below shows that the device was closed once and the other one
    // left alone.
    EXPECT_EQ(eval("Duktape.fin(d)(d); d = null; 1"), "1");
    EXPECT_EQ(fake.handles, 1);
    // Here nothing is called by hand: losing the last reference is enough to close the device.
    EXPECT_EQ(eval("d2 = null; Duktape.gc(); 1"), "1");
    EXPECT_EQ(fake.handles, 0);
    EXPECT_EQ(usbhid::openDevices(), 0);
}

TEST_F(LinkObjectsTest, AKillEndsAWaitingHidRead) {
    ASSERT_EQ(eval("d = UsbHid.makeDevice('1-1:1.0'); 1"), "1");
    bool waited = false;
    std::thread killer = killWhenWaiting(&waited);
    // The device was never set to non-blocking and has no report queued, so the read waits until
    // the kill.
    EXPECT_EQ(eval("d.readReport()"), "ERR:Task killed");
    killer.join();
    EXPECT_TRUE(waited);
}

}  // namespace
