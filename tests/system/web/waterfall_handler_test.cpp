// The waterfall handler's worker against its HTTP-side readers, and its end.
#include "system/web/waterfall_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "radio/iq_queue.h"
#include "tests/testutil.h"

namespace {

// The phase comes from the absolute sample index, so blocks made with consecutive values of from
// join without a jump. The fmod keeps only the fraction of a turn, which keeps the cosine exact
// for large indexes.
CpxBlock* toneBlock(uint64_t from, int n, int64_t rate) {
    CpxBlock* b = CpxBlockAlloc(n, 1, CF32);
    auto* d = static_cast<TYPECPX*>(b->data);
    for (int i = 0; i < n; i++) {
        const double ph = 2 * M_PI * std::fmod(1000.0 * double(from + uint64_t(i)) / double(rate), 1.0);
        d[i] = TYPECPX{0.5f * float(std::cos(ph)), 0.5f * float(std::sin(ph))};
    }
    b->length = uint32_t(n);
    b->samplerate = rate;
    // Milliseconds follow from the samples before the block: at rate 6400, from = 512 gives 80 ms
    // past the base.
    b->timestamp = 1700000000000 + int64_t(from * 1000 / uint64_t(rate));
    return b;
}

size_t gifCount(const std::string& dir) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.path().extension() == ".gif";
    return n;
}

} // namespace

// Images are written while GET and POST run on other threads; deleting the
// handler stops and joins the worker, which takes no block after that.
TEST(GifWaterfallHandler, WorkerRacesReadersAndEndsWithTheHandler) {
    testutil::TempDir dir;
    const std::string queue = "wf-unit-" + std::to_string(::getpid());
    auto q = IQQueues::getInstance()->getQueue(queue, true);
    auto h = std::make_unique<GifWaterfallHandler>(queue.c_str(), 64, 100, dir.path().c_str(), nullptr);
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; t++)
        readers.emplace_back([&, t] {
            // The two threads set different lower limits, so the range keeps changing while the
            // worker draws.
            const std::string lo = t ? "-110" : "-90", hi = "-20";
            while (!done) {
                EXPECT_FALSE(h->status().empty());
                EXPECT_FALSE(h->setRange(&lo, &hi).empty());
            }
        });
    for (int k = 0; k < 80; k++) ASSERT_TRUE(q->getQueue()->addTimed(toneBlock(uint64_t(512 * k), 512, 6400), 10000));
    // An empty queue only shows that the blocks were taken; the file count shows that the images
    // were written too.
    ASSERT_TRUE(testutil::waitUntil([&] { return q->getQueue()->isEmpty() && gifCount(dir.path()) == 64; }, 30000));
    // Both readers use h, so they have to be joined before it is reset.
    done = true;
    for (auto& r : readers) r.join();
    h.reset();  // joins the worker
    for (int k = 0; k < 3; k++) ASSERT_TRUE(q->getQueue()->addTimed(toneBlock(0, 512, 6400), 1000));
    // All three blocks must still be there: a worker left running would have taken some.
    EXPECT_EQ(q->getQueue()->size(), 3u);  // nobody takes them any more
    while (CpxBlock* b = q->getQueue()->tryPop()) CpxBlockFree(b);
    IQQueues::getInstance()->delQueue(queue);
}

TEST(GifWaterfallHandler, OpenRangesAreRefused) {
    struct Case {
        int n, fps;
    };
    // Each case pairs one refused value with an ordinary one, so a throw points at a single
    // argument.
    for (const Case c : {Case{0, 15}, Case{1, 15}, Case{65536, 15}, Case{1024, 0}, Case{1024, -3}})
        EXPECT_THROW(GifWaterfallHandler("wf-refused", c.n, c.fps, "/tmp", nullptr), std::invalid_argument)
            << c.n << " " << c.fps;
}
