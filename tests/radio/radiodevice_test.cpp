// The receiver base class: key, ranges, defaults, and the sub-band capture
// checked against the tones the test receiver makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "radio/nullradio.h"
#include "tests/testutil.h"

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
    RadioResult setRxSampleRate(uint64_t) override { return RADIO_DONE; }
    RadioResult setRxCenterFreq(int64_t) override { return RADIO_DONE; }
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
    // The same clock as everything else's time stamps: read between two
    // reads of it, whatever time passes between them (an emulator under load).
    const int64_t before = getTimeStamp();
    const int64_t stamp = RadioDevice::getTimeStamp();
    const int64_t after = getTimeStamp();
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
}

// The named setter results are the numbers scripts have always been given.
static_assert(RADIO_REFUSED == -1 && RADIO_FAILED == 0 && RADIO_DONE == 1, "script-visible numbers");

TEST(RadioDevice, SettersAnswerNamedResults) {
    PlainRadio plain;
    testing::internal::CaptureStderr();
    EXPECT_EQ(plain.setBandwidth(200000), RADIO_REFUSED);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(plain.setTxCenterFreq(100000000), RADIO_FAILED);

    NullRadio r("results");
    r.setFrequencyRange(24000000, 1766000000);
    r.addSampleRateRange(250000, 3200000);
    r.addBandwidthRange(200000, 8000000);
    struct Case {
        const char* what;
        RadioResult got, expected;
    };
    const Case cases[] = {
        {"rate in range", r.setRxSampleRate(2000000), RADIO_DONE},
        {"rate out of range", r.setRxSampleRate(100), RADIO_FAILED},
        {"centre in range", r.setRxCenterFreq(100000000), RADIO_DONE},
        {"centre out of range", r.setRxCenterFreq(5000000000), RADIO_FAILED},
        {"bandwidth in range", r.setBandwidth(1000000), RADIO_DONE},
        {"bandwidth out of range", r.setBandwidth(100), RADIO_FAILED},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

// Exposes the start handshake drivers share.
struct HandshakeRadio : PlainRadio {
    using RadioDevice::awaitStart;
};

tune_request* requestOf(uint16_t type, uint64_t center_hz) {
    tune_request* r = makeTuneRequest(type);
    if (r) r->center_freq = center_hz;
    return r;
}

TEST(RadioDevice, StartHandshakeTakesTheFirstStartAndFreesWhatCameBefore) {
    StreamControlQueue commands(8);
    // Retunes, gains and stops before the start belong to no stream; what
    // follows the start is the stream's own.
    for (uint16_t type : {uint16_t(TR_TYPE_SETRXCENTER), uint16_t(TR_TYPE_SETGAINV), uint16_t(TR_TYPE_SHUTDOWN),
                          uint16_t(TR_TYPE_START_RX), uint16_t(TR_TYPE_SETRXCENTER)})
        ASSERT_TRUE(commands.tryAdd(requestOf(type, 1000 + type)));
    std::vector<int> seen;
    tune_request* start =
        HandshakeRadio::awaitStart(&commands, 10, [&](const tune_request* r) { seen.push_back(r->type); });
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->type, TR_TYPE_START_RX);
    EXPECT_EQ(start->center_freq, 1000u + TR_TYPE_START_RX);
    free(start);
    EXPECT_EQ(seen, (std::vector<int>{TR_TYPE_SETRXCENTER, TR_TYPE_SETGAINV, TR_TYPE_SHUTDOWN, TR_TYPE_START_RX}));
    tune_request* rest = commands.tryPop();
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest->type, TR_TYPE_SETRXCENTER);
    free(rest);
    EXPECT_EQ(commands.tryPop(), nullptr);
}

TEST(RadioDevice, StartHandshakeWaitsAcrossEmptyStepsForALateStart) {
    StreamControlQueue commands(4);
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        tune_request* r = requestOf(TR_TYPE_START_TRX, 7);
        if (!commands.addTimed(r, 10000)) free(r);
    });
    tune_request* start = HandshakeRadio::awaitStart(&commands, 5);
    sender.join();
    ASSERT_NE(start, nullptr);
    EXPECT_TRUE(isStartRequest(start));
    EXPECT_EQ(start->center_freq, 7u);
    free(start);
}

// A plain receiver whose stored fields and range lists the test sets.
struct FieldRadio : PlainRadio {
    enum List { FREQUENCY, RATE, BANDWIDTH };
    void addRange(List list, uint64_t lo, uint64_t hi) {
        std::vector<DRange*>& v = list == FREQUENCY ? rx_freq_ranges : list == RATE ? sample_rate_ranges
                                                                                     : bandwidth_ranges;
        v.push_back(new DRange{lo, hi, 1});
    }
    bool validate(List list, uint64_t value) {
        return list == FREQUENCY ? validateRXFrequency(value)
                                 : list == RATE ? validateSampleRate(value) : validateBandwidth(value);
    }
    void store(uint64_t rate, uint64_t bw, int64_t centre, double scale) {
        rx_sample_rate_hz = rate;
        bandwidth_hz = bw;
        rx_center_hz = centre;
        conversion_scale = scale;
    }
    void setOwnKey(const char* key) { free(ukey.exchange(strdup(key))); }
    std::mutex& deviceMutex() { return device_mutex; }
};

