// The SoapySDR driver on the test module: identity and registration, ranges
// and the default rate, the settings string, setters and the direct captures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "radio/devices.h"
#include "radio/soapy_radio.h"
#include "tests/radio/soapy_fixture.h"

namespace {

using soapytest::BlockPtr;
using soapytest::cf32At;
using soapytest::cs16At;

// Drives the SoapySDR driver on a test module that plays a recording and logs what reaches the
// hardware. A test builds a device query, opens it through the fixture, calls setters or captures,
// and compares three things: the return value, the driver's getters and the lines in the log. All
// devices of one test write to the same log, so tests clear it between set-up and the step they
// count. Most tests walk a table of cases, some of which build on the state left by the row
// before. Captured samples are checked against the recording's pattern by sample index, which
// exposes lost, repeated or reordered data.
class SoapyRadioTest : public soapytest::SoapyFixture {};

// ---------------------------------------------------------------------------
// Identity and registration

TEST_F(SoapyRadioTest, KeyComesFromHardwareKeyAndSerialOrTheNameGiven) {
    // The tag goes into the keys or names, so that no case meets hardware registered by another
    // test of this process.
    const std::string tag = uniqueSerial();
    struct Case {
        std::string args;
        const char* name;
        std::string key;
    } cases[] = {
        {"hwkey=hw" + tag + "a,serial=S1", nullptr, "hw" + tag + "a:S1"},
        {"hwkey=hw" + tag + "b,boardSerial=B2", nullptr, "hw" + tag + "b:B2"},
        // Both present: the later key of the information list ("serial") wins.
        {"hwkey=hw" + tag + "c,boardSerial=B3,serial=S3", nullptr, "hw" + tag + "c:S3"},
        {"hwkey=hw" + tag + "d", nullptr, "hw" + tag + "d:0001"},
        {"hwkey=hw" + tag + "e,serial=S5", "named", "named" + tag},
        {"hwkey=hw" + tag + "f,serial=S6", "", "hw" + tag + "f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // A null name and an empty one mean different things. Null gives the hardware key with the
        // serial, as in "hw...a:S1"; an empty name gives the hardware key alone. That is why the
        // empty name is passed on without the tag.
        const std::string name = c.name && *c.name ? c.name + tag : "";
        // false keeps query() from adding a serial, which would spoil the case that has none and
        // expects 0001.
        std::shared_ptr<RadioDevice> r = open(query(c.args, false), nullptr, c.name ? name.c_str() : nullptr);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->isValid());
        EXPECT_STREQ(r->getUKey(), c.key.c_str());
        EXPECT_EQ(Devices::getInstance()->getDevice(c.key), r);
        EXPECT_EQ(r->getChannelCount(), 1);
    }
}

// The key decides what counts as the same hardware. The second object knows its key but must
// neither register nor disturb the first.
TEST_F(SoapyRadioTest, SecondDriverForTheSameHardwareIsInvalidAndTheFirstStays) {
    const std::string q = query(cf32Recording(4096));
    std::shared_ptr<RadioDevice> first = open(q);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->isValid());

    // Made directly: invalid and not registered.
    std::unique_ptr<SoapyRadio> direct(new SoapyRadio(q.c_str(), nullptr, nullptr));
    EXPECT_FALSE(direct->isValid());
    EXPECT_FALSE(direct->isRegistered());
    EXPECT_EQ(direct->registryKey(), first->registryKey());
    direct.reset();

    // Through the entry point: the registered receiver, the new driver deleted.
    std::shared_ptr<RadioDevice> again = openSoapy(q.c_str(), nullptr, nullptr);
    // The entry point hides the duplicate: the caller gets the receiver that is already open, not
    // a null pointer.
    EXPECT_EQ(again, first);
    again.reset();

    // Releasing the duplicates left the first one's device working.
    EXPECT_EQ(countLog("release"), 0);
    EXPECT_EQ(Devices::getInstance()->getDevice(first->registryKey()), first);
    BlockPtr b(first->capture(1000));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->length, 1000u);
}

