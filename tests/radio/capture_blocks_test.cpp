// Blocks made from a receiver's one-shot captures, and the transmit samples
// of a combined capture.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "radio/capture_blocks.h"

namespace {

// Sample k holds the pair (k, -k), so a value read back later tells which input sample it was. The
// index must stay within int16; the tests here ask for 100 at most.
CS16* pairs(uint32_t n) {
    CS16* p = static_cast<CS16*>(alignedAlloc(n * sizeof(CS16)));
    for (uint32_t k = 0; k < n; k++) p[k] = CS16{int16_t(k), int16_t(-int(k))};
    return p;
}

TEST(CaptureBlocks, ACaptureBecomesAOneChannelCS16Block) {
    auto* c = static_cast<CS16Block*>(calloc(1, sizeof(CS16Block)));
    c->data = reinterpret_cast<int16_t*>(pairs(100));
    c->channels = 2;  // a capture block is always read as one channel
    c->length = 100;
    c->timestamp = 1234;
    c->center_freq = 433920000;
    c->samplerate = 2048000;
    c->scale = 127.0f;
    c->offset = 127.5f;
    // Kept before the call because c is not touched again after it. The block must carry this same
    // pointer, which shows that the samples are handed over and not copied.
    const int16_t* data = c->data;
    CpxBlock* b = captures::blockFromCapture(c);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->type, CS16T);
    EXPECT_EQ(b->channels, 1);
    EXPECT_EQ(b->data, data);
    EXPECT_EQ(b->length, 100u);
    EXPECT_EQ(b->capacity, 100);
    EXPECT_EQ(b->timestamp, 1234);
    EXPECT_EQ(b->center_freq, 433920000);
    EXPECT_EQ(b->samplerate, 2048000);
    EXPECT_EQ(b->scale, 127.0f);
    EXPECT_EQ(b->offset, 127.5f);
    EXPECT_EQ(b->from_stream, 1);
    EXPECT_GT(b->id, 0);
    CpxBlockFree(b);
    EXPECT_FALSE(captures::blockFromCapture(nullptr));
}

TEST(CaptureBlocks, TxRxResultsOfOneAndTwoChannels) {
    struct Row {
        bool all, valid;
        int32_t count;
        // Samples expected per channel: 10 samples over two channels give 5 each.
        uint32_t length;
        int channels;
    } rows[] = {
        {false, true, 10, 10, 1},
        {true, true, 10, 5, 2},
        {true, true, 7, 3, 2},   // an odd count: the last lone sample is left out
        {false, false, 10, 0, 1},  // not valid: a block without samples
        {true, true, 0, 0, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.count) + (row.all ? " all" : " one"));
        txrx_capture_request r;
        memset(&r, 0, sizeof r);
        r.all_channels = row.all;
        r.result_valid = row.valid;
        r.rx_center_freq = 145800000;
        r.rx_samplerate = 250000;
        r.rx_result_count = row.count;
        // The row that is not valid still brings a buffer of 10 samples, so the check below that
        // the pointer was cleared covers a result that ends up in an empty block too.
        r.rx_result = row.count > 0 ? pairs(uint32_t(row.count)) : nullptr;
        CpxBlock* b = captures::blockFromTxRx(r);
        EXPECT_FALSE(r.rx_result);  // taken over
        ASSERT_TRUE(b);
        EXPECT_EQ(b->type, CS16T);
        EXPECT_EQ(b->channels, row.channels);
        EXPECT_EQ(b->length, row.length);
        EXPECT_EQ(b->capacity, int32_t(row.length));
        EXPECT_EQ(b->center_freq, 145800000);
        EXPECT_EQ(b->samplerate, 250000);
        // The request was zeroed and given no time, so a positive stamp has to come from the
        // conversion.
        EXPECT_GT(b->timestamp, 0);
        const CS16* x = static_cast<const CS16*>(b->data);
        for (uint32_t i = 0; i < b->length; i++) {
            // Two-channel input alternates between the channels, while the block stores one
            // channel after the other. With a count of 7 the length is 3: x[0..2] come from
            // samples 0, 2, 4 and x[3..5] from 1, 3, 5.
            const uint32_t from = row.channels == 2 ? 2 * i : i;
            EXPECT_EQ(x[i].i, int16_t(from));
            if (row.channels == 2) {
                EXPECT_EQ(x[b->length + i].i, int16_t(from + 1));
                EXPECT_EQ(x[b->length + i].q, int16_t(-int(from + 1)));
            }
        }
        CpxBlockFree(b);
    }
}

TEST(CaptureBlocks, TxSamplesAreScaledClippedAndSpaced) {
    CpxBlock* b = CpxBlockAlloc(4, 1, CF32);
    b->length = 4;
    TYPECPX* x = static_cast<TYPECPX*>(b->data);
    x[0] = {0.5f, -0.5f};
    x[1] = {100.0f, -100.0f};  // beyond int16 once scaled
    x[2] = {0.0013f, -0.0013f};  // 1.95: truncated toward zero
    x[3] = {0.0f, 1.0f};
    // Starts at a value no call should leave, so the check shows that count was written.
    int32_t count = -1;
    int16_t* out = captures::txSamples(b, &count);
    ASSERT_TRUE(out);
    EXPECT_EQ(count, 4);
    const int16_t want[16] = {750, -750, 0, 0, 32767, -32768, 0, 0, 1, -1, 0, 0, 0, 1500, 0, 0};
    EXPECT_EQ(memcmp(out, want, sizeof want), 0);
    free(out);
    // An empty block gives no buffer and sets count back from 4 to 0.
    b->length = 0;
    EXPECT_FALSE(captures::txSamples(b, &count));
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(captures::txSamples(nullptr, &count));
    CpxBlockFree(b);
}

} // namespace
