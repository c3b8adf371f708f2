// The RTL-SDR driver over the librtlsdr seam: set-up per tuner, settings and
// their failures, direct captures, listing and opening devices.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/doubles/rtlsdr_seam/seam_fixture.h"
#include "tests/testutil.h"

namespace {

using namespace rtlseam;
using testutil::within;

// The integer arguments of every call of that name to the device.
std::vector<std::vector<int64_t>> argsOf(int device, const std::string& name) {
    // One inner list per call, in call order. Comparing the whole result with a literal therefore
    // checks how often the device was called, in what order and with what values.
    std::vector<std::vector<int64_t>> out;
    for (const Call& c : calls(device, name)) out.push_back(c.args);
    return out;
}

using RtlDriverTest = SeamTest;

// ---------------------------------------------------------------------------
// Set-up

TEST_F(RtlDriverTest, TunerTypeSetsLimitsAndStartsInTheMiddleAt1MSps) {
    struct Row {
        int tuner;
        int64_t min, max;
    };
    // Devices are built in the order of these rows, so index i names both the row and the device
    // opened for it.
    const std::vector<Row> rows = {
        {1, 52000000, 2200000000LL}, {2, 22000000, 1100000000}, {3, 22000000, 948600000},
        {4, 24000000, 1764000000},   {5, 24000000, 1764000000}, {6, 24000000, 1764000000},
    };
    std::vector<Device> devs;
    for (const Row& r : rows) devs.push_back(device(r.tuner));
    use(devs);
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE("tuner " + std::to_string(rows[i].tuner));
        auto radio = open(int(i));
        ASSERT_TRUE(radio);
        EXPECT_TRUE(radio->isValid());
        EXPECT_EQ(radio->getMinRx(), rows[i].min);
        EXPECT_EQ(radio->getMaxRx(), rows[i].max);
        // The middle is computed as min plus half the span. For tuner 1 that is 52000000 +
        // 2148000000 / 2 = 1126000000 Hz.
        const int64_t middle = rows[i].min + (rows[i].max - rows[i].min) / 2;
        EXPECT_EQ(centerFreq(int(i)), middle);
        EXPECT_EQ(radio->getRxCenterFreq(), middle);
        EXPECT_EQ(sampleRate(int(i)), 1000000);
        EXPECT_EQ(radio->getRxSampleRate(), 1000000u);
        // Exactly one call with argument 0: construction switches the AGC off once and does not
        // touch it again.
        EXPECT_EQ(argsOf(int(i), "rtlsdr_set_agc_mode"), (std::vector<std::vector<int64_t>>{{0}}));
        // The upper limit itself is accepted and 1 Hz above it is refused, so the range includes
        // its end.
        EXPECT_TRUE(radio->validateRXFrequency(uint64_t(rows[i].max)));
        EXPECT_FALSE(radio->validateRXFrequency(uint64_t(rows[i].max) + 1));
    }
}

TEST_F(RtlDriverTest, UnknownTunerGivesAnInvalidDriverThatClosedItsDevice) {
    use({device(0)});
    // Both streams are captured because opening an unusable device has to stay silent; callers
    // learn of it only from the empty pointer.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(openRTLSDR(nullptr, nullptr, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(closes(0), 1);

    // The same case without openRTLSDR: the test opens the handle and gives it to the constructor.
    // The driver closes it while being constructed, which makes the second close, so the test must
    // not close h itself.
    rtlsdr_dev_t* h = nullptr;
    ASSERT_EQ(rtlsdr_open(&h, 0), 0);
    RTLSDRRadio direct(nullptr, h);
    EXPECT_FALSE(direct.isValid());
    EXPECT_EQ(closes(0), 2);
    // An invalid driver still answers its methods. Captures give null, setters return 0, and the
    // object never appears in the registry under its key.
    EXPECT_EQ(direct.capture(100), nullptr);
    EXPECT_EQ(direct.setRxCenterFreq(100000000), 0);
    EXPECT_EQ(direct.setRxSampleRate(2400000), 0);
    EXPECT_EQ(direct.setGain(10.0, 0), 0.0);
    EXPECT_FALSE(Devices::getInstance()->getDevice(direct.registryKey()));
}