// Whatever name either opening gives, and whether SoapySDR hands out the
// same handle (same query) or another one of the same hardware key and
// serial: the receiver open already comes back and nothing reaches the
// hardware, which may be streaming for another task.
TEST_F(SoapyRadioTest, ReopeningOpenHardwareGivesTheOpenReceiverUntouched) {
    struct Case {
        const char* first;
        const char* second;
        const char* extra;  // appended to the second query
    } cases[] = {
        {"roof", nullptr, ""},
        {"roof", "mast", ""},
        {nullptr, "mast", ""},
        {"roof", "roof", ""},
        {"roof", nullptr, ",mtu=4096"},
        {nullptr, "mast", ",mtu=4096"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first ? c.first : "-") + " " + (c.second ? c.second : "-") + c.extra);
        const std::string tag = uniqueSerial();
        const std::string first_name = c.first ? c.first + tag : "";
        const std::string second_name = c.second ? c.second + tag : "";
        const std::string q = query("serial=" + tag);
        std::shared_ptr<RadioDevice> first = open(q, nullptr, c.first ? first_name.c_str() : nullptr);
        ASSERT_TRUE(first);
        // Rate and gain are moved away from what opening sets, so a second opening that
        // initialised the hardware again would be noticed.
        ASSERT_EQ(first->setRxSampleRate(1000000), RADIO_DONE);
        ASSERT_EQ(first->setGain(10, 0), 10.0);
        clearLog();

        // The antenna setting must be dropped as well: applied, it would leave a line in the log.
        std::shared_ptr<RadioDevice> again =
            openSoapy((q + c.extra).c_str(), "antenna=RX", c.second ? second_name.c_str() : nullptr);
        EXPECT_EQ(again, first);
        EXPECT_EQ(again->getRxSampleRate(), 1000000u);
        EXPECT_EQ(again->getGain(0), 10.0);
        // Finding out which hardware a query means may take making a device and releasing it, so
        // these two lines are allowed and no others.
        for (const std::string& line : log())
            EXPECT_TRUE(line == "make" || line == "release") << line;
        // A new name given on reopening must not become a second key. With equal names the lookup
        // would rightly succeed, so that case is left out.
        if (c.second && second_name != first_name) {
            EXPECT_FALSE(Devices::getInstance()->getDevice(second_name));
        }
    }
}

TEST_F(SoapyRadioTest, DeviceIsReleasedWithTheDriver) {
    // Opened directly and not through open(), because the fixture would keep a reference and the
    // driver would outlive the reset below.
    std::shared_ptr<RadioDevice> r = openSoapy(query().c_str(), nullptr, nullptr);
    ASSERT_TRUE(r);
    Devices::getInstance()->removeDevice(r);
    // Removing the registration alone must not release the hardware while a caller still holds the
    // driver.
    EXPECT_EQ(countLog("release"), 0);
    r.reset();
    EXPECT_EQ(countLog("release"), 1);
}

// An invalid driver object still has to answer calls: null from a capture, 0 from the setters and
// the gain.
TEST_F(SoapyRadioTest, DeviceThatCannotBeMadeGivesNothing) {
    for (const char* args : {"fail=make", "file=/nonexistent/recording.bin"}) {
        SCOPED_TRACE(args);
        const std::string q = query(args);
        SoapyRadio direct(q.c_str(), nullptr, nullptr);
        EXPECT_FALSE(direct.isValid());
        EXPECT_EQ(direct.capture(100), nullptr);
        EXPECT_EQ(direct.setRxCenterFreq(100000000), 0);
        EXPECT_EQ(direct.setRxSampleRate(1000000), 0);
        EXPECT_EQ(direct.getGain(0), 0.0);
        EXPECT_FALSE(openSoapy(q.c_str(), nullptr, nullptr));
    }
    EXPECT_FALSE(openSoapy("driver=no-such-driver-here", nullptr, nullptr));
    // A null query is refused like an unknown driver, with an empty pointer.
    EXPECT_FALSE(openSoapy(nullptr, nullptr, nullptr));
}

// ---------------------------------------------------------------------------
// Ranges, default rate, gain

