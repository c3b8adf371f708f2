// Streams of the RTL-SDR driver over the librtlsdr seam: block contents and
// stamps, requests while streaming, failing starts, stopping at any moment,
// and a real stream hub in front of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "radio/streamhub.h"
#include "tests/doubles/rtlsdr_seam/seam_fixture.h"
#include "tests/testutil.h"

namespace {

using namespace rtlseam;
using testutil::waitUntil;
using testutil::within;

// Checks the RTL-SDR driver's streamTo against a fake librtlsdr device: the blocks, the device
// state and the recorded library calls are compared with the bytes and settings fed in. A Stream
// runs one streamTo on its own thread between two queues, requests going in and blocks coming out.
// The usual order is use, open, start, wait until the seam is reading, let buffers through, take
// blocks, stop. Gated devices hand over a buffer when the test permits it, which makes block
// counts and time stamps exact. The hub tests at the end put a real StreamHub in place of Stream.
constexpr uint32_t kBuf = 2000;        // seam buffer: 1000 samples, 1 ms at 1 MS/s
constexpr int kWaitMs = 10000;         // bound of every wait for the reading thread

// Blocks are released through CpxBlockFree, so a plain delete by unique_ptr would be wrong for
// them.
struct BlockDeleter {
    void operator()(CpxBlock* b) const { CpxBlockFree(b); }
};
using BlockPtr = std::unique_ptr<CpxBlock, BlockDeleter>;

// One streamTo call on a thread of its own, over queues of the test.
class Stream {
public:
    // A test that does not read its blocks must stay within out_blocks, because the driver drops
    // what finds no room; one test passes 1 to provoke exactly that.
    Stream(std::shared_ptr<RadioDevice> radio, int out_blocks = 50) : out(out_blocks), commands(10), radio_(radio) {}
    // An assertion that leaves a test early ends up here with streamTo still running. The thread
    // is stopped first because it uses both queues and because destroying a joinable std::thread
    // terminates the process; blocks and requests left in the queues are then freed.
    ~Stream() {
        if (thread_.joinable()) stop();
        while (CpxBlock* b = out.tryPop()) CpxBlockFree(b);
        while (tune_request* r = commands.tryPop()) free(r);
    }

