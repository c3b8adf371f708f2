// The HID devices over a fake library: listing and its texts, when the
// library is shut down, reports written and read, non-blocking reads and
// waits that a stop ends; the real library where no device is attached.
#include "io/usb_hid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/io/fake_hid.h"
#include "tests/io/stop_flag.h"
#include "tests/testutil.h"

namespace {

// Puts the fake library behind usbhid for each test, with three devices whose ids overlap: two
// share a vendor and two share a product, so each filter can be told from the other. A device
// opened in a test body is destroyed before TearDown, so its close still reaches the fake.
class UsbHidTest : public ::testing::Test {
protected:
    void SetUp() override {
        HidCalls::Info a;
        a.path = "1-1:1.0";
        a.vendor_id = 0x1234;
        a.product_id = 0x0001;
        a.interface_number = 0;
        a.serial_number = L"S1";
        a.manufacturer_string = L"Maker";
        a.product_string = L"Caf\u00e9";  // not in the C locale's encoding
        // Sets no texts, so the listing has to cope with missing ones.
        HidCalls::Info b;
        b.path = "1-2:1.1";
        b.vendor_id = 0x1234;
        b.product_id = 0x0002;
        b.interface_number = 1;
        HidCalls::Info c;
        c.path = "1-3:1.0";
        c.vendor_id = 0x4321;
        c.product_id = 0x0001;
        // Longer than the 1024 bytes a listed text may have.
        c.product_string = std::wstring(2000, L'p');
        fake.devices = {a, b, c};
        setHidCalls(&fake);
    }
    // Must come before fake is destroyed, since usbhid was given its address.
    void TearDown() override { setHidCalls(nullptr); }

    // A failed open is only recorded here and the result is then null, so callers assert on it
    // before use.
    std::unique_ptr<HidDevice> open(const std::string& path) {
        std::unique_ptr<HidDevice> d;
        EXPECT_EQ(usbhid::openDevice(path, &d), usbhid::OpenResult::Opened);
        return d;
    }

    FakeHid fake;
};

TEST_F(UsbHidTest, ListingFiltersAndConvertsTheTexts) {
    struct Case {
        uint16_t vendor, product;
        std::vector<std::string> paths;
    } cases[] = {
        {0, 0, {"1-1:1.0", "1-2:1.1", "1-3:1.0"}},
        {0x1234, 0, {"1-1:1.0", "1-2:1.1"}},
        {0x1234, 2, {"1-2:1.1"}},
        {0, 1, {"1-1:1.0", "1-3:1.0"}},
        {0x9999, 0, {}},
    };
    // An id of 0 matches any: vendor 0 with product 1 finds devices of two vendors. A filter that
    // matches nothing still returns true, with an empty list.
    for (const Case& c : cases) {
        std::vector<HidDescription> out;
        ASSERT_TRUE(usbhid::listDevices(c.vendor, c.product, out));
        std::vector<std::string> paths;
        for (const HidDescription& d : out) paths.push_back(d.path);
        EXPECT_EQ(paths, c.paths) << c.vendor << " " << c.product;
    }
    std::vector<HidDescription> all;
    ASSERT_TRUE(usbhid::listDevices(0, 0, all));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].vendor_id, 0x1234);
    EXPECT_EQ(all[0].product_id, 1);
    EXPECT_EQ(all[0].interface_number, 0);
    EXPECT_EQ(all[0].serial_number, std::optional<std::string>("S1"));
    EXPECT_EQ(all[0].manufacturer_string, std::optional<std::string>("Maker"));
    // A text that cannot be converted is nullopt, which keeps it apart from a missing one, given
    // as an empty string below.
    EXPECT_EQ(all[0].product_string, std::nullopt);
    EXPECT_EQ(all[1].serial_number, std::optional<std::string>(""));  // missing: empty
    EXPECT_EQ(all[1].interface_number, 1);
    ASSERT_TRUE(all[2].product_string);
    EXPECT_EQ(*all[2].product_string, std::string(1024, 'p'));  // at most 1024 bytes
}