TEST_F(SoapyRadioTest, RangesAndTheDefaultRate) {
    // Opening picks a rate near 2 MHz that the device offers. For 1e6:3e6:300e3 the multiples
    // count from zero and not from the range's start: 7 * 300 kHz = 2.1 MHz, whereas stepping up
    // from 1 MHz would give 2.2 MHz.
    struct Case {
        const char* args;
        uint64_t rate;          // after construction
        // False where the device keeps the rate it came with; then no bandwidth is set either and
        // the getter stays at 0.
        bool rate_set;          // whether a rate reached the hardware
        // The lowest and the highest edge over all ranges. Gaps between ranges do not show here:
        // 1.2 GHz to 6 GHz in the row with three ranges.
        int64_t min_rx, max_rx;
        uint64_t bandwidth;
    } cases[] = {
        // 2 MHz lies in a range of step 0.
        {"rate_ranges=250e3:3.2e6:0,rate=1e6", 2000000, true, 24000000, 1766000000, 2000000},
        // A single value above 2 MHz proposes 2 MHz, which it refuses: the device keeps its rate.
        {"rate_ranges=2.4e6:2.4e6,rate=2.4e6", 2400000, false, 24000000, 1766000000, 0},
        // The smallest multiple of the step from 2 MHz on.
        {"rate_ranges=1e6:3e6:300e3,rate=1e6", 2100000, true, 24000000, 1766000000, 2100000},
        // No range yields: the highest value of the first.
        {"rate_ranges=1e6:1.5e6;3e6:3.2e6,rate=1e6", 1500000, true, 24000000, 1766000000, 1500000},
        // No range at all: the device's own rate.
        {"rate_ranges=none,rate=1234567", 1234567, false, 24000000, 1766000000, 0},
        // Every frequency range above 1 GHz, and the lowest not first.
        {"freq_ranges=2.4e9:2.5e9;1.2e9:1.3e9;5e9:6e9", 2000000, true, 1200000000, 6000000000, 2000000},
        // A rate without its bandwidth takes the last listed one below it.
        {"bw_ranges=1e6:1e6;1.5e6:1.5e6;5e6:5e6", 2000000, true, 24000000, 1766000000, 1500000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // Several rows expect the same rate, so lines of an earlier row would spoil the counts.
        clearLog();
        std::shared_ptr<RadioDevice> r = open(query(c.args));
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->isValid());
        EXPECT_EQ(r->getRxSampleRate(), c.rate);
        EXPECT_EQ(countLog("setSampleRate " + std::to_string(c.rate)), c.rate_set ? 1 : 0);
        EXPECT_EQ(r->getMinRx(), c.min_rx);
        EXPECT_EQ(r->getMaxRx(), c.max_rx);
        EXPECT_EQ(r->getBandwidth(), c.bandwidth);
        if (c.bandwidth) {
            EXPECT_EQ(countLog("setBandwidth " + std::to_string(c.bandwidth)), 1);
        }
        // Holds even for the row whose ranges begin at 1.2 GHz: opening does not move the centre
        // into a range.
        EXPECT_EQ(r->getRxCenterFreq(), 100000000);
    }
}