    // A centre of 0 leaves the tuner where it was.
    void start(uint64_t centre = 0, int64_t rate = 0) {
        tune_request* r = makeTuneRequest(TR_TYPE_START_RX);
        r->center_freq = centre;
        r->samplerate = rate;
        commands.add(r);
        // The start request is already queued when the thread begins, so streamTo finds it without
        // a race.
        thread_ = std::thread([this] {
            result_ = radio_->streamTo(&out, &commands, 200);
            returned_ = true;
        });
    }
    // Busy means that streamTo is up, not that samples flow: it still holds after the driver has
    // given up on a read that would not start.
    bool running() { return radio_->getState() == DEVICE_BUSY; }
    // Puts a request straight into the stream's queue, past the checks that the radio's own
    // setters make.
    void send(uint16_t type, uint64_t centre = 0, double gain = 0.0) {
        tune_request* r = makeTuneRequest(type);
        r->center_freq = centre;
        r->gain_value = gain;
        commands.add(r);
    }
    // Stops with the request type and waits (bounded) for streamTo to return.
    void stop(uint16_t type = TR_TYPE_SHUTDOWN) {
        // Requests sent earlier are ahead of this one in the queue.
        send(type);
        within(kWaitMs, "streamTo to return", [this] {
            while (!returned_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        // returned_ is the last thing the thread sets, so this join has next to nothing left to
        // wait for.
        thread_.join();
        // result_ is a plain bool; it is read after the join, which orders the read behind the
        // thread's write.
        EXPECT_TRUE(result_);
    }
    // Gives a null pointer when no block comes in time, so callers assert on it before use.
    BlockPtr next(int timeout_ms = kWaitMs) { return BlockPtr(out.popTimed(timeout_ms)); }

    CpxSampleQueue out;
    StreamControlQueue commands;

private:
    std::shared_ptr<RadioDevice> radio_;
    std::thread thread_;
    // Atomic because stop() polls it while the thread is still running.
    std::atomic<bool> returned_{false};
    bool result_ = false;
};

// Adds a device that waits for permission before each buffer, and a helper that gives the
// permission and waits for its effect, so a test knows how many buffers the driver has seen at any
// step.
class RtlStreamTest : public SeamTest {
protected:
    // A gated device of n buffers of kBuf ramp bytes.
    Device gatedDevice(size_t buffers = 16) {
        Device d = device();
        d.buffer_bytes = kBuf;
        // With the default of 16 buffers this is 32000 bytes and the data is not looped, so a test
        // can let at most 16 buffers through.
        d.data = byteRamp(kBuf * buffers, 5);
        d.gated = true;
        return d;
    }
    // Lets n buffers through and waits until their callbacks have returned.
    void deliver(int device, int n) {
        // The target is taken before the buffers are allowed; taken afterwards it could already
        // include some of them and ask for too many. With 4 delivered and n = 1 it is 5.
        const uint64_t target = buffersDelivered(device) + uint64_t(n);
        allowBuffers(device, n);
        // In a helper a failed ASSERT leaves the helper alone; the calling test goes on with its
        // next line.
        ASSERT_TRUE(waitUntil([&] { return buffersDelivered(device) >= target; }, kWaitMs));
    }
};

// The int16 values b - 127 of bytes [from, from + n) of the device data.
std::vector<int16_t> expectedCS16(const std::string& data, size_t from, size_t n) {
    std::vector<int16_t> v(n);
    // The step through uint8_t matters where char is signed. Byte 0 gives -127, 127 gives 0 and
    // 255 gives 128.
    for (size_t i = 0; i < n; i++) v[i] = int16_t(int(uint8_t(data[from + i])) - 127);
    return v;
}

// length counts I/Q pairs, so a block of 1000 samples yields 2000 values. The block has to hold
// CS16 data.
std::vector<int16_t> valuesOf(const CpxBlock* b) {
    const int16_t* p = static_cast<const int16_t*>(b->data);
    return std::vector<int16_t>(p, p + 2 * b->length);
}

// ---------------------------------------------------------------------------
// Blocks

TEST_F(RtlStreamTest, BlocksCarryTheBytesMinus127AfterTheFirstBuffer) {
    use({gatedDevice()});
    auto radio = open(0);
    ASSERT_TRUE(radio);
    Stream s(radio);
    s.start(100000000, 1000000);
    ASSERT_TRUE(waitUntil([&] { return reading(0); }, kWaitMs));
    EXPECT_EQ(radio->getState(), DEVICE_BUSY);
    // Four buffers make three blocks, since the driver discards the first buffer after a start.
    deliver(0, 4);  // the first is skipped

    const std::string& data = devices_[0].data;
    int32_t last_id = 0;
    int64_t first_stamp = 0;
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        BlockPtr b = s.next();
        ASSERT_TRUE(b);
        EXPECT_EQ(b->type, CS16T);
        EXPECT_EQ(b->channels, 1);
        // Two bytes make one complex sample: 2000 bytes are 1000 samples.
        EXPECT_EQ(b->length, kBuf / 2);
        EXPECT_EQ(b->capacity, int32_t(kBuf / 2));
        EXPECT_FLOAT_EQ(b->scale, 127.0f);
        EXPECT_FLOAT_EQ(b->offset, 0.0f);
        EXPECT_EQ(b->from_stream, 1);
        EXPECT_EQ(b->samplerate, 1000000);
        EXPECT_EQ(b->center_freq, 100000000);
        // Block k holds buffer k + 1, so block 0 is compared with bytes 2000 to 3999 of the device
        // data.
        EXPECT_EQ(valuesOf(b.get()), expectedCS16(data, kBuf * size_t(k + 1), kBuf));
        EXPECT_GT(b->id, last_id);
        last_id = b->id;
        // Stamps follow the samples: 1000 samples at 1 MS/s are 1 ms.
        if (k == 0) first_stamp = b->timestamp;
        // The exact 1 ms step shows that stamps are counted from samples. The gate lets buffers
        // through as fast as they are taken, so clock readings would not be spaced like this.
        EXPECT_EQ(b->timestamp, first_stamp + k);
    }
    EXPECT_GT(first_stamp, 0);
    s.stop();
    EXPECT_EQ(radio->getState(), DEVICE_IDLE);
    EXPECT_FALSE(reading(0));
}

// The step between blocks must use the rate just requested: 1000 samples / 250000 per second = 4
// ms, where 1 MS/s would give 1 ms.
TEST_F(RtlStreamTest, StampsFollowTheRateOfTheStartRequest) {
    use({gatedDevice()});
    auto radio = open(0);
    ASSERT_TRUE(radio);
    Stream s(radio);
    s.start(0, 250000);  // 1000 samples are 4 ms
    ASSERT_TRUE(waitUntil([&] { return reading(0); }, kWaitMs));
    EXPECT_EQ(sampleRate(0), 250000);
    deliver(0, 3);
    BlockPtr a = s.next(), b = s.next();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b->timestamp - a->timestamp, 4);
    EXPECT_EQ(b->samplerate, 250000);
    s.stop();
}

// Of four buffers, 0 is skipped, 1 becomes block A, 2 is dropped and 3 becomes block B. B must
// therefore be stamped 2 ms after A and hold the bytes from 6000 on; a time base that ignored the
// dropped buffer would give 1 ms.
TEST_F(RtlStreamTest, ADroppedBufferStillAdvancesTheTimeBase) {
    use({gatedDevice()});
    auto radio = open(0);
    ASSERT_TRUE(radio);
    Stream s(radio, 1);  // room for one block only
    s.start(0, 1000000);
    ASSERT_TRUE(waitUntil([&] { return reading(0); }, kWaitMs));
    deliver(0, 2);  // skipped, then block A fills the queue
    testing::internal::CaptureStderr();
    // deliver returns after the callback has, so the message is complete when the capture of
    // stderr ends.
    deliver(0, 1);  // dropped
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("rtlsdr_cb(unsigned char*, uint32_t, void*) destination full"), std::string::npos) << err;
    EXPECT_EQ(radio->getStreamStats().dropped_blocks, 1u);  // counted where scripts see it
    EXPECT_GT(radio->getStreamStats().since_ms, 0);
    // Taking A makes the room that the next buffer needs; without it B would be dropped as well.
    BlockPtr a = s.next();
    ASSERT_TRUE(a);
    deliver(0, 1);
    BlockPtr b = s.next();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->timestamp - a->timestamp, 2);
    EXPECT_EQ(valuesOf(b.get()), expectedCS16(devices_[0].data, kBuf * 3, kBuf));
    s.stop();
}

