// The system services' GPS operations over real pseudo-terminals.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "js/vmsystem.h"
#include "radio/radiodevice.h"
#include "tests/pty_fixture.h"
#include "tests/testutil.h"

namespace {

using testutil::Pty;
const auto withSum = testutil::nmeaSentence;


// Both sentences carry the same position in degrees and minutes: 4807.038 N is 48 + 7.038/60 =
// 48.1173 degrees and 01131.000 E is 11 + 31/60 = 11.516667, the numbers the tests compare with.
// The altitude of 545.4 stands in the GGA sentence alone.
const std::string kFix = withSum("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,020424,003.1,W") +
                         withSum("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");

// The using-declaration makes stampGPS callable from the tests, which call it without a device
// object.
struct Stamp : RadioDevice {
    using RadioDevice::stampGPS;
};

// Keeps the shared receiver off the next test's plate.
struct Detach {
    // Attaching a path that does not exist leaves the service without a GPS. A test declares its
    // Detach before its terminals, so this runs after they are destroyed, and also when an ASSERT
    // leaves the test early.
    ~Detach() {
        testutil::TempDir d;
        VMSystem::getInstance()->attachGPSDevice(d.file("none").c_str(), 9600);
    }
};

TEST(VMSystemGPS, ContractOfTheFourOperations) {
    VMSystem* sys = VMSystem::getInstance();
    Detach detach;
    testutil::TempDir dir;
    testing::internal::CaptureStderr();
    sys->attachGPSDevice(dir.file("missing").c_str(), 9600);
    EXPECT_FALSE(sys->hasGPS());
    EXPECT_FALSE(sys->hasValidNMEAFrames());
    EXPECT_EQ(sys->getGPSPosition(), nullptr);
    // Unsupported rate: refused, nothing opened.
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    sys->attachGPSDevice(pty.path.c_str(), 115200);
    EXPECT_FALSE(sys->hasGPS());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("void VMSystem::attachGPSDevice(char*, int) GPS baudrate [115200] not supported, ignored.\n"),
              std::string::npos)
        << err;

    sys->attachGPSDevice(pty.path.c_str(), 4800);
    EXPECT_TRUE(sys->hasGPS());
    EXPECT_FALSE(sys->hasValidNMEAFrames());
    pty.offer(kFix);
    // Sentences are read in the background, and a lock may show before the altitude of the second
    // sentence has arrived, so the wait asks for both in one snapshot. Each snapshot belongs to
    // the caller and is released with free(), which takes the null of a missing one too.
    ASSERT_TRUE(testutil::waitUntil([&] {
        GPSPosition* p = sys->getGPSPosition();
        bool ok = p && p->locked == 1 && p->altitude == 545.4;
        free(p);
        return ok;
    }));
    EXPECT_TRUE(sys->hasValidNMEAFrames());
    // The capture threads read through the same services.
    CpxBlock block{};
    Stamp::stampGPS(&block);
    EXPECT_EQ(block.gps_fix, 1);
    EXPECT_NEAR(block.latitude, 48.1173, 1e-6);
    EXPECT_NEAR(block.longitude, 11.516666, 1e-6);
    EXPECT_NEAR(block.altitude, 545.4, 1e-6);

    // 115200 keeps the running receiver.
    testing::internal::CaptureStderr();
    sys->attachGPSDevice(pty.path.c_str(), 115200);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(sys->hasGPS());
    EXPECT_TRUE(sys->hasValidNMEAFrames());
}

// Readers keep taking positions while the receiver is replaced again and
// again: the one a reader holds never goes away under it.
TEST(VMSystemGPS, ReplacementUnderLoad) {
    VMSystem* sys = VMSystem::getInstance();
    Detach detach;
    std::vector<Pty> ptys(2);
    for (auto& p : ptys) ASSERT_FALSE(p.path.empty());
    std::atomic<bool> done{false};
    // The readers count bad snapshots here; the test thread checks the sum once they have been
    // joined.
    std::atomic<long> snapshots{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < 2; r++)
        threads.emplace_back([&] {
            while (!done) {
                GPSPosition* p = sys->getGPSPosition();
                if (p) {
                    // A locked snapshot always carries its position.
                    if (p->locked == 1 && std::abs(p->latitude - 48.1173) > 1e-6) wrong++;
                    snapshots++;
                    free(p);
                }
                sys->hasGPS();
                sys->hasValidNMEAFrames();
                CpxBlock block{};
                Stamp::stampGPS(&block);
            }
        });
    // Both terminals are fed whichever one is attached, so a receiver finds sentences soon after
    // it takes over.
    threads.emplace_back([&] {
        while (!done) {
            for (auto& p : ptys) p.offer(kFix);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    testing::internal::CaptureStdout();
    for (int i = 0; i < 30; i++) {
        // The index alternates 0, 1, 0, 1, so each attach names another terminal than the one in
        // use.
        Pty& p = ptys[i % 2];
        sys->attachGPSDevice(p.path.c_str(), 9600);
        // Let this one read a little before it is replaced.
        testutil::waitUntil([&] { return sys->hasValidNMEAFrames(); }, 200);
    }
    done = true;
    for (auto& t : threads) t.join();
    std::string out = testing::internal::GetCapturedStdout();
    size_t stopped = 0;
    for (size_t at = out.find("[INFO] GPS device stopped"); at != std::string::npos;
         at = out.find("[INFO] GPS device stopped", at + 1))
        stopped++;
    // The first of the 30 attaches finds no receiver to stop, as the test before detached its own;
    // the other 29 each stop one. The last receiver still runs when the output is collected, and
    // Detach stops it later.
    EXPECT_EQ(stopped, 29u) << out;
    EXPECT_GT(snapshots.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
