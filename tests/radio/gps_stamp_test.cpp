// Blocks captured from a SoapySDR receiver carry the position of a GPS
// receiver reading a pseudo-terminal, while it reports a lock.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "io/gps_device.h"
#include "radio/radiodevice.h"
#include "tests/pty_fixture.h"
#include "tests/radio/soapy_fixture.h"

namespace {

// Feeds NMEA sentences through a pseudo-terminal to a GPSDevice and checks the position fields of
// the blocks that a receiver from the SoapySDR fixture captures. The test walks through three
// states in order: nothing sent, a GGA sentence with fix quality 1, then one with quality 0.
// DeviceSource passes RadioDevice's position requests on to the GPSDevice; it is registered
// through a static call and so has to be unregistered at the end.
const auto withSum = testutil::nmeaSentence;

struct DeviceSource : PositionSource {
    GPSDevice* gps;
    explicit DeviceSource(GPSDevice* g) : gps(g) {}
    GPSPosition* getGPSPosition() override { return gps->getPosition(); }
};

class GPSStampTest : public soapytest::SoapyFixture {};

TEST_F(GPSStampTest, CapturedBlocksCarryTheLockedPosition) {
    testutil::Pty pty;
    ASSERT_FALSE(pty.path.empty());
    auto send = [&](const std::string& text) { pty.send(text); };
    testing::internal::CaptureStdout();
    auto gps = std::make_unique<GPSDevice>(pty.path.c_str(), B9600);
    DeviceSource source(gps.get());
    RadioDevice::setPositionSource(&source);
    // Declared after source and thus destroyed before it: the registered pointer is cleared while
    // its object still exists, also when an ASSERT returns early.
    struct Unset {
        ~Unset() { RadioDevice::setPositionSource(nullptr); }
    } unset;

    std::shared_ptr<RadioDevice> r = open(query());
    ASSERT_TRUE(r);
    auto captureFix = [&](int want) {
        // A capture that meets the reader mid-update gets no snapshot: retry.
        std::unique_ptr<CpxBlock, decltype(&CpxBlockFree)> b(nullptr, &CpxBlockFree);
        testutil::waitUntil([&] {
            b.reset(r->capture(256));
            return b && b->gps_fix == want;
        });
        return b;
    };

    std::unique_ptr<CpxBlock, decltype(&CpxBlockFree)> none(r->capture(256), &CpxBlockFree);
    ASSERT_TRUE(none);  // nothing sent yet: no fix
    EXPECT_EQ(none->gps_fix, 0);

    // GGA packs degrees and minutes: 4807.038 N is 48 + 7.038/60 = 48.1173, and 01131.000 E is 11
    // + 31/60 = 11.51667.
    send(withSum("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"));
    auto fixed = captureFix(1);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->gps_fix, 1);
    EXPECT_NEAR(fixed->latitude, 48.1173, 1e-9);
    EXPECT_NEAR(fixed->longitude, 11.516666666, 1e-8);
    EXPECT_DOUBLE_EQ(fixed->altitude, 545.4);

    send(withSum("GPGGA,123520,4807.038,N,01131.000,E,0,00,0.9,545.4,M,46.9,M,,"));
    auto lost = captureFix(0);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->gps_fix, 0);

    gps.reset();
    testing::internal::GetCapturedStdout();
}

}  // namespace