TEST_F(SoapyRadioTest, GainStartsAtEightTenthsOfItsRangeWithAutomaticGainOff) {
    std::shared_ptr<RadioDevice> r = open(query("gain=-10:60,native=CF32,full_scale=1"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getMinGain(0), -10.0);
    // The range is the same whatever stage is asked for, even one the device does not have.
    EXPECT_EQ(r->getMaxGain(3), 60.0);
    // 48 is 0.8 times the maximum of 60. The minimum does not enter: eight tenths of the way from
    // -10 to 60 would be 46.
    EXPECT_DOUBLE_EQ(r->getGain(0), 48.0);
    EXPECT_EQ(countLog("setGainMode 0"), 1);
    EXPECT_EQ(countLog("setGain 48"), 1);
    EXPECT_TRUE(r->hasAGCMode());
    EXPECT_FLOAT_EQ(r->getConversionScale(), 1.0f);
}

// The factors come from the native format and its full scale, except for the hardware key R820T,
// which brings an offset of 127. R820T2 is there to show that the key has to match as a whole and
// not by its beginning.
TEST_F(SoapyRadioTest, NativeFormatGivesTheConversionFactors) {
    const std::string tag = uniqueSerial();
    struct Case {
        std::string args;
        float scale;
        double offset;
    } cases[] = {
        {"native=CS16,full_scale=2048", 2048.0f, 0.0},
        {"native=CF32", 1.0f, 0.0},
        {"hwkey=R820T,serial=" + tag, 32767.0f, 127.0},
        {"hwkey=R820T2,serial=" + tag, 32767.0f, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::shared_ptr<RadioDevice> r = open(query(c.args));
        ASSERT_TRUE(r);
        EXPECT_FLOAT_EQ(r->getConversionScale(), c.scale);
        // The offset is asked of SoapyRadio itself, hence the cast by soapy().
        EXPECT_EQ(soapy(r)->getConversionOffset(), c.offset);
    }
}

// ---------------------------------------------------------------------------
// Settings string

TEST_F(SoapyRadioTest, SettingsReachTheHardware) {
    // Antenna and bandwidth have calls of their own; names the driver does not treat specially go
    // to the device as written. The suffix in 1.5M multiplies by a million.
    std::shared_ptr<RadioDevice> r =
        open(query("antennas=RX;LNAW"), "antenna=LNAW,bandwidth=1.5M,biastee=true,direct_samp=2");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->isValid());
    EXPECT_EQ(countLog("setAntenna LNAW"), 1);
    EXPECT_EQ(countLog("writeSetting biastee=true"), 1);
    EXPECT_EQ(countLog("writeSetting direct_samp=2"), 1);
    // The bandwidth asked for outlives the default rate set afterwards.
    EXPECT_EQ(countLog("setSampleRate 2000000"), 1);
    const std::vector<std::string> lines = log();
    ASSERT_FALSE(lines.empty());
    int bw_lines = 0;
    // Counts setBandwidth lines of any value. Together with the check for 1500000 it shows that
    // the rate, set later, did not send a bandwidth of its own.
    for (const std::string& l : lines) bw_lines += l.rfind("setBandwidth", 0) == 0;
    EXPECT_EQ(bw_lines, 1);
    EXPECT_EQ(countLog("setBandwidth 1500000"), 1);
    EXPECT_EQ(r->getBandwidth(), 1500000u);
}

// The first three values are no usable numbers and never reach the device. The other three are
// passed on and refused there, which the log shows by the word refused. In both groups the
// receiver must stay valid and get its default rate.
TEST_F(SoapyRadioTest, BadSettingsWarnAndAreIgnored) {
    struct Case {
        const char* args;
        const char* settings;
        const char* hardware_line;  // what reached the device, if anything
    } cases[] = {
        {"", "bandwidth=wide", nullptr},
        {"", "bandwidth=", nullptr},
        {"", "bandwidth=-3M", nullptr},
        {"antennas=RX", "antenna=NOPE", "setAntenna NOPE refused"},
        {"fail=setting", "agc_speed=3", "writeSetting agc_speed=3 refused"},
        {"bw_ranges=1e6:1e6", "bandwidth=7M", "setBandwidth 7000000 refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        clearLog();
        std::shared_ptr<RadioDevice> r = open(query(c.args), c.settings);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->isValid());
        if (c.hardware_line) {
            EXPECT_EQ(countLog(c.hardware_line), 1);
        }
        // The default rate still brought its own bandwidth.
        EXPECT_NE(r->getBandwidth(), 7000000u);
        EXPECT_EQ(r->getRxSampleRate(), 2000000u);
    }
}

// ---------------------------------------------------------------------------
// Setters while idle

TEST_F(SoapyRadioTest, CentreFrequency) {
    // 600 MHz lies inside the overall span of 50 to 900 MHz but in neither range, so a check
    // against the lowest and highest edge would not be enough.
    std::shared_ptr<RadioDevice> r = open(query("freq_ranges=50e6:500e6;800e6:900e6"));
    ASSERT_TRUE(r);
    struct Case {
        int64_t hz;
        int result;
        // Refused rows expect the centre left by the last accepted one, 850 MHz, so the order of
        // the rows matters.
        int64_t centre_after;
        const char* hardware_line;
    } cases[] = {
        {433000000, 1, 433000000, "setFrequency 433000000"},
        {850000000, 1, 850000000, "setFrequency 850000000"},
        {600000000, 0, 850000000, nullptr},  // between the ranges
        {0, 0, 850000000, nullptr},
        {-1, 0, 850000000, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hz);
        clearLog();
        EXPECT_EQ(r->setRxCenterFreq(c.hz), c.result);
        EXPECT_EQ(r->getRxCenterFreq(), c.centre_after);
        if (c.hardware_line)
            EXPECT_EQ(countLog(c.hardware_line), 1);
        else
            EXPECT_TRUE(log().empty());
    }

    // Refused by the hardware: 0, and the old centre stays.
    std::shared_ptr<RadioDevice> refusing = open(query("fail=frequency"));
    ASSERT_TRUE(refusing);
    const int64_t before = refusing->getRxCenterFreq();
    EXPECT_EQ(refusing->setRxCenterFreq(433000000), 0);
    EXPECT_EQ(refusing->getRxCenterFreq(), before);
}

TEST_F(SoapyRadioTest, SampleRateAndBandwidth) {
    std::shared_ptr<RadioDevice> r = open(query("rate_ranges=1e6:3.2e6,bw_ranges=1e6:1e6;2e6:2e6;3e6:3e6"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->getRxSampleRate(), 2000000u);

    clearLog();
    EXPECT_EQ(r->setRxSampleRate(2000000), 1);  // unchanged: nothing reaches the device
    EXPECT_TRUE(log().empty());
    // Outside the ranges gives -1 without asking the device; a refusal by the device gives 0, as
    // the last part of this test shows.
    EXPECT_EQ(r->setRxSampleRate(4000000), -1);
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(r->getRxSampleRate(), 2000000u);

    EXPECT_EQ(r->setRxSampleRate(2500000), 1);
    EXPECT_EQ(r->getRxSampleRate(), 2500000u);
    EXPECT_EQ(countLog("setSampleRate 2500000"), 1);
    // 2.5 MHz is not a listed bandwidth, so the highest one below it is taken: 2 MHz, not the
    // nearer-looking 3 MHz.
    EXPECT_EQ(countLog("setBandwidth 2000000"), 1);
    EXPECT_EQ(r->getBandwidth(), 2000000u);

    EXPECT_EQ(r->setBandwidth(3000000), 1);
    EXPECT_EQ(r->getBandwidth(), 3000000u);
    clearLog();
    // Repeating the current value succeeds without touching the device.
    EXPECT_EQ(r->setBandwidth(3000000), 1);
    EXPECT_TRUE(log().empty());
    // The result is 1 although the bandwidth set differs from the one asked for, so a caller has
    // to read the getter to learn the real value.
    EXPECT_EQ(r->setBandwidth(1200000), 1);  // proposes the listed 1 MHz
    EXPECT_EQ(r->getBandwidth(), 1000000u);

    std::shared_ptr<RadioDevice> refusing = open(query("fail=rate;bandwidth"));
    ASSERT_TRUE(refusing);
    const uint64_t rate = refusing->getRxSampleRate();
    // The rate is within the ranges, so the refusal comes from the device, and the old rate stays
    // in force.
    EXPECT_EQ(refusing->setRxSampleRate(1000000), 0);
    EXPECT_EQ(refusing->getRxSampleRate(), rate);
    EXPECT_EQ(refusing->setBandwidth(1000000), 0);
}

TEST_F(SoapyRadioTest, GainAndAutomaticGain) {
    std::shared_ptr<RadioDevice> r = open(query("gain=0:50"));
    ASSERT_TRUE(r);
    // Opening has already sent a gain and a gain mode, which must not be counted below.
    clearLog();
    EXPECT_EQ(r->setGain(12.5, 0), 12.5);
    EXPECT_EQ(r->getGain(0), 12.5);
    EXPECT_EQ(countLog("setGain 12.5"), 1);

    r->setAGC(true);
    EXPECT_EQ(countLog("setGainMode 1"), 1);
    // 0.0 stands for refused. The getter keeps 12.5, the last gain that was set by hand.
    EXPECT_EQ(r->setGain(30.0, 0), 0.0);  // automatic gain owns the gain
    EXPECT_EQ(r->getGain(0), 12.5);
    // The count is still 1 after this second call, so the driver compares with its own flag before
    // sending.
    r->setAGC(true);  // no change: nothing sent
    EXPECT_EQ(countLog("setGainMode 1"), 1);
    r->setAGC(false);
    EXPECT_EQ(countLog("setGainMode 0"), 1);
    EXPECT_EQ(r->setGain(30.0, 0), 30.0);

    // Without a gain mode the flag stays off and the gain stays settable.
    std::shared_ptr<RadioDevice> plain = open(query("gain_mode=0"));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->hasAGCMode());
    clearLog();
    plain->setAGC(true);
    EXPECT_EQ(countLog("setGainMode 1"), 0);
    EXPECT_EQ(plain->setGain(7.0, 0), 7.0);
}

// Refused settings reach no hardware and are said in one line each; a
// script repeating them in a loop gets a few lines, not one per call.
TEST_F(SoapyRadioTest, RefusedSettingsAreSaid) {
    std::shared_ptr<RadioDevice> r = open(query("freq_ranges=50e6:500e6;800e6:900e6,gain=0:50"));
    ASSERT_TRUE(r);
    // A known gain and centre, which all rows must leave as they are.
    ASSERT_EQ(r->setGain(20.0, 0), 20.0);
    ASSERT_EQ(r->setRxCenterFreq(433000000), 1);
    struct Case {
        const char* what;
        // One function type for setters that return int and for those that return double; 0 is the
        // refusal in both.
        std::function<double()> call;
        const char* line;
    } cases[] = {
        {"between the ranges", [&] { return double(r->setRxCenterFreq(600000000)); },
         "WARNING: will not set RX frequency to 600.000000 MHz, outside the receiver's ranges\n"},
        {"above the ranges", [&] { return double(r->setRxCenterFreq(3000000000)); },
         "WARNING: will not set RX frequency to 3000.000000 MHz, outside the receiver's ranges\n"},
        {"zero", [&] { return double(r->setRxCenterFreq(0)); },
         "WARNING: will not set RX frequency to 0.000000 MHz, outside the receiver's ranges\n"},
        {"gain above", [&] { return r->setGain(500.0, 0); },
         "WARNING: will not set gain to 500.0 dB, outside the range 0.0 to 50.0 dB\n"},
        {"gain below", [&] { return r->setGain(-3.0, 0); },
         "WARNING: will not set gain to -3.0 dB, outside the range 0.0 to 50.0 dB\n"},
        {"gain NaN", [&] { return r->setGain(NAN, 0); },
         "WARNING: will not set gain to nan dB, outside the range 0.0 to 50.0 dB\n"},
        // A stage it does not have: its gain would go to the one it has.
        {"gain stage past the last", [&] { return r->setGain(10.0, 1); },
         "WARNING: will not set gain to 10.0 dB on stage 1, this receiver has 1 gain stage(s)\n"},
        {"gain stage below 0", [&] { return r->setGain(10.0, -1); },
         "WARNING: will not set gain to 10.0 dB on stage -1, this receiver has 1 gain stage(s)\n"},
    };
    // The captured text is compared as a whole, so a missing line, a second one or a different
    // wording fails. NaN has a row because every ordered comparison with it is false: a check for
    // below the minimum or above the maximum would let it pass.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearLog();
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.call(), 0.0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_TRUE(log().empty());
        EXPECT_EQ(r->getRxCenterFreq(), 433000000);
        EXPECT_EQ(r->getGain(0), 20.0);
    }
    // Refused while streaming too: no request travels.
    {
        std::shared_ptr<RadioDevice> s = open(query("paced=1,rate=1e6,rate_ranges=1e5:4e6,gain=0:50"));
        ASSERT_TRUE(s);
        soapytest::StreamRun run;
        run.start(s.get(), 10, 0, 1000000);
        // The first block proves that the stream is running; before that the setters might still
        // take the path of an idle receiver.
        BlockPtr first(run.next());
        ASSERT_TRUE(first);
        clearLog();
        testing::internal::CaptureStderr();
        EXPECT_EQ(s->setGain(51.0, 0), 0.0);
        EXPECT_EQ(s->setRxCenterFreq(3000000000), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("will not set gain to 51.0 dB"), std::string::npos) << err;
        EXPECT_NE(err.find("will not set RX frequency to 3000.000000 MHz"), std::string::npos) << err;
        EXPECT_TRUE(run.stop());
        // Looked up after the stop, when the stream can no longer work on a request.
        EXPECT_EQ(countLog("setGain 51"), 0);
    }
    // A loop of refusals: a few lines.
    testing::internal::CaptureStderr();
    // The values run from 500 to 1499, so the limit has to hold for differing messages too, not
    // just for one repeated text.
    for (int i = 0; i < 1000; i++) r->setGain(500.0 + i, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_LT(std::count(err.begin(), err.end(), '\n'), 10) << err;
}

// ---------------------------------------------------------------------------
// Direct captures

TEST_F(SoapyRadioTest, CaptureReadsTheRecordingWhateverTheReadsReturn) {
    // Far below 2^24, so every sample index is exact as a float. A capture of 120000 passes the
    // end twice: sample 100000 is index 0 again.
    constexpr size_t kTotal = 50000;
    struct Case {
        const char* faults;
        unsigned count;
    } cases[] = {
        {"", 20000},
        {"", 120000},  // loops over the end
        {"short=1;2;4,timeout=3;6,error=5;7", 20000},
        {"short=1;2;3;4;5;6;7;8;9;10;11", 3000},
    };
    const std::string recording = cf32Recording(kTotal);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        std::shared_ptr<RadioDevice> r = open(query(recording + ",mtu=1000," + c.faults));
        ASSERT_TRUE(r);
        // Takes an id of its own, so the block made afterwards must have a higher one.
        const int32_t id_before = nextBlockId();
        BlockPtr b(r->capture(c.count));
        ASSERT_TRUE(b);
        EXPECT_GT(b->id, id_before);
        EXPECT_EQ(b->type, CF32);
        EXPECT_EQ(b->length, c.count);
        EXPECT_EQ(b->from_stream, 0);
        EXPECT_EQ(b->samplerate, 2000000);
        EXPECT_EQ(b->center_freq, 100000000);
        // Reports the first wrong sample by itself, so the result can be ignored.
        followsCf32(b.get(), 0, kTotal);
        EXPECT_EQ(r->getState(), DEVICE_IDLE);
        EXPECT_EQ(soapy(r)->getStreamBlockSize(), 1000u);
        // The log is not cleared between rows, but the totals must still match: each stream that
        // was set up has been closed, including any set up again after an error.
        EXPECT_EQ(countLog("closeStream"), countLog("setupStream CF32"));
    }
}