// One fixed position has to turn up in all three ways samples leave the driver: capture,
// captureCS16 and streamTo.
TEST_F(RtlStreamTest, APositionFixIsStampedOnBlocksAndCaptures) {
    struct Fix : PositionSource {
        // A new record is allocated on each call and Fix keeps no pointer to it, so releasing it
        // is up to the caller.
        GPSPosition* getGPSPosition() override {
            auto* p = static_cast<GPSPosition*>(calloc(1, sizeof(GPSPosition)));
            p->locked = 1;
            p->latitude = 48.125;
            p->longitude = 11.5;
            p->altitude = 520.0;
            return p;
        }
    } fix;
    Device d = device();
    d.buffer_bytes = kBuf;
    d.data = byteRamp(kBuf * 4);
    use({d});
    auto radio = open(0);
    ASSERT_TRUE(radio);
    RadioDevice::setPositionSource(&fix);
    // Declared after fix and so destroyed before it: the driver never keeps a pointer to a source
    // that is gone.
    struct Unset {
        ~Unset() { RadioDevice::setPositionSource(nullptr); }
    } unset;  // also when an assertion ends the test
    auto expectFix = [](uint8_t gps_fix, double lat, double lon, double alt) {
        EXPECT_EQ(gps_fix, 1);
        EXPECT_DOUBLE_EQ(lat, 48.125);
        EXPECT_DOUBLE_EQ(lon, 11.5);
        EXPECT_DOUBLE_EQ(alt, 520.0);
    };

    BlockPtr captured(radio->capture(100));
    ASSERT_TRUE(captured);
    expectFix(captured->gps_fix, captured->latitude, captured->longitude, captured->altitude);
    tune_request req{};
    req.samples = 100;
    CS16Block* record = radio->captureCS16(req, nullptr);
    ASSERT_NE(record, nullptr);
    expectFix(record->gps_fix, record->latitude, record->longitude, record->altitude);
    // The record and its samples are separate allocations, and the samples have to go first.
    free(record->data);
    free(record);
    {
        Stream s(radio);
        s.start(0, 0);
        BlockPtr b = s.next();
        ASSERT_TRUE(b);
        expectFix(b->gps_fix, b->latitude, b->longitude, b->altitude);
        s.stop();
    }
}