TEST_F(RtlDriverTest, NullDeviceGivesAnInvalidDriver) {
    RTLSDRRadio none(nullptr, nullptr);
    EXPECT_FALSE(none.isValid());
    EXPECT_STREQ(none.getHardwareName(), "RTLSDR");
    EXPECT_EQ(none.capture(10), nullptr);
    // Real queues are passed, so the refusal to stream comes from the absent device and not from
    // missing queues.
    CpxSampleQueue q(2);
    StreamControlQueue c(2);
    EXPECT_FALSE(none.streamTo(&q, &c, 200));
}

TEST_F(RtlDriverTest, GainRangeComesFromTheTunerListAndStartsInTheMiddle) {
    struct Row {
        std::vector<int> gains;
        double min, max;
        int first;  // tenths of a dB, set at construction
    };
    // The first gain is the midpoint of the range, not a list entry: (-10 + 490) / 2 = 240 tenths,
    // or 24.0 dB. The second list is unsorted, so its minimum 0 and maximum 496 must be searched
    // for; their midpoint 248 is not in the list. An empty list gives 0 for everything.
    const std::vector<Row> rows = {
        {{-10, 15, 40, 65, 490}, -1.0, 49.0, 240},
        {{496, 0, 280}, 0.0, 49.6, 248},
        {{}, 0.0, 0.0, 0},
    };
    std::vector<Device> devs;
    for (const Row& r : rows) {
        Device d = device();
        d.gains = r.gains;
        devs.push_back(d);
    }
    use(devs);
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(i);
        auto radio = open(int(i));
        ASSERT_TRUE(radio);
        EXPECT_DOUBLE_EQ(radio->getMinGain(0), rows[i].min);
        EXPECT_DOUBLE_EQ(radio->getMaxGain(0), rows[i].max);
        // The device takes tenths of a dB while the driver's methods take and return dB, hence the
        // division by 10 on the next line.
        EXPECT_EQ(argsOf(int(i), "rtlsdr_set_tuner_gain"), (std::vector<std::vector<int64_t>>{{rows[i].first}}));
        EXPECT_DOUBLE_EQ(radio->getGain(0), rows[i].first / 10.0);
    }
}

TEST_F(RtlDriverTest, IdentityIsTheSerialOrTheGivenName) {
    use({device(), device()});
    auto plain = open(0);
    auto named = open(1, "roof-rx");
    ASSERT_TRUE(plain && named);
    // Without a name the registry key is the prefix plus the serial, and the hardware name stays
    // generic. A given name replaces both, as the checks on the second radio show.
    EXPECT_EQ(plain->registryKey(), "RTLSDR:" + devices_[0].serial);
    EXPECT_STREQ(plain->getHardwareName(), "RTLSDR");
    EXPECT_EQ(std::string(plain->getSerialNumber()), devices_[0].serial);
    EXPECT_EQ(named->registryKey(), "roof-rx");
    EXPECT_STREQ(named->getHardwareName(), "roof-rx");
    EXPECT_EQ(Devices::getInstance()->getDevice("roof-rx"), named);
    EXPECT_FLOAT_EQ(plain->getConversionScale(), 127.0f);
    EXPECT_EQ(plain->getChannelCount(), 1);
    EXPECT_TRUE(plain->hasAGCMode());
    EXPECT_FALSE(plain->hasTX());
    EXPECT_EQ(plain->captureAllChannels(10), nullptr);
}

// ---------------------------------------------------------------------------
// Settings