// Each validator reads its own list only: the two others stay empty and
// accept anything.
TEST(RadioDevice, EachValidatorReadsItsOwnListWithInclusiveBounds) {
    struct Case {
        uint64_t value;
        bool ok;
    };
    const Case cases[] = {{9, false},  {10, true},  {15, true},  {20, true},         {21, false},
                          {29, false}, {30, true},  {31, false}, {UINT64_MAX, true}, {0, false}};
    for (FieldRadio::List list : {FieldRadio::FREQUENCY, FieldRadio::RATE, FieldRadio::BANDWIDTH}) {
        FieldRadio r;
        r.addRange(list, 10, 20);
        r.addRange(list, 30, 30);
        r.addRange(list, UINT64_MAX - 1, UINT64_MAX);
        for (const Case& c : cases) {
            EXPECT_EQ(r.validate(list, c.value), c.ok) << "list " << list << " value " << c.value;
            for (FieldRadio::List other : {FieldRadio::FREQUENCY, FieldRadio::RATE, FieldRadio::BANDWIDTH})
                if (other != list) {
                    EXPECT_TRUE(r.validate(other, c.value)) << "list " << other;
                }
        }
    }
}

TEST(RadioDevice, BaseGettersAnswerTheStoredValues) {
    struct Case {
        uint64_t rate, bw;
        int64_t centre;
        double scale;
    };
    const Case cases[] = {
        {2400000, 1536000, 1090000000, 127.0},
        {UINT64_MAX, 1, -5, 1.0 / 3.0},
        {0, 0, INT64_MAX, 32768.0},
    };
    for (const Case& c : cases) {
        FieldRadio r;
        r.store(c.rate, c.bw, c.centre, c.scale);
        EXPECT_EQ(r.getRxSampleRate(), c.rate);
        EXPECT_EQ(r.getBandwidth(), c.bw);
        EXPECT_EQ(r.getRxCenterFreq(), c.centre);
        EXPECT_EQ(r.getConversionScale(), float(c.scale));
    }
}

// A driver may set a key of its own; it is kept whatever the names say.
TEST(RadioDevice, ADriversOwnKeyIsTheUniqueKey) {
    FieldRadio r;
    r.setOwnKey("soapy:driver=x,serial=1");
    EXPECT_STREQ(r.getUKey(), "soapy:driver=x,serial=1");
    EXPECT_EQ(r.registryKey(), "soapy:driver=x,serial=1");
    r.setOwnKey("other");  // the replaced text is freed (the sanitizer build checks it)
    EXPECT_STREQ(r.getUKey(), "other");
}

// Drivers hold the device mutex for a whole stream while the registries and
// hubs ask for the key: once built, it is answered without that mutex.
TEST(RadioDevice, ABuiltKeyIsAnsweredWhileTheDeviceMutexIsHeld) {
    FieldRadio r;
    const char* key = r.getUKey();
    EXPECT_STREQ(key, ":");
    std::lock_guard<std::mutex> streaming(r.deviceMutex());
    const char* again = nullptr;
    testutil::within(5000, "getUKey while the device mutex is held", [&] { again = r.getUKey(); });
    EXPECT_EQ(again, key);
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

// A position source with one fixed answer; the caller frees each snapshot.
struct FixedSource : PositionSource {
    bool present = true;
    int locked = 1;
    GPSPosition* getGPSPosition() override {
        if (!present) return nullptr;
        GPSPosition* p = static_cast<GPSPosition*>(calloc(1, sizeof(GPSPosition)));
        p->locked = locked;
        p->latitude = 48.85;
        p->longitude = 2.35;
        p->altitude = 35.0;
        return p;
    }
};

TEST(CaptureSubBand, CarriesThePositionOnlyOfALockedFix) {
    struct Case {
        const char* what;
        bool present;
        int locked;
    };
    const Case cases[] = {{"locked", true, 1}, {"not locked", true, 0}, {"no receiver", false, 0}};
    auto r = toneRadio({{0.0, 1.0f}});
    for (const Case& c : cases) {
        FixedSource source;
        source.present = c.present;
        source.locked = c.locked;
        RadioDevice::setPositionSource(&source);
        CpxBlock* b = r->captureSubBand(0.0f, 100, 0.5f, 1);
        RadioDevice::setPositionSource(nullptr);
        ASSERT_NE(b, nullptr) << c.what;
        const bool fix = c.present && c.locked == 1;
        EXPECT_EQ(b->gps_fix, fix ? 1 : 0) << c.what;
        EXPECT_EQ(b->latitude, fix ? 48.85 : 0.0) << c.what;
        EXPECT_EQ(b->longitude, fix ? 2.35 : 0.0) << c.what;
        EXPECT_EQ(b->altitude, fix ? 35.0 : 0.0) << c.what;
        CpxBlockFree(b);
    }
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