TEST_F(SoapyRadioTest, CaptureFailuresEndCleanly) {
    const std::string recording = cf32Recording(1000);
    // Stream set-up refused: nothing, idle.
    std::shared_ptr<RadioDevice> r = open(query(recording + ",fail=setup"));
    // Refusals at different stages look different to the caller: failed set-up gives a null
    // pointer, failed activation a block of length 0. Callers have to check both.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->capture(100), nullptr);
    EXPECT_EQ(r->getState(), DEVICE_IDLE);

    // Activation refused: an empty block, the stream closed.
    std::shared_ptr<RadioDevice> a = open(query(recording + ",fail=activate"));
    ASSERT_TRUE(a);
    clearLog();
    BlockPtr b(a->capture(100));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->length, 0u);
    EXPECT_EQ(a->getState(), DEVICE_IDLE);
    EXPECT_EQ(countLog("closeStream"), 1);

    // A recording that ends before the count: the capture gives up in bounded time.
    std::shared_ptr<RadioDevice> e = open(query(recording + ",loop=0,rate=3.2e6"));
    ASSERT_TRUE(e);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(e->capture(2000), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(e->getState(), DEVICE_IDLE);
    // The device is usable again.
    BlockPtr again(e->capture(500));
    ASSERT_TRUE(again);
    // The new capture begins at sample 0 again and not where the failed one stopped.
    followsCf32(again.get(), 0, 1000);
}