TEST_F(RtlDriverTest, SampleRatesOutsideBothRangesAreRefused) {
    use({device()});
    auto radio = open(0);
    ASSERT_TRUE(radio);
    struct Row {
        uint64_t rate;
        int result;
        int64_t device_rate;  // afterwards
    };
    // All rows run on one radio, so each device_rate depends on the rows before it. The first
    // three are refused with -1 and leave the 1000000 from construction. 500000 is refused
    // although it lies between the accepted 300000 and 1000000, because the valid rates form two
    // separate ranges. The device sees five calls: construction, 250000, 2400000 once, 300000 and
    // 1000000.
    const std::vector<Row> rows = {
        {500000, -1, 1000000},  {229999, -1, 1000000},  {3300000, -1, 1000000}, {250000, 1, 250000},
        {2400000, 1, 2400000},  {2400000, 1, 2400000},  {300000, 1, 300000},    {1000000, 1, 1000000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.rate);
        EXPECT_EQ(radio->setRxSampleRate(r.rate), r.result);
        EXPECT_EQ(sampleRate(0), r.device_rate);
        EXPECT_EQ(radio->getRxSampleRate(), uint64_t(r.device_rate));
    }
    // The same rate twice reaches the device once.
    EXPECT_EQ(argsOf(0, "rtlsdr_set_sample_rate").size(), 5u);
}

TEST_F(RtlDriverTest, FailedSettingsKeepTheOldValueAndSaySo) {
    use({device()});
    auto radio = open(0);
    ASSERT_TRUE(radio);
    const int64_t centre = radio->getRxCenterFreq();
    // The failures are switched on only after the radio is open, because construction makes these
    // same calls and the old values must be in place first.
    setFailing(0, "rtlsdr_set_sample_rate", true);
    setFailing(0, "rtlsdr_set_center_freq", true);
    setFailing(0, "rtlsdr_set_tuner_gain", true);
    testing::internal::CaptureStderr();
    // A rate the device rejects gives 0, unlike the -1 for a rate outside both ranges.
    EXPECT_EQ(radio->setRxSampleRate(2400000), 0);
    EXPECT_EQ(radio->setRxCenterFreq(100000000), 0);
    EXPECT_EQ(radio->setGain(10.0, 0), 0.0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to set samplerate = 2400000 \n"), std::string::npos) << err;
    EXPECT_NE(err.find("RTLSDR error in setGain(10.000000,0) rc = -1\n"), std::string::npos) << err;
    // The driver must store a new value only after the device has accepted it; otherwise these
    // getters would report settings the hardware does not have.
    EXPECT_EQ(radio->getRxSampleRate(), 1000000u);
    EXPECT_EQ(radio->getRxCenterFreq(), centre);
}

TEST_F(RtlDriverTest, CentreOutsideTheTunerIsRefusedInsideIsSetOnce) {
    use({device(1)});  // E4000: 52 MHz .. 2.2 GHz
    auto radio = open(0);
    ASSERT_TRUE(radio);
    struct Row {
        int64_t hz;
        int result;
        int64_t centre;  // afterwards
    };
    const int64_t start = radio->getRxCenterFreq();
    // Both limits are accepted and 1 Hz below the lower one is refused. The last row repeats the
    // centre already set: it still returns 1, but makes no further device call.
    const std::vector<Row> rows = {
        {3000000000LL, 0, start}, {51999999, 0, start}, {-1, 0, start},
        {52000000, 1, 52000000},  {2200000000LL, 1, 2200000000LL}, {2200000000LL, 1, 2200000000LL},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.hz);
        EXPECT_EQ(radio->setRxCenterFreq(r.hz), r.result);
        EXPECT_EQ(radio->getRxCenterFreq(), r.centre);
        EXPECT_EQ(centerFreq(0), r.centre);
    }
    // Three calls in all: the start value from construction, then the two new centres. Refused and
    // repeated values never reach the device.
    EXPECT_EQ(argsOf(0, "rtlsdr_set_center_freq"),
              (std::vector<std::vector<int64_t>>{{start}, {52000000}, {2200000000LL}}));
}