TEST_F(UsbHidTest, TheLibraryIsShutDownAfterAListOnlyWhileNoDeviceIsOpen) {
    std::vector<HidDescription> out;
    ASSERT_TRUE(usbhid::listDevices(0, 0, out));
    // With no device open, a listing starts the library and shuts it down again itself. takeCalls
    // hands over only what came since the previous take, so each check below sees its own step.
    EXPECT_EQ(fake.takeCalls(), (std::vector<std::string>{"init", "enumerate 0 0", "exit"}));
    {
        auto d = open("1-2:1.1");
        ASSERT_TRUE(d);
        EXPECT_EQ(usbhid::openDevices(), 1);
        ASSERT_TRUE(usbhid::listDevices(0, 0, out));
        // The listing calls init again but not exit, which would shut the library down under the
        // open device.
        EXPECT_EQ(fake.takeCalls(), (std::vector<std::string>{"init", "open 1-2:1.1", "init", "enumerate 0 0"}));
    }
    // Closing the last device does not call exit either.
    EXPECT_EQ(fake.takeCalls(), (std::vector<std::string>{"close"}));
    EXPECT_EQ(usbhid::openDevices(), 0);
    EXPECT_EQ(fake.handles, 0);

    std::unique_ptr<HidDevice> none;
    EXPECT_EQ(usbhid::openDevice("/nope", &none), usbhid::OpenResult::OpenFailed);
    EXPECT_FALSE(none);
    // From here init fails, which openDevice tells apart from a path that does not open. Neither
    // failure counts as an open device.
    fake.init_result = -1;
    EXPECT_EQ(usbhid::openDevice("1-2:1.1", &none), usbhid::OpenResult::InitFailed);
    EXPECT_FALSE(usbhid::listDevices(0, 0, out));
    EXPECT_EQ(usbhid::openDevices(), 0);
}

TEST_F(UsbHidTest, ReportsGoOutWithTheirIdInOneWrite) {
    auto d = open("1-1:1.0");
    ASSERT_TRUE(d);
    // The result counts the id byte, so a report without data gives 1.
    EXPECT_EQ(d->sendReport(2, {}), 1);
    // Id 0 is written out like any other: the bytes are 0, 1, 44.
    EXPECT_EQ(d->sendReport(0, {1, 44}), 3);
    std::vector<uint8_t> big(200);
    for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i);
    // 200 data bytes and the id go out in a single write, not in pieces.
    EXPECT_EQ(d->sendReport(9, big), 201);
    // The library's failure is handed on as -1. The fake still records the attempt, which is why
    // {1, 1} ends the list below.
    fake.write_result = -1;
    EXPECT_EQ(d->sendReport(1, {1}), -1);
    std::vector<uint8_t> big_report{9};
    big_report.insert(big_report.end(), big.begin(), big.end());
    EXPECT_EQ(fake.takeWritten(), (std::vector<std::vector<uint8_t>>{{2}, {0, 1, 44}, big_report, {1, 1}}));
}

TEST_F(UsbHidTest, ReadsWaitUnlessNonBlockingAndAStopEndsTheWait) {
    auto d = open("1-1:1.0");
    ASSERT_TRUE(d);
    // Nobody raises this flag, so reads given it can end only by a report or by non-blocking mode.
    StopFlag never;
    fake.queueReport({1, 2, 3});
    EXPECT_EQ(d->readReport(&never), (std::vector<uint8_t>{1, 2, 3}));
    fake.queueReport(std::vector<uint8_t>(100, 7));
    EXPECT_EQ(d->readReport(&never), std::vector<uint8_t>(65, 7));  // one report: 65 bytes at most

    d->setNonBlocking(true);
    EXPECT_EQ(fake.takeCalls().back(), "nonblocking 1");
    // Starts as true so that the read has to clear it: an empty result without a stop must be
    // distinguishable from a stopped one.
    bool stopped = true;
    EXPECT_TRUE(d->readReport(&never, &stopped).empty());  // at once
    EXPECT_FALSE(stopped);
    d->setNonBlocking(false);
    EXPECT_EQ(fake.takeCalls().back(), "nonblocking 0");

    // The report is queued only after a delay, so the read below normally finds the queue empty
    // and has to wait.
    std::thread feeder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        fake.queueReport({5});
    });
    EXPECT_EQ(d->readReport(&never), (std::vector<uint8_t>{5}));  // waits across steps
    feeder.join();

    StopFlag flag;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        flag.stop = true;
    });
    // The queue is empty and the device blocks again, so only the flag can end this read.
    testutil::within(10000, "a stopped read", [&] { EXPECT_TRUE(d->readReport(&flag, &stopped).empty()); });
    stopper.join();
    // The earlier non-blocking read left this false, so the value comes from the stopped read.
    EXPECT_TRUE(stopped);
}

// Uses plain TEST, not the fixture, so no fake is installed.
TEST(UsbHidLibrary, TheRealLibraryHereListsNothingAndOpensNothing) {
    std::vector<HidDescription> out;
    ASSERT_TRUE(usbhid::listDevices(0, 0, out));
    // With devices attached the listing is not empty, and the test's premise does not hold.
    if (!out.empty()) GTEST_SKIP() << "this machine has HID devices";
    std::unique_ptr<HidDevice> d;
    EXPECT_EQ(usbhid::openDevice("/nope", &d), usbhid::OpenResult::OpenFailed);
    // The failed open must leave the count of open devices at 0.
    EXPECT_EQ(usbhid::openDevices(), 0);
}

}  // namespace
