/*
 * Checks a resampler that cuts each pushed block into pieces of kPiece samples, resamples them and
 * queues the results for pop(). The tests follow block fields and lengths through the queue, the
 * refusal of writes while it is full, and the filter quality against scipy. Resampling state runs
 * on from one push to the next, so results are compared as one joined stream, and a fresh object
 * is used for each independent stream.
 */
#include "dsp/block_resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "ref/pyref.h"
#include "test_signals.h"

namespace {

struct BlockFree {
    void operator()(CpxBlock* b) const { CpxBlockFree(b); }
};
using Block = std::unique_ptr<CpxBlock, BlockFree>;

Block makeBlock(const std::vector<TYPECPX>& x, int64_t rate) {
    CpxBlock* b = CpxBlockAlloc(int(x.size()), 1, CF32);
    b->length = uint32_t(x.size());
    b->samplerate = rate;
    b->center_freq = 433920000;
    b->timestamp = 1700000000456;
    // Set to a non-zero value so that the first test can tell a cleared field from a copied one.
    // Centre and timestamp are expected back, gps_fix is expected as 0.
    b->gps_fix = 1;
    b->latitude = 10;
    std::copy(x.begin(), x.end(), static_cast<TYPECPX*>(b->data));
    return Block(b);
}

// pop() hands over ownership and returns nullptr once the queue is empty, so each block is freed
// here after its samples are copied.
std::vector<TYPECPX> drain(BlockResampler& r) {
    std::vector<TYPECPX> out;
    while (CpxBlock* o = r.pop()) {
        const auto* p = static_cast<const TYPECPX*>(o->data);
        out.insert(out.end(), p, p + o->length);
        CpxBlockFree(o);
    }
    return out;
}


} // namespace

TEST(BlockResampler, PiecesBecomeBlocksAtTheNewRate) {
    BlockResampler r;
    Block b = makeBlock(testsig::noise(100000, 2), 2400000);
    ASSERT_TRUE(r.push(b.get(), 2.0f));
    ASSERT_EQ(r.queued(), 2);
    Block first(r.pop()), second(r.pop());
    // 100000 samples split into 65536 and 34464, and ratio 2 halves them to 32768 and 17232. One
    // sample of slack allows for the fractional position at the piece boundary.
    EXPECT_NEAR(double(first->length), 65536 / 2, 1);
    EXPECT_NEAR(double(second->length), (100000 - 65536) / 2, 1);
    for (const Block* o : {&first, &second}) {
        EXPECT_EQ((*o)->samplerate, 1200000);
        EXPECT_EQ((*o)->center_freq, 433920000);
        // Both pieces carry the timestamp of the block they came from; the second is not moved
        // forward by its offset.
        EXPECT_EQ((*o)->timestamp, 1700000000456);
        EXPECT_EQ((*o)->gps_fix, 0);
        EXPECT_EQ((*o)->type, CF32);
    }
    // Ratio 1: as many samples out as in, over a stream.
    BlockResampler one;
    Block c = makeBlock(testsig::noise(5000, 3), 48000);
    ASSERT_TRUE(one.push(c.get(), 1.0f));
    ASSERT_TRUE(one.push(c.get(), 1.0f));
    EXPECT_NEAR(double(drain(one).size()), 10000, 1);
}