// CS16 records: check `length` samples continue the CS16 pattern from `from`.
void expectCs16(const CS16Block* b, uint64_t from) {
    // Stops at the first mismatch, as one shift would otherwise report all samples after it. The
    // pattern is at most 32767, so its negative fits an int16 too.
    for (uint32_t i = 0; i < b->length; i++) {
        const int16_t want = cs16At(from + i);
        if (b->data[2 * i] != want || b->data[2 * i + 1] != -want) {
            ADD_FAILURE() << "sample " << i << " is " << b->data[2 * i] << " not " << want;
            return;
        }
    }
}

// For records the driver allocated itself. The samples are a separate allocation and are freed
// before the record that points to them. Null is accepted.
void freeRecord(CS16Block* b) {
    if (!b) return;
    free(b->data);
    free(b);
}

TEST_F(SoapyRadioTest, CaptureCS16FillsWholeMtusWithShortReads) {
    const std::string recording = cs16Recording(100000);
    for (const char* faults : {"", "short=1;2;3;5;8,timeout=4,error=6"}) {
        SCOPED_TRACE(faults);
        std::shared_ptr<RadioDevice> r = open(query(recording + ",mtu=1000,native=CS16,full_scale=32767," + faults));
        ASSERT_TRUE(r);

        tune_request req{};
        req.type = TR_TYPE_SETRXCENTER;
        // Rounded down to whole MTUs: 3500 / 1000 gives 3, so 3000 samples are delivered.
        req.samples = 3500;
        req.center_freq = 433000000;
        req.samplerate = 1000000;
        CS16Block* b = r->captureCS16(req, nullptr);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->length, 3000u);
        EXPECT_GE(b->capacity, b->length);
        EXPECT_EQ(b->center_freq, 433000000);
        EXPECT_EQ(b->samplerate, 1000000);
        EXPECT_EQ(b->channels, 1);
        EXPECT_FLOAT_EQ(b->scale, 32767.0f);
        expectCs16(b, 0);
        freeRecord(b);
        // Centre and rate of the request remain in force on the receiver after the capture.
        EXPECT_EQ(r->getRxCenterFreq(), 433000000);
        EXPECT_EQ(r->getRxSampleRate(), 1000000u);

        // A given record is filled to its capacity in whole MTUs.
        CS16Block given{};
        // Zero-filled, so that a write beyond the expected end can be seen. 2500 samples hold two
        // whole MTUs; value 4000, the first after sample 1999, has to stay 0.
        given.data = static_cast<int16_t*>(alignedZeroAlloc(2500 * sizeof(CS16)));
        given.capacity = 2500;
        // An all-zero request changes neither centre nor rate, and the amount is taken from the
        // record's capacity.
        tune_request keep{};
        CS16Block* filled = r->captureCS16(keep, &given);
        EXPECT_EQ(filled, &given);
        EXPECT_EQ(given.length, 2000u);
        expectCs16(&given, 0);
        EXPECT_EQ(given.data[2 * 2000], 0);  // nothing written past it
        // Only the samples are freed; the record itself lives on the stack.
        free(given.data);
        EXPECT_EQ(r->getState(), DEVICE_IDLE);
    }
}