// ---------------------------------------------------------------------------
// Requests while streaming

TEST_F(RtlStreamTest, RetuneFromAnotherThreadReachesLaterBlocks) {
    use({gatedDevice()});
    auto radio = open(0);
    ASSERT_TRUE(radio);
    Stream s(radio);
    s.start(100000000, 1000000);
    ASSERT_TRUE(waitUntil([&] { return reading(0); }, kWaitMs));
    // One buffer to be skipped and one block at the old centre.
    deliver(0, 2);
    BlockPtr a = s.next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->center_freq, 100000000);

    int result = -1;
    // The setter runs on a third thread while streamTo is busy, and it returns 1 when the request
    // is accepted, which can be before the tuner has moved. Hence the waits on the seam's centre
    // and then on the driver's own value.
    std::thread other([&] { result = radio->setRxCenterFreq(433920000); });
    other.join();
    EXPECT_EQ(result, 1);
    ASSERT_TRUE(waitUntil([&] { return centerFreq(0) == 433920000; }, kWaitMs));
    EXPECT_TRUE(waitUntil([&] { return radio->getRxCenterFreq() == 433920000; }, kWaitMs));
    // No buffer passes the gate between the retune and this point, so the next block has to carry
    // the new centre.
    deliver(0, 1);
    BlockPtr b = s.next();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->center_freq, 433920000);

    // Outside the tuner: refused at once, nothing queued.
    EXPECT_EQ(radio->setRxCenterFreq(3000000000LL), 0);
    s.stop();
    EXPECT_EQ(centerFreq(0), 433920000);
}

// A request taken from the queue is treated differently from a call of setRxCenterFreq: 3 GHz is
// not refused but lowered to the tuner's top, 1764 MHz, and blocks report that lowered value.
TEST_F(RtlStreamTest, CentresOfRequestsAreClampedIntoTheTuner) {
    struct Row {
        const char* what;
        uint16_t type;
    };
    for (const Row& r : {Row{"start", TR_TYPE_START_RX}, Row{"retune", TR_TYPE_SETRXCENTER}}) {
        SCOPED_TRACE(r.what);
        use({gatedDevice()});
        auto radio = open(0);
        ASSERT_TRUE(radio);
        {
            Stream s(radio);
            s.start(r.type == TR_TYPE_START_RX ? 3000000000ULL : 0, 0);
            ASSERT_TRUE(waitUntil([&] { return reading(0); }, kWaitMs));
            if (r.type != TR_TYPE_START_RX) s.send(r.type, 3000000000ULL);
            EXPECT_TRUE(waitUntil([&] { return centerFreq(0) == 1764000000; }, kWaitMs));
            deliver(0, 2);
            BlockPtr b = s.next();
            ASSERT_TRUE(b);
            EXPECT_EQ(b->center_freq, 1764000000);
            s.stop();
        }
        // Each round opens device 0 afresh. The Stream holds a reference to the radio, so its
        // scope has to end before this one is given up.
        radio.reset();
        releaseAll();
    }
}

