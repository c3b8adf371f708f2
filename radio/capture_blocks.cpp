/*
 * Turns captured 16-bit sample buffers into CS16T blocks, and CF32 blocks into 16-bit output
 * buffers. Both capture conversions take over the sample buffer they are given, even when they
 * return null; the output conversion only reads its block and returns a separate buffer.
 */
#include "radio/capture_blocks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace captures {

CpxBlock* blockFromCapture(CS16Block* c) {
    if (!c) return nullptr;
    CpxBlock* b = CpxBlockAlloc(0, 1, CS16T);
    if (!b) {
        free(c->data);
        free(c);
        return nullptr;
    }
    b->data = c->data;
    b->length = c->length;
    b->capacity = int32_t(c->length);
    b->timestamp = c->timestamp;
    b->center_freq = c->center_freq;
    b->samplerate = c->samplerate;
    b->scale = c->scale;
    b->offset = c->offset;
    free(c);
    return b;
}

CpxBlock* blockFromTxRx(txrx_capture_request& r) {
    const int channels = r.all_channels ? 2 : 1;
    CS16* result = r.rx_result;
    // Detached from the request, since every path below either frees the buffer or moves it into
    // the block.
    r.rx_result = nullptr;
    CpxBlock* b = CpxBlockAlloc(0, channels, CS16T);
    if (!b) {
        free(result);
        return nullptr;
    }
    b->center_freq = int64_t(r.rx_center_freq);
    b->samplerate = int64_t(r.rx_samplerate);
    b->timestamp = RadioDevice::getTimeStamp();
    // A failed or empty capture still yields a block with its metadata; null means the block
    // itself could not be allocated.
    if (!r.result_valid || !result || r.rx_result_count <= 0) {
        free(result);
        return b;
    }
    const uint32_t total = uint32_t(r.rx_result_count);
    if (channels == 1) {
        b->data = result;
        b->length = total;
    } else {
        // The driver gives channel 0 and 1 samples in turn; a block holds
        // its channels one after the other.
        const uint32_t half = total / 2;
        CS16* split = static_cast<CS16*>(alignedAlloc(size_t(total) * sizeof(CS16)));
        if (split) {
            for (uint32_t i = 0; i < half; i++) {
                // With total 6, half is 3: inputs 0, 2, 4 go to 0..2 and inputs 1, 3, 5 to 3..5.
                split[i] = result[2 * i];
                split[half + i] = result[2 * i + 1];
            }
        }
        free(result);
        b->data = split;
        b->length = split ? half : 0;
    }
    b->capacity = int32_t(b->length);
    return b;
}

int16_t* txSamples(const CpxBlock* b, int32_t* count) {
    *count = 0;
    if (!b || b->type != CF32 || !b->data || b->length == 0 || b->length > uint32_t(INT32_MAX / 8)) return nullptr;
    int16_t* out = static_cast<int16_t*>(alignedAlloc(size_t(b->length) * 8));
    if (!out) return nullptr;
    memset(out, 0, size_t(b->length) * 8);
    const TYPECPX* x = static_cast<const TYPECPX*>(b->data);
    for (uint32_t i = 0; i < b->length; i++) {
        // Four values per sample, the last two left zero by the memset. 1.0 becomes 1500; 30.0
        // would be 45000 and is clamped to 32767.
        out[4 * i] = int16_t(std::max(-32768.0f, std::min(32767.0f, x[i].re * 1500.0f)));
        out[4 * i + 1] = int16_t(std::max(-32768.0f, std::min(32767.0f, x[i].im * 1500.0f)));
    }
    *count = int32_t(b->length);
    return out;
}

} // namespace captures
