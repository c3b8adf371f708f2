// A detector's hub capture asks its receiver's stop query while it waits: a
// stop ends the wait as a stop, not as a stalled stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/stop_query.h"
#include "dsp/spectrum_change_detector.h"
#include "dsp/stat_change_detector.h"
#include "ref/change_detector_fake_receiver.h"

namespace {

class FlagStop : public StopQuery {
public:
    bool shouldStop() const override {
        asked++;
        return flag.load();
    }
    std::atomic<bool> flag{false};
    mutable std::atomic<int> asked{0};
};

} // namespace

TEST(DetectorStop, StopEndsAWaitingCapture) {
    for (bool spectrum : {true, false}) {
        SCOPED_TRACE(spectrum ? "spectrum" : "stat");
        auto rx = std::make_shared<FakeReceiver>(1024000, 100000000, 4096);
        rx->max_blocks = 1;  // one block, then the stream stalls
        FlagStop stop;
        rx->setStopQuery(&stop);
        std::unique_ptr<ChangeDetector> d;
        if (spectrum)
            d = std::make_unique<SpectrumChangeDetector>(0, 1024, 1);
        else
            d = std::make_unique<StatisticalChangeDetector>(0, 16);
        d->setReceiver(rx);
        std::thread stopper([&] {
            while (stop.asked.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            stop.flag = true;
        });
        testing::internal::CaptureStderr();
        EXPECT_EQ(d->runDetector(), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        stopper.join();
        EXPECT_EQ(err.find("stalled"), std::string::npos) << err;
        EXPECT_EQ(rx->starts.load(), rx->stops.load());  // the stream was stopped again
        // Asked before anything is started: nothing is captured.
        const int starts = rx->starts;
        EXPECT_EQ(d->runDetector(), 0);
        EXPECT_EQ(rx->starts.load(), starts);
    }
}