TEST_F(RtlStreamTest, RateAndAgcAreRefusedAtOnceGainGoesThroughTheStream) {
    use({gatedDevice()});
    auto radio = open(0);
    ASSERT_TRUE(radio);
    Stream s(radio);
    s.start(0, 0);
    ASSERT_TRUE(waitUntil([&] { return reading(0); }, kWaitMs));
    // Opening and starting may already have made such calls, so the counts are taken now and
    // compared after the stop; a refused setting that was merely postponed would show up there.
    const size_t rate_calls = calls(0, "rtlsdr_set_sample_rate").size();
    const size_t agc_calls = calls(0, "rtlsdr_set_agc_mode").size();
    // The stream holds the device mutex: a setter that waited for it would hang.
    within(5000, "settings while streaming", [&] {
        EXPECT_EQ(radio->setRxSampleRate(2400000), 0);
        radio->setAGC(true);
        // While streaming, 1.0 means that the request was queued, not the gain reached. The seam
        // counts in tenths of a dB, so 33.0 arrives as 330.
        EXPECT_EQ(radio->setGain(33.0, 0), 1.0);
    });
    EXPECT_TRUE(waitUntil([&] { return tunerGain(0) == 330; }, kWaitMs));
    s.stop();
    EXPECT_EQ(calls(0, "rtlsdr_set_sample_rate").size(), rate_calls);
    EXPECT_EQ(calls(0, "rtlsdr_set_agc_mode").size(), agc_calls);
    EXPECT_EQ(radio->getRxSampleRate(), 1000000u);
    // Once the stream has ended they work again.
    EXPECT_EQ(radio->setRxSampleRate(2400000), 1);
    radio->setAGC(true);
    EXPECT_EQ(agcMode(0), 1);
}

TEST_F(RtlStreamTest, GainWhileStreamingWithAgcOnIsRefused) {
    use({gatedDevice()});
    auto radio = open(0);
    ASSERT_TRUE(radio);
    radio->setAGC(true);
    Stream s(radio);
    s.start(0, 0);
    ASSERT_TRUE(waitUntil([&] { return reading(0); }, kWaitMs));
    const int gain = tunerGain(0);
    EXPECT_EQ(radio->setGain(40.0, 0), 0.0);
    // Sent past setGain, which has just refused the same value, so the streaming loop has to make
    // the check itself.
    s.send(TR_TYPE_SETGAINV, 0, 40.0);  // a hub's request is ignored too
    // The retune is queued behind the gain request, so once its centre shows up the gain request
    // has been dealt with too.
    s.send(TR_TYPE_SETRXCENTER, 100000000);
    ASSERT_TRUE(waitUntil([&] { return centerFreq(0) == 100000000; }, kWaitMs));
    EXPECT_EQ(tunerGain(0), gain);
    s.stop();
}

// Had the early shutdown been obeyed, streamTo would have returned and no read would begin; had
// the retune been kept for later, the centre would differ. Both are checked once the read runs,
// and the centre again after the stop.
TEST_F(RtlStreamTest, RequestsBeforeTheStartAreDropped) {
    use({gatedDevice()});
    auto radio = open(0);
    ASSERT_TRUE(radio);
    const int64_t centre = centerFreq(0);
    Stream s(radio);
    s.send(TR_TYPE_SETRXCENTER, 100000000);
    s.send(TR_TYPE_SHUTDOWN);
    s.send(TR_TYPE_SETGAINV, 0, 40.0);
    s.start(0, 0);
    ASSERT_TRUE(waitUntil([&] { return reading(0); }, kWaitMs));
    EXPECT_EQ(centerFreq(0), centre);
    EXPECT_TRUE(s.running());
    s.stop();
    EXPECT_EQ(centerFreq(0), centre);
}

// stop() also checks that streamTo returned true, so both request types count as a regular end.
TEST_F(RtlStreamTest, ShutdownAndSuspendBothEndTheStream) {
    for (uint16_t type : {uint16_t(TR_TYPE_SHUTDOWN), uint16_t(TR_TYPE_SUSPEND)}) {
        SCOPED_TRACE(type);
        use({gatedDevice()});
        auto radio = open(0);
        ASSERT_TRUE(radio);
        {
            Stream s(radio);
            s.start(0, 0);
            ASSERT_TRUE(waitUntil([&] { return reading(0); }, kWaitMs));
            s.stop(type);
            EXPECT_FALSE(reading(0));
            EXPECT_EQ(radio->getState(), DEVICE_IDLE);
        }
        radio.reset();
        releaseAll();
    }
}