TEST_F(RtlDriverTest, AgcOnMakesGainSettingsRefused) {
    use({device()});
    auto radio = open(0);
    ASSERT_TRUE(radio);
    EXPECT_DOUBLE_EQ(radio->setGain(20.5, 0), 20.5);
    // 20.5 dB becomes 205 tenths for the tuner.
    EXPECT_EQ(tunerGain(0), 205);
    EXPECT_DOUBLE_EQ(radio->getGain(0), 20.5);

    // The second call changes nothing and must not reach the device; the list of AGC calls at the
    // end would otherwise hold an extra 1.
    radio->setAGC(true);
    radio->setAGC(true);
    EXPECT_EQ(agcMode(0), 1);
    // With AGC on, a gain setting returns 0.0 and the gain reads as 0.0, but the tuner keeps its
    // earlier 205. Manual gain works again once AGC is off.
    EXPECT_EQ(radio->setGain(30.0, 0), 0.0);
    EXPECT_EQ(radio->getGain(0), 0.0);
    EXPECT_EQ(tunerGain(0), 205);

    radio->setAGC(false);
    EXPECT_EQ(agcMode(0), 0);
    EXPECT_DOUBLE_EQ(radio->setGain(30.0, 0), 30.0);
    EXPECT_EQ(tunerGain(0), 300);
    // Construction switched it off once; on and off once each since.
    EXPECT_EQ(argsOf(0, "rtlsdr_set_agc_mode"), (std::vector<std::vector<int64_t>>{{0}, {1}, {0}}));
}

TEST_F(RtlDriverTest, StageOneSetsTheIfGainAllFiveStagesOnE4000) {
    struct Row {
        int tuner;
        std::vector<std::vector<int64_t>> if_calls;
    };
    // Each pair is a stage and a gain. Both tuners show the pair {0, 20}; only tuner 1, the E4000,
    // also gets stages 1 to 5, each with 205, which is 20.5 dB in tenths.
    const std::vector<Row> rows = {
        {1, {{0, 20}, {1, 205}, {2, 205}, {3, 205}, {4, 205}, {5, 205}}},
        {5, {{0, 20}}},
    };
    std::vector<Device> devs;
    for (const Row& r : rows) devs.push_back(device(r.tuner));
    use(devs);
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(rows[i].tuner);
        auto radio = open(int(i));
        ASSERT_TRUE(radio);
        // Construction has already set the tuner gain, so the count is taken here. An unchanged
        // count afterwards shows that stage 1 leaves the tuner gain alone.
        const size_t tuner_calls = argsOf(int(i), "rtlsdr_set_tuner_gain").size();
        EXPECT_DOUBLE_EQ(radio->setGain(20.5, 1), 20.5);
        EXPECT_EQ(argsOf(int(i), "rtlsdr_set_tuner_if_gain"), rows[i].if_calls);
        EXPECT_EQ(argsOf(int(i), "rtlsdr_set_tuner_gain").size(), tuner_calls);
    }
    setFailing(0, "rtlsdr_set_tuner_if_gain", true);
    testing::internal::CaptureStderr();
    // The loop's own pointers are gone by now; held_ still keeps the radios alive, and entry 0 is
    // the E4000 one.
    EXPECT_EQ(held_[0]->setGain(12.0, 1), 0.0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("RTLSDR error in setGain(12.000000,1) rc = -1"),
              std::string::npos);
}

// ---------------------------------------------------------------------------
// Captures

constexpr uint32_t kBuf = 4096;  // seam buffer: 2048 samples

// A sample is two bytes, so four buffers of 4096 bytes hold 8192 samples. The device is taken by
// value, which leaves the caller's copy unchanged.
Device capturing(Device d, size_t buffers = 4) {
    d.buffer_bytes = kBuf;
    d.data = byteRamp(kBuf * buffers, 3);
    return d;
}

