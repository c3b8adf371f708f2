#include "io/gps_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "tests/pty_fixture.h"
#include "tests/testutil.h"

namespace {

using testutil::Pty;
const auto withSum = testutil::nmeaSentence;


// Takes a snapshot, retrying while the reader happens to hold the lock.
std::unique_ptr<GPSPosition, decltype(&free)> snapshot(GPSDevice& d) {
    std::unique_ptr<GPSPosition, decltype(&free)> out(nullptr, &free);
    testutil::waitUntil([&] {
        out.reset(d.getPosition());
        return out != nullptr;
    });
    return out;
}

// A device that cannot be used: one line naming it (it named none, so
// two receivers tried could not be told apart), nothing on standard output.
TEST(GPSDevice, ADeviceThatCannotBeUsedIsNamedInItsLine) {
    testutil::TempDir dir;
    const struct {
        std::string path;
        const char* said;
    } cases[] = {
        {dir.file("no-such-tty"), "2 from open: No such file or directory"},
        {dir.write("plain", "x"), "25 from tcgetattr: Inappropriate ioctl for device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        {
            GPSDevice d(c.path.c_str(), B9600);
            EXPECT_FALSE(d.isRunning());
            EXPECT_EQ(d.getPosition(), nullptr);
            EXPECT_FALSE(d.hasReceivedValidNMEA());
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "\33[43m[ERROR]\33[0m GPS device " + c.path + ": " + c.said + "\n");
    }
}

TEST(GPSDevice, FollowsTheFixFromThePty) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    testing::internal::CaptureStdout();
    auto dev = std::make_unique<GPSDevice>(pty.path.c_str(), B9600);
    ASSERT_TRUE(testutil::waitUntil([&] { return dev->isRunning(); }));

    // Before any lock or estimate: nothing but zeros.
    auto s0 = snapshot(*dev);
    ASSERT_TRUE(s0);
    EXPECT_EQ(s0->locked, 0);
    EXPECT_EQ(s0->latitude, 0.0);
    EXPECT_STREQ(s0->gps_time, "");
    EXPECT_EQ(s0->gps_time_s, 0);

    // The line is the pty's default: canonical, CR turned into LF.
    pty.send(withSum("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,020424,003.1,W") +
             withSum("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"));
    ASSERT_TRUE(testutil::waitUntil([&] {
        auto s = snapshot(*dev);
        return s && s->locked == 1 && s->altitude == 545.4;
    }));
    EXPECT_TRUE(dev->hasReceivedValidNMEA());
    auto s1 = snapshot(*dev);
    EXPECT_NEAR(s1->latitude, 48.1173, 1e-9);
    EXPECT_NEAR(s1->longitude, 11.516666666, 1e-8);
    EXPECT_NEAR(s1->speed, 41.4848, 1e-9);
    EXPECT_DOUBLE_EQ(s1->travel_angle, 84.4);
    EXPECT_STREQ(s1->gps_time, "2024/04/02 12:35:19");
    EXPECT_EQ(s1->gps_time_s, 1712061319);  // 2024-04-02T12:35:19Z

    // A sentence without checksum clears the valid flag until a good chunk.
    // (LF alone here; ended by CR LF, see BlankLineAfterABadSentence.)
    pty.send("$GPGGA,123520,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,\n");
    ASSERT_TRUE(testutil::waitUntil([&] { return !dev->hasReceivedValidNMEA(); }));
    // Quality 2 after 1 keeps the lock.
    pty.send(withSum("GPGGA,123521,4807.038,N,01131.000,E,2,08,0.9,600.0,M,46.9,M,,"));
    ASSERT_TRUE(testutil::waitUntil([&] { return dev->hasReceivedValidNMEA(); }));
    ASSERT_TRUE(testutil::waitUntil([&] {
        auto s = snapshot(*dev);
        return s && s->altitude == 600.0;
    }));
    EXPECT_EQ(snapshot(*dev)->locked, 1);

    // While the reader holds the lock, no snapshot and no wait.
    {
        std::lock_guard<std::mutex> hold(dev->positionLock());
        EXPECT_EQ(dev->getPosition(), nullptr);
    }
    // Losing the lock keeps the values; the time is then withheld.
    pty.send(withSum("GPRMC,123522,V,,,,,0,0,020424,,"));
    ASSERT_TRUE(testutil::waitUntil([&] {
        auto s = snapshot(*dev);
        return s && s->locked == 0;
    }));
    auto s2 = snapshot(*dev);
    EXPECT_EQ(s2->gps_time_s, 0);
    EXPECT_DOUBLE_EQ(s2->altitude, 600.0);

    // Stopping a silent canonical line does not wait for a next line.
    testutil::within(3000, "stopping the receiver", [&] { dev.reset(); });
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[INFO] GPS device " + pty.path +
                       " successfully opened, starting NMEA parser...\n"
                       "[INFO] GPS sends NMEA Frames, ok.\n"
                       "[INFO] GPS sends NMEA Frames, ok.\n"
                       "[INFO] GPS device stopped\n");
}

// On a line in canonical mode the CR of each "\r\n" arrives as a blank
// line of its own: it shows no good input, so after a bad sentence the
// valid flag stays clear.
TEST(GPSDevice, BlankLineAfterABadSentenceLeavesTheFlagClear) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    testing::internal::CaptureStdout();
    auto dev = std::make_unique<GPSDevice>(pty.path.c_str(), B9600);
    ASSERT_TRUE(testutil::waitUntil([&] { return dev->isRunning(); }));
    pty.send(withSum("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"));
    ASSERT_TRUE(testutil::waitUntil([&] { return dev->hasReceivedValidNMEA(); }));
    pty.send("$GPGGA,123520,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,\r\n\r\n");
    ASSERT_TRUE(testutil::waitUntil([&] { return !dev->hasReceivedValidNMEA(); }, 20000));
    // Then every blank line taken off the pty too: the lines came in one
    // write, and the reader reads them one at a time, in order.
    ASSERT_TRUE(testutil::waitUntil([&] {
        int waiting = -1;
        return ioctl(pty.slave, FIONREAD, &waiting) == 0 && waiting == 0;
    }));
    EXPECT_FALSE(dev->hasReceivedValidNMEA());
    // The reader finishes the line it holds before it stops: the
    // confirmation came once, for the good sentence.
    testutil::within(3000, "stopping the receiver", [&] { dev.reset(); });
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[INFO] GPS device " + pty.path +
                       " successfully opened, starting NMEA parser...\n"
                       "[INFO] GPS sends NMEA Frames, ok.\n"
                       "[INFO] GPS device stopped\n");
}

}  // namespace