// ---------------------------------------------------------------------------
// Starting and stopping

TEST_F(RtlStreamTest, FailingStartsAreTriedThreeTimes) {
    // The first row fails twice and succeeds at the third and last attempt, the second uses up all
    // three.
    struct Row {
        int failing_starts;
        bool delivers;
    };
    for (const Row& r : {Row{2, true}, Row{3, false}}) {
        SCOPED_TRACE(r.failing_starts);
        Device d = gatedDevice();
        d.failing_starts = r.failing_starts;
        use({d});
        auto radio = open(0);
        ASSERT_TRUE(radio);
        {
            Stream s(radio);
            testing::internal::CaptureStderr();
            s.start(0, 0);
            ASSERT_TRUE(waitUntil([&] { return calls(0, "rtlsdr_read_async").size() == 3; }, kWaitMs));
            if (r.delivers) {
                ASSERT_TRUE(waitUntil([&] { return reading(0); }, kWaitMs));
                // Two buffers, because the first is skipped and makes no block.
                allowBuffers(0, 2);
                EXPECT_TRUE(s.next());
            } else {
                // Given up: the stream stays up, without blocks, until stopped.
                EXPECT_FALSE(reading(0));
                EXPECT_TRUE(s.running());
            }
            s.stop();
            const std::string err = testing::internal::GetCapturedStderr();
            size_t said = 0;
            for (size_t p = err.find("could not start streaming ?"); p != std::string::npos;
                 p = err.find("could not start streaming ?", p + 1))
                said++;
            // One message per failed attempt: 2 in the first row, 3 in the second.
            EXPECT_EQ(said, size_t(r.failing_starts));
            EXPECT_EQ(calls(0, "rtlsdr_read_async").size(), 3u);
            EXPECT_EQ(s.out.size(), 0u);
        }
        radio.reset();
        releaseAll();
    }
}

TEST_F(RtlStreamTest, StopRightAfterStartNeverHangs) {
    // A cancellation before the read has begun is lost, as with librtlsdr.
    Device d = device();
    d.buffer_bytes = kBuf;
    d.data = byteRamp(kBuf * 4);
    d.loop = true;
    d.paced = true;
    // Widens the gap between the call of the read and its beginning, so that the stop falls into
    // it.
    d.start_delay_ms = 100;
    use({d});
    auto radio = open(0);
    ASSERT_TRUE(radio);
    // All rounds use one radio, so a stop that left something behind would spoil the next start.
    // Round i waits for more than i read calls, which is its own call.
    for (size_t i = 0; i < 5; i++) {
        Stream s(radio);
        s.start(0, 0);
        // Stop while the read is being set up.
        ASSERT_TRUE(waitUntil([&] { return calls(0, "rtlsdr_read_async").size() > i; }, kWaitMs));
        // The looped data never ends by itself, so a driver that cancelled once, too early, and
        // then waited would hang here.
        s.stop();
        EXPECT_FALSE(reading(0));
        EXPECT_TRUE(radio->isValid());
    }
    // At least one cancellation must have returned -2, or the race this test is about did not take
    // place.
    bool lost = false;
    for (const Call& c : calls(0, "rtlsdr_cancel_async")) lost = lost || c.rc == -2;
    EXPECT_TRUE(lost) << "no cancellation came before a read began";
}