TEST_F(SoapyRadioTest, CaptureCS16Refusals) {
    const std::string recording = cs16Recording(10000);
    // 433 MHz is within the ranges, so it is the device that refuses and not the driver's own
    // check.
    std::shared_ptr<RadioDevice> r = open(query(recording + ",mtu=1000,freq_ranges=1e6:2e9,fail=frequency"));
    ASSERT_TRUE(r);
    tune_request req{};
    req.samples = 2000;
    req.center_freq = 433000000;
    EXPECT_EQ(r->captureCS16(req, nullptr), nullptr);

    // A given record is never freed by a failure.
    CS16Block given{};
    given.data = static_cast<int16_t*>(alignedZeroAlloc(2000 * sizeof(CS16)));
    given.capacity = 2000;
    EXPECT_EQ(r->captureCS16(req, &given), nullptr);
    // The caller still owns the samples after a failure. Had the driver freed them, the call below
    // would free them a second time.
    EXPECT_EQ(given.capacity, 2000u);
    free(given.data);

    // With the centre at 0 nothing is tuned, so the rate is the one thing left that can fail.
    req.center_freq = 0;
    req.samplerate = 9000000;  // outside the rate range
    EXPECT_EQ(r->captureCS16(req, nullptr), nullptr);
    EXPECT_EQ(r->getState(), DEVICE_IDLE);
}