TEST_F(RtlDriverTest, CaptureConvertsTheFirstBuffersToFloat) {
    use({capturing(device())});
    auto radio = open(0);
    ASSERT_TRUE(radio);
    // Resets made before the capture are counted first, so the later check sees only the one this
    // capture adds.
    const size_t resets = calls(0, "rtlsdr_reset_buffer").size();
    const int64_t before = RadioDevice::getTimeStamp();
    // 3000 samples are 6000 bytes: one full buffer of 4096 and 1904 bytes of the next. This makes
    // the driver join buffers and cut off the rest of the last one.
    CpxBlock* b = radio->capture(3000);  // over two buffers
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->type, CF32);
    EXPECT_EQ(b->channels, 1);
    EXPECT_EQ(b->length, 3000u);
    EXPECT_FLOAT_EQ(b->scale, 1.0f);
    EXPECT_EQ(b->samplerate, 1000000);
    EXPECT_EQ(b->center_freq, radio->getRxCenterFreq());
    EXPECT_GE(b->timestamp, before);
    EXPECT_LE(b->timestamp, RadioDevice::getTimeStamp());
    const std::string& bytes = devices_[0].data;
    const float* v = static_cast<const float*>(b->data);
    for (size_t k = 0; k < 6000; k++) {
        // Byte 127 maps to 0.0, byte 0 to -1.0 and byte 255 to 128 / 127, slightly above 1. The
        // comparison starts at byte 0, so capture() drops nothing at the start.
        const double expect = (double(uint8_t(bytes[k])) - 127.0) / 127.0;
        ASSERT_FLOAT_EQ(v[k], float(expect)) << "value " << k;
    }
    CpxBlockFree(b);
    EXPECT_EQ(calls(0, "rtlsdr_reset_buffer").size(), resets + 1);
    EXPECT_FALSE(reading(0));
    EXPECT_EQ(radio->getState(), DEVICE_IDLE);
}

