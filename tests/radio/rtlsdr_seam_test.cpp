// The librtlsdr seam configured from a file, as programs linked with it are:
// devices, failing calls and the call log that script tests read.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/doubles/rtlsdr_seam/seam_fixture.h"
#include "tests/testutil.h"

namespace {

using namespace rtlseam;

// A file that cannot be opened gives an empty string, so a missing log shows up as lines not
// found.
std::string readText(const std::string& path) {
    std::ifstream f(path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

using RtlSeamFileTest = SeamTest;

TEST_F(RtlSeamFileTest, DevicesFailuresAndTheLogComeFromTheFile) {
    testutil::TempDir dir;
    // The ramp starts at 40, which the check of the first captured sample relies on.
    const std::string bytes = byteRamp(8192, 40);
    const std::string data = dir.write("bytes.u8", bytes);
    const std::string log = dir.file("calls.log");
    // The paths are pasted into the JSON unescaped, so they must not contain quotes or
    // backslashes.
    const std::string config = dir.write("seam.json", R"({
        "log": ")" + log + R"(",
        "devices": [
          {"serial": "file-a", "manufacturer": "Maker", "product": "Stick", "tuner": 1,
           "gains": [-10, 490], "file": ")" + data + R"(", "buffer_bytes": 4096,
           "failing": ["rtlsdr_set_center_freq"]},
          {"serial": "file-b", "usb_strings_fail": true}
        ]})");
    ASSERT_TRUE(configureFromFile(config));

    const auto list = listRTLSDR();
    // The second device's strings cannot be read, so only the first is listed.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].serial, "file-a");
    EXPECT_EQ(list[0].manufacturer, "Maker");
    EXPECT_EQ(list[0].product, "Stick");

    auto radio = open(0);
    ASSERT_TRUE(radio);
    EXPECT_EQ(radio->getMaxRx(), 2200000000LL);
    EXPECT_DOUBLE_EQ(radio->getMaxGain(0), 49.0);
    EXPECT_EQ(radio->getRxCenterFreq(), 0);  // the tuner refused
    // A refused centre frequency does not make the driver invalid; captures still work.
    CpxBlock* b = radio->capture(100);
    ASSERT_NE(b, nullptr);
    EXPECT_FLOAT_EQ(static_cast<float*>(b->data)[0], (40.0f - 127.0f) / 127.0f);
    CpxBlockFree(b);
    // The local pointer and the fixture's references must both go before the log is read, or the
    // close line would be missing from it.
    radio.reset();
    releaseAll();
    EXPECT_FALSE(isOpen(0));

    const std::string text = readText(log);
    // A line holds the device index, the call, its integer arguments and the result. The centre is
    // 52000000 + 2148000000 / 2 = 1126000000, logged with -1 because it was set to fail; the gain
    // is (-10 + 490) / 2 = 240.
    for (const char* line : {"0 rtlsdr_get_device_usb_strings = 0\n", "1 rtlsdr_get_device_usb_strings = -1\n",
                             "0 rtlsdr_open = 0\n", "0 rtlsdr_set_sample_rate 1000000 = 0\n",
                             "0 rtlsdr_set_center_freq 1126000000 = -1\n", "0 rtlsdr_set_tuner_gain 240 = 0\n",
                             "0 rtlsdr_read_async 0 0 = 0\n", "0 rtlsdr_close = 0\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " not in\n" << text;
}

TEST_F(RtlSeamFileTest, ABadFileGivesNoDevicesAndSaysSo) {
    testutil::TempDir dir;
    // A working device is configured first, so the empty list at the end shows that the bad file
    // replaced it.
    configure({device()});
    const std::string config = dir.write("seam.json", "{\"devices\": [ {\"serial\": ");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(configureFromFile(config));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("rtlsdr seam: bad configuration"), std::string::npos);
    EXPECT_TRUE(listRTLSDR().empty());
    EXPECT_FALSE(openRTLSDR(nullptr, nullptr, 0));
}

}  // namespace