// With cancel ignored, streamTo must still return, at the price of the radio: it turns invalid and
// gives no more captures.
TEST_F(RtlStreamTest, AReadThatNeverEndsIsGivenUpWithinItsBound) {
    Device d = gatedDevice();
    d.ignore_cancel = true;
    use({d});
    auto radio = open(0);
    ASSERT_TRUE(radio);
    {
        Stream s(radio);
        s.start(0, 0);
        ASSERT_TRUE(waitUntil([&] { return reading(0); }, kWaitMs));
        testing::internal::CaptureStderr();
        s.stop();
        EXPECT_NE(testing::internal::GetCapturedStderr().find("does not end"), std::string::npos);
    }
    EXPECT_FALSE(radio->isValid());
    EXPECT_EQ(radio->capture(10), nullptr);
    // Still in use by the hung read: released, not closed.
    radio.reset();
    // Gives up the registration and then the fixture's reference, so the driver can be destroyed
    // while the seam's read is still going.
    Devices::getInstance()->removeDevice(held_.front());
    held_.clear();
    EXPECT_EQ(closes(0), 0);
    use({});  // ends the hung read
}

// ---------------------------------------------------------------------------
// Behind a stream hub

TEST_F(RtlStreamTest, AHubPortGetsFloatSamplesAndOneEndMarkerOnStop) {
    // This device is not gated: its six buffers come at once, the first is skipped and five blocks
    // remain.
    Device d = device();
    d.buffer_bytes = kBuf;
    d.data = byteRamp(kBuf * 6, 77);
    use({d});
    auto radio = open(0);
    ASSERT_TRUE(radio);
    auto hub = std::make_unique<StreamHub>(radio);
    StreamHubPort* port = hub->addPort(-1);
    port->sendStartCommand(100000000, 1000000, false);

    const std::string& data = devices_[0].data;
    for (int k = 0; k < 5; k++) {
        SCOPED_TRACE(k);
        BlockPtr b(port->getOutput()->popTimed(kWaitMs));
        ASSERT_TRUE(b);
        ASSERT_EQ(b->type, CF32);
        ASSERT_EQ(b->length, kBuf / 2);
        EXPECT_EQ(b->center_freq, 100000000);
        EXPECT_EQ(b->samplerate, 1000000);
        const float* v = static_cast<const float*>(b->data);
        for (size_t i = 0; i < kBuf; i++) {
            // The hub divides by the scale of 127: byte 0 becomes -1, 127 becomes 0 and 255
            // becomes 128 / 127, slightly above 1.
            const double expect = (double(uint8_t(data[kBuf * size_t(k + 1) + i])) - 127.0) / 127.0;
            ASSERT_FLOAT_EQ(v[i], float(expect)) << "value " << i;
        }
    }
    port->sendStopCommand();
    BlockPtr marker(port->getOutput()->popTimed(kWaitMs));
    ASSERT_TRUE(marker);
    // An empty block is the end marker; the wait further down makes sure that no second one
    // follows.
    EXPECT_EQ(marker->length, 0u);
    EXPECT_TRUE(waitUntil([&] { return radio->getState() == DEVICE_IDLE; }, kWaitMs));
    EXPECT_FALSE(reading(0));
    BlockPtr more(port->getOutput()->popTimed(300));
    EXPECT_FALSE(more);

    within(kWaitMs, "hub teardown", [&] {
        // The port leaves the hub before it is deleted, and the hub goes last.
        hub->unplug(port->getUUID());
        delete port;
        hub.reset();
    });
}

TEST_F(RtlStreamTest, AHubTornDownWhileStreamingStopsTheDevice) {
    Device d = device();
    d.buffer_bytes = kBuf;
    d.data = byteRamp(kBuf * 4);
    d.loop = true;
    d.paced = true;
    use({d});
    auto radio = open(0);
    ASSERT_TRUE(radio);
    auto hub = std::make_unique<StreamHub>(radio);
    StreamHubPort* port = hub->addPort(-1);
    port->sendStartCommand(0, 0, false);
    // One block in hand proves that the stream is running when the teardown begins.
    BlockPtr b(port->getOutput()->popTimed(kWaitMs));
    ASSERT_TRUE(b);
    within(kWaitMs, "hub teardown while streaming", [&] {
        // Here the hub goes first, with the port still plugged in and started, so its destructor
        // has to stop the device on its own.
        hub.reset();
        delete port;
    });
    EXPECT_FALSE(reading(0));
    EXPECT_EQ(radio->getState(), DEVICE_IDLE);
}

}  // namespace