TEST_F(RtlDriverTest, CaptureCS16AppliesTheRequestAndSkipsTheFirstBuffer) {
    use({capturing(device())});
    auto radio = open(0);
    ASSERT_TRUE(radio);
    // Value-initialising the request zeroes the fields that are not set below.
    tune_request req{};
    req.samples = 3000;
    req.samplerate = 2400000;
    req.center_freq = 100000000;
    CS16Block* b = radio->captureCS16(req, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(sampleRate(0), 2400000);
    EXPECT_EQ(centerFreq(0), 100000000);
    EXPECT_EQ(b->channels, 1);
    EXPECT_EQ(b->length, 3000u);
    EXPECT_EQ(b->samplerate, 2400000);
    EXPECT_EQ(b->center_freq, 100000000);
    // The samples stay as whole numbers here, so the block carries the scale of 127 that capture()
    // has already divided out of its floats.
    EXPECT_FLOAT_EQ(b->scale, 127.0f);
    EXPECT_FLOAT_EQ(b->offset, 0.0f);
    EXPECT_GT(b->timestamp, 0);
    const std::string& bytes = devices_[0].data;
    // The first 4096 bytes are skipped, so value 0 comes from byte 4096 and the last from byte
    // 10095, inside the 16384 bytes the device holds. Values run from -127 to 128, which is why
    // the byte is widened to int before the subtraction.
    for (size_t k = 0; k < 6000; k++) ASSERT_EQ(b->data[k], int(uint8_t(bytes[kBuf + k])) - 127) << "value " << k;
    // The sample array is a separate allocation and goes first, since the block holds the only
    // pointer to it.
    free(b->data);
    free(b);
}

TEST_F(RtlDriverTest, CaptureCS16FailsWhenTheRequestCannotBeApplied) {
    use({capturing(device())});
    auto radio = open(0);
    ASSERT_TRUE(radio);
    struct Row {
        const char* failing;
        const char* message;
    };
    // The messages are compared whole, so the space before a newline counts. The rate message has
    // none here, while setRxSampleRate prints one before its newline.
    const std::vector<Row> rows = {
        {"rtlsdr_set_sample_rate", "Failed to set samplerate = 2400000\n"},
        {"rtlsdr_set_center_freq", "Failed to set center frequency = 100000000 \n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.failing);
        setFailing(0, r.failing, true);
        tune_request req{};
        req.samples = 100;
        req.samplerate = 2400000;
        req.center_freq = 100000000;
        testing::internal::CaptureStderr();
        EXPECT_EQ(radio->captureCS16(req, nullptr), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
        EXPECT_EQ(radio->getState(), DEVICE_IDLE);
        // A request that cannot be applied fails before the read is started, and the radio returns
        // to idle.
        EXPECT_TRUE(calls(0, "rtlsdr_read_async").empty());
        // Clearing the failure lets the next row get past the sample rate and fail at the centre
        // frequency instead.
        setFailing(0, r.failing, false);
    }
}

TEST_F(RtlDriverTest, CaptureFromADeviceThatStopsDeliveringFailsAfterItsTimeOut) {
    Device d = capturing(device(), 1);  // 2048 samples, then nothing
    use({d});
    auto radio = open(0);
    ASSERT_TRUE(radio);
    // The limit turns a capture that never gives up into a test failure instead of a hung run.
    within(15000, "capture from a silent device", [&] {
        testing::internal::CaptureStderr();
        EXPECT_EQ(radio->capture(5000), nullptr);
        // The text is not checked, but the capture of stderr must be ended: GoogleTest allows only
        // one at a time.
        testing::internal::GetCapturedStderr();
    });
    EXPECT_FALSE(reading(0));
    EXPECT_EQ(radio->getState(), DEVICE_IDLE);
    // The device is usable again afterwards.
    CpxBlock* b = radio->capture(1000);
    // 1000 samples fit in the single buffer, so this capture can succeed where the 5000 before it
    // could not.
    ASSERT_NE(b, nullptr);
    CpxBlockFree(b);
}

TEST_F(RtlDriverTest, CaptureTriesThreeStartsOfTheRead) {
    struct Row {
        int failing_starts;
        unsigned count;  // the third failure fails the capture long before its time-out of 10 s
        bool captured;
    };
    // With two failing starts the third one delivers; with three the driver gives up and makes no
    // fourth. Both rows therefore end with three read calls, and only the result and the number of
    // messages differ.
    const std::vector<Row> rows = {{2, 1000, true}, {3, 8000000, false}};
    std::vector<Device> devs;
    for (const Row& r : rows) {
        Device d = capturing(device());
        d.failing_starts = r.failing_starts;
        devs.push_back(d);
    }
    use(devs);
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(rows[i].failing_starts);
        auto radio = open(int(i));
        ASSERT_TRUE(radio);
        testing::internal::CaptureStderr();
        CpxBlock* b = nullptr;
        // The 5 s limit is below the 10 s time-out, so giving up only by timing out would fail the
        // test.
        within(5000, "capture with failing starts", [&] { b = radio->capture(rows[i].count); });
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(b != nullptr, rows[i].captured);
        // In the second row b is null, so the free function has to accept null.
        CpxBlockFree(b);
        EXPECT_EQ(calls(int(i), "rtlsdr_read_async").size(), 3u);
        size_t said = 0;
        // Counts the message by searching again from one character past each hit; there must be
        // one message per failed start.
        for (size_t p = err.find("could not start streaming ?"); p != std::string::npos;
             p = err.find("could not start streaming ?", p + 1))
            said++;
        EXPECT_EQ(said, size_t(rows[i].failing_starts));
    }
}

// ---------------------------------------------------------------------------
// Listing and opening

TEST_F(RtlDriverTest, ListSkipsDevicesWhoseStringsCannotBeRead) {
    use({});
    EXPECT_TRUE(listRTLSDR().empty());
    Device a = device(), b = device(), c = device();
    a.manufacturer = "Maker A";
    a.product = "Dongle A";
    b.usb_strings_fail = true;
    c.product = "Dongle C";
    use({a, b, c});
    const auto list = listRTLSDR();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].index, 0);
    EXPECT_EQ(list[0].serial, a.serial);
    EXPECT_EQ(list[0].manufacturer, "Maker A");
    EXPECT_EQ(list[0].product, "Dongle A");
    // The index is the device's own number, not its place in the list. The skipped device leaves a
    // gap, so the value can still be passed to openRTLSDR.
    EXPECT_EQ(list[1].index, 2);
    EXPECT_EQ(list[1].serial, c.serial);
    EXPECT_EQ(list[1].product, "Dongle C");
}