TEST_F(SoapyRadioTest, MultiCaptureQueuesOneRecordPerRequestOnOneStream) {
    const std::string recording = cs16Recording(100000);
    for (const char* faults : {"", "short=2;3;7,timeout=1;5,error=4;9"}) {
        SCOPED_TRACE(faults);
        std::shared_ptr<RadioDevice> r = open(query(recording + ",mtu=1000," + faults));
        ASSERT_TRUE(r);
        clearLog();
        // Sizes are counted differently from captureCS16, which rounds down: here it is the whole
        // MTUs plus one. 1500 gives 1 + 1 = 2 MTUs, 2000 samples; 10 is raised to one MTU first
        // and gives 2000 as well.
        tune_request reqs[3] = {};
        reqs[0].type = TR_TYPE_SETRXCENTER;
        reqs[0].center_freq = 144000000;
        reqs[0].samples = 1500;  // (1 + 1) MTUs
        reqs[1].type = TR_TYPE_SHUTDOWN;  // skipped
        reqs[1].center_freq = 50000000;
        reqs[2].type = TR_TYPE_SETRXCENTER;
        reqs[2].center_freq = 433000000;
        reqs[2].samples = 10;  // below one MTU: counts as one, then (1 + 1) MTUs
        CS16SampleQueue queue(10);
        ASSERT_TRUE(r->multiCaptureCS16(&queue, reqs, 3));
        // Two records for three requests, because the shutdown entry is passed over without ending
        // the run.
        ASSERT_EQ(queue.size(), 2u);
        CS16Block* a = queue.pop();
        CS16Block* b = queue.pop();
        EXPECT_EQ(a->length, 2000u);
        EXPECT_EQ(a->center_freq, 144000000);
        expectCs16(a, 0);
        EXPECT_EQ(b->length, 2000u);
        EXPECT_EQ(b->center_freq, 433000000);
        // Starts at 2000, right behind the first record: the stream is neither restarted nor
        // drained by the retune between the two.
        expectCs16(b, 2000);  // the same stream goes on
        freeRecord(a);
        freeRecord(b);
        EXPECT_EQ(countLog("setupStream CS16"), 1);
        EXPECT_EQ(countLog("activateStream"), 1);
        // The skipped request must not tune either.
        EXPECT_EQ(countLog("setFrequency 50000000"), 0);
        EXPECT_EQ(countLog("closeStream"), 1);
        EXPECT_EQ(r->getState(), DEVICE_IDLE);
    }
}

TEST_F(SoapyRadioTest, MultiCaptureFailureKeepsWhatWasQueued) {
    const std::string recording = cs16Recording(100000);
    std::shared_ptr<RadioDevice> r = open(query(recording + ",mtu=1000,freq_ranges=100e6:200e6"));
    ASSERT_TRUE(r);
    clearLog();
    tune_request reqs[2] = {};
    reqs[0].type = TR_TYPE_SETRXCENTER;
    reqs[0].center_freq = 144000000;
    reqs[1].type = TR_TYPE_SETRXCENTER;
    reqs[1].center_freq = 433000000;  // the hardware refuses it
    CS16SampleQueue queue(10);
    // False does not mean that nothing was captured: the record of the first request stays in the
    // queue and belongs to the caller.
    EXPECT_FALSE(r->multiCaptureCS16(&queue, reqs, 2));
    ASSERT_EQ(queue.size(), 1u);
    // Also empties the queue for the second half, which expects to find nothing in it.
    freeRecord(queue.pop());
    EXPECT_EQ(countLog("closeStream"), 1);
    EXPECT_EQ(r->getState(), DEVICE_IDLE);

    // Activation refused.
    std::shared_ptr<RadioDevice> a = open(query(recording + ",fail=activate"));
    ASSERT_TRUE(a);
    // The first request is fine by itself, so the failure comes from the activation, and no empty
    // record may be queued for it.
    EXPECT_FALSE(a->multiCaptureCS16(&queue, reqs, 1));
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(a->getState(), DEVICE_IDLE);
}

}  // namespace
