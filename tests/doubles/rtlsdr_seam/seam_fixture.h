// What the RTL-SDR driver tests share: fake devices with serials of their
// own (the device registry is process-wide), byte patterns whose conversion
// is known, and a fixture that releases every receiver a test registered and
// then checks that each opened handle was closed and none misused.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "radio/devices.h"
#include "radio/rtlsdr_radio.h"
#include "tests/doubles/rtlsdr_seam/rtlsdr_seam.h"

namespace rtlseam {

// n bytes counting 0, 1, ..., 255, 0, ... from first.
inline std::string byteRamp(size_t n, int first = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char((first + int(i)) & 0xFF);
    return s;
}

class SeamTest : public ::testing::Test {
protected:
    // A device with a serial no other test uses.
    Device device(int tuner = 5) {
        static int counter = 0;
        Device d;
        d.tuner = tuner;
        d.serial = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                   std::to_string(++counter);
        return d;
    }

    void use(const std::vector<Device>& devices) {
        devices_ = devices;
        configure(devices);
    }

    // The registered receiver over seam device `index`, kept until TearDown.
    std::shared_ptr<RadioDevice> open(int index, const char* name = nullptr) {
        auto r = openRTLSDR(name, nullptr, index);
        if (r) held_.push_back(r);
        return r;
    }

    RTLSDRRadio* rtl(const std::shared_ptr<RadioDevice>& r) { return dynamic_cast<RTLSDRRadio*>(r.get()); }

    void TearDown() override { releaseAll(); }

    // Drops every receiver the test opened (the caller holds none any more),
    // then checks that their devices were closed and no handle misused.
    void releaseAll() {
        for (auto& r : held_) Devices::getInstance()->removeDevice(r);
        held_.clear();
        for (size_t i = 0; i < devices_.size(); i++)
            EXPECT_FALSE(isOpen(int(i))) << "device " << i << " still open: a driver leaked or did not close it";
        EXPECT_EQ(misuse(), 0);
    }

    std::vector<Device> devices_;
    std::vector<std::shared_ptr<RadioDevice>> held_;
};

}  // namespace rtlseam