TEST_F(RtlDriverTest, OpenFindsDevicesByIndexAndSerialAndGivesNothingSilently) {
    Device broken = device();
    broken.open_fails = true;
    use({device(), device(), broken});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto first = open(0);
    // An index of -1 means that the device is searched for by its serial.
    auto second = openRTLSDR(nullptr, devices_[1].serial.c_str(), -1);
    // This radio did not come from the fixture's open(), so it is added to held_ by hand to be
    // released with the others.
    if (second) held_.push_back(second);
    // Four ways to get nothing: an unknown serial, an index past the last device, neither index
    // nor serial, and a device that fails to open.
    EXPECT_FALSE(openRTLSDR(nullptr, "no-such-serial", -1));
    EXPECT_FALSE(openRTLSDR(nullptr, nullptr, 3));
    EXPECT_FALSE(openRTLSDR(nullptr, nullptr, -1));
    EXPECT_FALSE(openRTLSDR(nullptr, nullptr, 2));
    // Index 0 is already open and in use.
    EXPECT_FALSE(openRTLSDR("other-name", nullptr, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    ASSERT_TRUE(first && second);
    EXPECT_EQ(std::string(second->getSerialNumber()), devices_[1].serial);
    EXPECT_EQ(opens(1), 1);
    // A serial with an index given uses the index.
    EXPECT_FALSE(openRTLSDR(nullptr, devices_[1].serial.c_str(), 2));
    // The serial belongs to device 1, but index 2 picks the broken device. The unchanged count
    // shows that the serial was not used as a fallback.
    EXPECT_EQ(opens(1), 1);
}

TEST_F(RtlDriverTest, ANameAlreadyRegisteredIsReusedWithoutTouchingUsb) {
    use({device(), device()});
    auto first = open(0, "shared-name");
    ASSERT_TRUE(first);
    const size_t before = calls(-1).size();
    // The name is looked up before the index counts: the call asks for device 1 but returns the
    // radio of device 0, and device 1 is never opened.
    auto again = open(1, "shared-name");
    EXPECT_EQ(again, first);
    EXPECT_EQ(calls(-1).size(), before);
    EXPECT_EQ(opens(1), 0);
}

TEST_F(RtlDriverTest, ASecondDeviceWithTheSameSerialIsClosedAndTheFirstReturned) {
    Device a = device();
    // Copying the description copies the serial too, so both devices lead to the same registry
    // key.
    Device b = a;
    use({a, b});
    auto first = open(0);
    auto second = open(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(second, first);
    // The second device is opened once and then closed again when its key turns out to be taken.
    // Without that close its handle would stay open with no radio owning it.
    EXPECT_EQ(opens(1), 1);
    EXPECT_EQ(closes(1), 1);
    EXPECT_FALSE(isOpen(1));
    EXPECT_TRUE(isOpen(0));
}

TEST_F(RtlDriverTest, ReleasingTheLastReferenceClosesTheDevice) {
    use({device()});
    auto radio = open(0);
    ASSERT_TRUE(radio);
    EXPECT_TRUE(isOpen(0));
    // Three owners must let go: the registry, the fixture's held_ and the local pointer. Only when
    // the last is gone does the driver's destructor close the device.
    Devices::getInstance()->removeDevice(radio);
    held_.clear();
    radio.reset();
    EXPECT_EQ(closes(0), 1);
    EXPECT_FALSE(isOpen(0));
}

}  // namespace