TEST(BlockResampler, FullQueueRefusesAndKeepsWhatItTook) {
    BlockResampler r;
    Block b = makeBlock(testsig::noise(1000, 2), 48000);
    // 1000 samples fit into one piece, so each push adds exactly one block and the loop fills the
    // queue.
    for (int i = 0; i < BlockResampler::kQueueBlocks; i++) ASSERT_TRUE(r.push(b.get(), 1.5f));
    EXPECT_FALSE(r.push(b.get(), 1.5f));
    EXPECT_EQ(r.queued(), BlockResampler::kQueueBlocks);
    while (CpxBlock* o = r.pop()) CpxBlockFree(o);
    // The queue was emptied first, so these refusals come from the ratio and not from a full
    // queue.
    for (const float bad : {0.0f, -1.0f, NAN, INFINITY}) EXPECT_FALSE(r.push(b.get(), bad));
    EXPECT_FALSE(r.push(nullptr, 1.0f));

    // 12 pieces in one write: the queue fills after 10, the last two wait
    // behind it. Until they are in, the queue counts as full.
    const size_t n = size_t(BlockResampler::kPiece) * 12;
    const std::vector<TYPECPX> x = testsig::noise(n, 4);
    BlockResampler whole;
    Block big = makeBlock(x, 48000);
    // One write is taken whole even when it yields more blocks than kQueueBlocks. The limit
    // decides whether a new write may start.
    EXPECT_TRUE(whole.push(big.get(), 1.0f));
    EXPECT_EQ(whole.queued(), 12);
    EXPECT_FALSE(whole.push(b.get(), 1.0f));
    EXPECT_EQ(whole.queued(), 12);
    const std::vector<TYPECPX> got = drain(whole);
    // The same stream written piece by piece, read as it goes.
    BlockResampler pieces;
    std::vector<TYPECPX> want;
    for (size_t at = 0; at < n; at += BlockResampler::kPiece) {
        Block p = makeBlock(std::vector<TYPECPX>(x.begin() + long(at), x.begin() + long(at + BlockResampler::kPiece)),
                            48000);
        ASSERT_TRUE(pieces.push(p.get(), 1.0f));
        // Reading after each push keeps the queue from filling, so this stream never touches the
        // waiting path that the large write went through.
        const std::vector<TYPECPX> part = drain(pieces);
        want.insert(want.end(), part.begin(), part.end());
    }
    ASSERT_EQ(got.size(), want.size());
    EXPECT_NEAR(double(got.size()), double(n), 1);
    // Equality is exact because both objects process the same pieces in the same order. A piece
    // that was lost, swapped or resampled with the wrong history would show.
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_EQ(got[i].re, want[i].re) << i;
        ASSERT_EQ(got[i].im, want[i].im) << i;
    }
    // Emptied, it takes the next write.
    EXPECT_TRUE(whole.push(b.get(), 1.0f));
}

TEST(BlockResampler, ImagesStayNearResamplePoly) {
    // Doubling 48 kS/s: a tone at f leaves an image at f - 48 kHz, which
    // the interpolator must hold down about as well as scipy's
    // resample_poly(x, 2, 1). (Going down, the resampler does not filter:
    // a down-converter puts its own low-pass in front.)
    constexpr double kMarginDb = 6.0;
    for (const double hz : {5000.0, 12000.0, -15000.0}) {
        const auto x = testsig::tone(48000, hz / 48000);
        const auto y = pyref::run<std::complex<float>>("ddc_ref.py", "", x, "48000 0 2 1");
        std::vector<TYPECPX> ref(y.size());
        for (size_t i = 0; i < y.size(); i++) ref[i] = {y[i].real(), y[i].imag()};
        BlockResampler r;
        Block b = makeBlock(x, 48000);
        // The ratio is input rate over output rate, so 0.5 doubles 48000 samples to 96000.
        ASSERT_TRUE(r.push(b.get(), 0.5f));
        const auto got = drain(r);
        ASSERT_NEAR(double(got.size()), 96000, 2);
        // Frequencies are fractions of the new 96 kHz rate. The tone at 5000 Hz has its image at
        // -43000 Hz, or -0.448, and the one at -15000 Hz has it at 33000 Hz, or 0.344.
        const double image = (hz > 0 ? hz - 48000 : hz + 48000) / 96000;
        // The image is measured relative to its own tone, so a gain difference between the two
        // resamplers cancels out. The absolute gain is checked separately below.
        const double t = testsig::toneDb(got, image, 1000) - testsig::toneDb(got, hz / 96000, 1000);
        const double s = testsig::toneDb(ref, image, 1000) - testsig::toneDb(ref, hz / 96000, 1000);
        printf("image of %+.0f Hz: tavex %.1f dB, resample_poly %.1f dB\n", hz, t, s);
        EXPECT_LT(t, s + kMarginDb) << hz;
        EXPECT_NEAR(testsig::toneDb(got, hz / 96000, 1000), 0.0, 0.5) << hz;
    }
}
