// The receiver base class: key, ranges, defaults, and the sub-band capture
// checked against the tones the test receiver makes.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "radio/nullradio.h"

namespace {

// A receiver whose name texts the test chooses (either may be missing).
struct NamedRadio : NullRadio {
    NamedRadio(const char* hw, const char* sn) : NullRadio("x") {
        free(hardware_name);
        free(serial_number);
        hardware_name = hw ? strdup(hw) : nullptr;
        serial_number = sn ? strdup(sn) : nullptr;
    }
};

TEST(RadioDevice, UniqueKeyIsHardwareColonSerialAndStaysThePointer) {
    struct Case {
        const char* hw;
        const char* sn;
        const char* key;
    };
    const Case cases[] = {
        {"RTLSDR", "00000001", "RTLSDR:00000001"},
        {"RTLSDR", nullptr, "RTLSDR:"},
        {nullptr, "77", ":77"},
        {nullptr, nullptr, ":"},
    };
    for (const Case& c : cases) {
        NamedRadio r(c.hw, c.sn);
        const char* k = r.getUKey();
        EXPECT_STREQ(k, c.key);
        EXPECT_EQ(r.getUKey(), k);
        EXPECT_STREQ(r.getHardwareName(), c.hw);
        EXPECT_STREQ(r.getSerialNumber(), c.sn);
    }
    NullRadio n("abc");
    EXPECT_STREQ(n.getUKey(), "null:abc");
}

TEST(RadioDevice, RangesAcceptInclusiveBoundsAndAnyValueWhenEmpty) {
    NullRadio r("ranges");
    EXPECT_TRUE(r.validateSampleRate(1));
    EXPECT_TRUE(r.validateSampleRate(UINT64_MAX));
    EXPECT_TRUE(r.validateRXFrequency(0));
    EXPECT_TRUE(r.validateBandwidth(123));

    r.addSampleRateRange(230000, 300000);
    r.addSampleRateRange(1000000, 3200000);
    struct Case {
        uint64_t rate;
        bool ok;
    };
    for (Case c : {Case{1000000, true}, Case{3200000, true}, Case{900000, false}, Case{230000, true},
                   Case{300000, true}, Case{300001, false}, Case{229999, false}, Case{3200001, false},
                   Case{2400000, true}}) {
        EXPECT_EQ(r.validateSampleRate(c.rate), c.ok) << c.rate;
    }
    r.setFrequencyRange(24000000, 1764000000);
    EXPECT_TRUE(r.validateRXFrequency(24000000));
    EXPECT_FALSE(r.validateRXFrequency(3000000000ull));
    EXPECT_EQ(r.setRxCenterFreq(3000000000ll), 0);
    EXPECT_EQ(r.setRxSampleRate(500000), 0);
}

TEST(RadioDevice, ProposeBandwidthPicksTheLargestListedNotAboveTheWish) {
    NullRadio open("bw0");
    EXPECT_EQ(open.proposeBandwidth(500000), 500000u);

    NullRadio r("bw");
    for (uint64_t bw : {200000, 300000, 600000}) r.addBandwidthRange(bw, bw);
    struct Case {
        uint64_t wanted, proposed;
    };
    for (Case c : {Case{500000, 300000}, Case{100000, 0}, Case{200000, 200000}, Case{600000, 600000},
                   Case{10000000, 600000}, Case{299999, 200000}}) {
        EXPECT_EQ(r.proposeBandwidth(c.wanted), c.proposed) << c.wanted;
    }
}

// Lists in any order and ranges of any width: the last range, in list order,
// whose minimum is not above the wish gives its minimum; a maximum is never
// proposed.
TEST(RadioDevice, ProposeBandwidthTakesTheLastFittingRangeInListOrder) {
    using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
    struct Case {
        const char* what;
        Ranges ranges;
        uint64_t wanted, proposed;
    };
    const Case cases[] = {
        {"descending list", {{600000, 600000}, {300000, 300000}, {200000, 200000}}, 700000, 200000},
        {"unordered list", {{200000, 200000}, {600000, 600000}, {300000, 300000}}, 700000, 300000},
        {"a later range above the wish", {{200000, 200000}, {600000, 600000}, {300000, 300000}}, 250000, 200000},
        {"wish inside a wide range", {{1000, 8000000}}, 5000000, 1000},
        {"wish above a wide range", {{1000, 8000000}}, 9000000, 1000},
        {"wish below every minimum", {{1000, 8000000}, {5000, 6000}}, 999, 0},
        {"inverted range", {{500000, 100000}}, 300000, 0},
        {"inverted range after a fitting one", {{200000, 200000}, {500000, 100000}}, 300000, 200000},
        {"wish of 0 with a 0 minimum", {{0, 100}}, 0, 0},
    };
    for (const Case& c : cases) {
        NullRadio r("bwlist");
        for (const auto& range : c.ranges) r.addBandwidthRange(range.first, range.second);
        EXPECT_EQ(r.proposeBandwidth(c.wanted), c.proposed) << c.what;
    }
}

// A receiver that overrides none of the optional operations.
struct PlainRadio : RadioDevice {
    int getChannelCount() override { return 1; }
    bool isValid() override { return true; }
    int64_t getMinRx() override { return 0; }
    int64_t getMaxRx() override { return 1; }
    double getMinGain(int) override { return 0; }
    double getMaxGain(int) override { return 0; }
    double setGain(double g, int) override { return g; }
    double getGain(int) override { return 0; }
    int setRxSampleRate(uint64_t) override { return 1; }
    int setRxCenterFreq(int64_t) override { return 1; }
    CpxBlock* capture(unsigned) override { return nullptr; }
    CpxBlock* captureAllChannels(unsigned) override { return nullptr; }
    CS16Block* captureCS16(tune_request, CS16Block*) override { return nullptr; }
    CS16Block* captureAllChannelsCS16(tune_request) override { return nullptr; }
};

TEST(RadioDevice, DefaultsRefuseWhatADriverDoesNotOffer) {
    PlainRadio r;
    EXPECT_TRUE(r.isLocal());
    EXPECT_EQ(r.getGainStageCount(), 1);
    EXPECT_FALSE(r.hasAGCMode());
    EXPECT_FALSE(r.setExternalClockRef(true, 10e6f));
    EXPECT_EQ(r.getRxSampleRate(), 0u);
    EXPECT_EQ(r.getRxCenterFreq(), 0);
    EXPECT_EQ(r.getBandwidth(), 0u);
    EXPECT_EQ(r.setTxCenterFreq(1), 0);
    EXPECT_EQ(r.getConversionScale(), 1.0f);
    EXPECT_FALSE(r.hasTX());
    EXPECT_EQ(r.getMinTxSampleRate(), 0);
    EXPECT_FALSE(r.txOn(1, 1, true));
    EXPECT_FALSE(r.txOff());
    EXPECT_FALSE(r.setTxGain(3));
    EXPECT_EQ(r.getTxGain(), 0.0);
    EXPECT_EQ(r.getMinTXGain(), 0.0);
    EXPECT_EQ(r.getMaxTXGain(), 0.0);
    EXPECT_FALSE(r.multiCaptureCS16(nullptr, nullptr, 0));
    EXPECT_EQ(r.getState(), DEVICE_IDLE);
    const double* pos = r.getPosition();
    EXPECT_EQ(pos[0] + pos[1] + pos[2], 0.0);

    CpxSampleQueue samples(2);
    StreamControlQueue commands(2);
    EXPECT_FALSE(r.streamTo(&samples, &commands, 200));

    testing::internal::CaptureStderr();
    EXPECT_EQ(r.setBandwidth(200000), -1);
    EXPECT_FALSE(r.multiTXRX(nullptr, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\33[43m[WARNING]\33[0m setBandwidth() not implemented in this receiver\n"
              "Feature not supported by this radio\n");

    // The block is taken and released (the sanitizer build checks it).
    CpxBlock* b = CpxBlockAlloc(100, 1, CF32);
    b->attributes = strdup("a");
    EXPECT_FALSE(r.txQueueAddBlock(b, 0));
    EXPECT_FALSE(r.txQueueAddBlock(nullptr, 0));

    r.setState(DEVICE_BUSY);
    EXPECT_EQ(r.getState(), DEVICE_BUSY);
    int64_t before = RadioDevice::getTimeStamp();
    EXPECT_NEAR(double(before), double(getTimeStamp()), 5.0);
}

// ---------------------------------------------------------------------------
// Sub-band capture

constexpr uint64_t kRate = 1000000;
constexpr int64_t kCentre = 100000000;

std::unique_ptr<NullRadio> toneRadio(std::vector<NullRadio::Tone> tones) {
    auto r = std::make_unique<NullRadio>("subband", NullRadio::TONE);
    r->setTones(tones);
    r->setRxSampleRate(kRate);
    r->setRxCenterFreq(kCentre);
    return r;
}

std::complex<float> at(const CpxBlock* b, size_t k) {
    const TYPECPX* s = static_cast<const TYPECPX*>(b->data);
    return {s[k].re, s[k].im};
}

TEST(CaptureSubBand, DecimationFourAsksForCountTimesFourPlusTheFilterMargin) {
    auto r = toneRadio({{25000.0, 0.5f}});
    CpxBlock* b = r->captureSubBand(25000.0f, 1000, 0.25f, 4);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(r->lastCaptureCount(), 36768u);
    EXPECT_EQ(b->length, 1000u);
    EXPECT_LE(uint32_t(b->capacity), 1000u);
    EXPECT_EQ(b->type, CF32);
    EXPECT_EQ(b->channels, 1);
    EXPECT_EQ(b->samplerate, int64_t(kRate / 4));
    EXPECT_EQ(b->center_freq, kCentre + 25000);
    EXPECT_EQ(b->from_stream, 0);
    EXPECT_EQ(b->scale, 1.0f);
    EXPECT_EQ(b->gps_fix, 0);  // no GPS receiver in tests
    EXPECT_NEAR(double(b->timestamp), double(getTimeStamp()), 2000.0);
    CpxBlockFree(b);
}

// Also for counts whose last samples come from less than a full filter piece.
TEST(CaptureSubBand, DecimationOneStopsAtExactlyCount) {
    auto r = toneRadio({{0.0, 1.0f}});
    for (unsigned count : {40000u, 32769u, 100u, 65536u}) {
        CpxBlock* b = r->captureSubBand(0.0f, count, 0.5f, 1);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->length, count);
        EXPECT_EQ(b->samplerate, int64_t(kRate));
        EXPECT_EQ(r->lastCaptureCount(), count + 32768u);
        CpxBlockFree(b);
    }
}

// The wanted tone sits 1 kHz above the offset, an unwanted one 200 kHz above:
// after the low-pass and decimation by d the output must be a clean 1 kHz tone
// at rate / d, whose phase advances by the same step from every sample to the
// next, also across the filter's 32768-sample pieces (d = 3 and 7 do not
// divide them).
TEST(CaptureSubBand, MovesTheOffsetToZeroFiltersAndKeepsTheSpacingAcrossPieces) {
    const double offset = -150000.0;
    for (int d : {1, 3, 4, 7}) {
        auto r = toneRadio({{offset + 1000.0, 1.0f}, {offset + 200000.0, 1.0f}});
        const unsigned count = 20000;
        CpxBlock* b = r->captureSubBand(float(offset), count, 0.1f, d);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(b->length, count) << "d=" << d;
        EXPECT_EQ(b->center_freq, kCentre + int64_t(offset));
        EXPECT_EQ(b->samplerate, int64_t(kRate / d));

        const double step = 2.0 * M_PI * 1000.0 * d / double(kRate);
        const size_t skip = 1200 / d + 2;  // filter transient
        double worst_step = 0.0, lo = 1e9, hi = 0.0;
        for (size_t k = skip; k + 1 < count; k++) {
            std::complex<float> a = at(b, k), c = at(b, k + 1);
            double dphi = std::arg(c * std::conj(a));
            worst_step = std::max(worst_step, std::fabs(dphi - step));
            lo = std::min(lo, double(std::abs(a)));
            hi = std::max(hi, double(std::abs(a)));
        }
        EXPECT_LT(worst_step, 0.01) << "d=" << d;  // a broken spacing jumps by a multiple of step
        // The unwanted tone beats with the wanted one: its leak shows as ripple.
        EXPECT_LT((hi - lo) / hi, 0.01) << "d=" << d;
        EXPECT_NEAR(hi, 1.0, 0.1) << "d=" << d;
        CpxBlockFree(b);
    }
}

// Below 1 Hz the LO stays unset: a tone at the centre keeps a constant phase.
// A 0.5 Hz LO would turn it by 7 degrees over the 40 ms captured.
TEST(CaptureSubBand, OffsetBelowOneHertzLeavesTheLOUnset) {
    auto r = toneRadio({{0.0, 1.0f}});
    CpxBlock* b = r->captureSubBand(0.5f, 40000, 0.2f, 1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->center_freq, kCentre);
    double first = std::arg(at(b, 1000));
    double last = std::arg(at(b, b->length - 1));
    EXPECT_NEAR(last, first, 0.2 * M_PI / 180.0);
    CpxBlockFree(b);
}

TEST(CaptureSubBand, NullWhenTheCaptureFailsOrArgumentsAreBad) {
    auto r = toneRadio({{0.0, 1.0f}});
    r->setState(DEVICE_BUSY);  // the test receiver refuses to capture while busy
    EXPECT_EQ(r->captureSubBand(0.0f, 1000, 0.5f, 1), nullptr);
    r->setState(DEVICE_IDLE);
    EXPECT_EQ(r->captureSubBand(0.0f, 1000, 0.5f, 0), nullptr);
    EXPECT_EQ(r->captureSubBand(0.0f, 0, 0.5f, 1), nullptr);
    EXPECT_EQ(r->captureSubBand(0.0f, 2000000000u, 0.5f, 4), nullptr);  // capture size overflows

    PlainRadio plain;  // capture() gives nothing
    EXPECT_EQ(plain.captureSubBand(0.0f, 1000, 0.5f, 1), nullptr);
}

// A receiver whose capture claims more samples than its buffer holds.
struct LyingRadio : PlainRadio {
    CpxBlock* capture(unsigned count) override {
        CpxBlock* b = CpxBlockAlloc(1000, 1, CF32);
        b->length = count;  // far beyond capacity
        return b;
    }
};

TEST(CaptureSubBand, NeverReadsBeyondTheCapturedBuffer) {
    LyingRadio r;
    CpxBlock* b = r.captureSubBand(0.0f, 5000, 0.5f, 1);
    ASSERT_NE(b, nullptr);
    EXPECT_LT(b->length, 5000u);  // the filter got 1000 samples only
    CpxBlockFree(b);
}

}  // namespace
