/*
 * Makes and frees the zero-filled records that carry samples and tuning requests, and turns 16-bit
 * blocks into float ones in place. Records come from calloc and their sample memory from calloc or
 * posix_memalign, so plain free releases both. Complex and float blocks draw their ids from one
 * atomic counter and therefore share a single number range. The conversion takes its new buffer
 * from the same aligned allocator as a fresh complex block, so CpxBlockFree treats both alike.
 */
#include "radio/cpxblock.h"
#include "js/tools.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

namespace {
std::atomic<int32_t> blkid{0};
}

int32_t nextBlockId() { return ++blkid; }

// Bytes of one I/Q pair. The 0 for any other type makes CpxBlockAlloc refuse it.
size_t iqSampleWidth(int type) {
    switch (type) {
    case CF32: return sizeof(TYPECPX);
    case CS16T: return sizeof(CS16);
    case CS8T: return sizeof(CS8b);
    default: return 0;
    }
}

void* alignedZeroAlloc(size_t bytes) {
    // Rounds up to whole 64-byte units: 100 bytes become 128. A request for 0 bytes still gets 64,
    // so null can only mean that memory ran out.
    size_t rounded = (bytes + 63) & ~size_t(63);
    if (rounded == 0) rounded = 64;
    void* p = nullptr;
    if (posix_memalign(&p, 64, rounded) != 0) return nullptr;
    memset(p, 0, rounded);
    return p;
}

CpxBlock* CpxBlockAlloc(int samples, int channels, IQSampleType type) {
    size_t width = iqSampleWidth(type);
    if (width == 0 || channels < 1 || channels > 16 || samples < 0) return nullptr;
    CpxBlock* b = static_cast<CpxBlock*>(calloc(1, sizeof(CpxBlock)));
    if (!b) return nullptr;
    b->id = nextBlockId();
    b->type = type;
    b->from_stream = 1;
    b->channels = static_cast<uint16_t>(channels);
    b->capacity = samples;
    b->scale = 1.0f;
    // With samples of 0 the block has null data, which lets adoptSamples attach a buffer of its
    // own.
    if (samples > 0) {
        b->data = alignedZeroAlloc(size_t(samples) * size_t(channels) * width);
        if (!b->data) {
            free(b);
            return nullptr;
        }
    }
    return b;
}

void CpxBlockFree(CpxBlock* block) {
    if (!block) return;
    // Data is freed only for the three types CpxBlockAlloc can make; for another type the pointer
    // is left alone.
    if (block->type == CF32 || block->type == CS16T || block->type == CS8T) free(block->data);
    free(block->attributes);
    free(block);
}

void do_cs16_to_f32(CpxBlock* block) {
    size_t n = size_t(block->channels) * block->length;
    TYPECPX* out = static_cast<TYPECPX*>(alignedZeroAlloc(n * sizeof(TYPECPX)));
    // Without memory the block stays CS16 with its old data, so a caller has to look at the type
    // to know whether the conversion took place.
    if (!out) return;
    // A scale below 1 counts as 1, which also keeps a scale of 0 out of the division. With scale
    // 2048 and offset 0 a stored 1024 becomes 0.5.
    const float factor = block->scale < 1.0f ? 1.0f : 1.0f / block->scale;
    const float offset = block->offset;
    const CS16* in = static_cast<const CS16*>(block->data);
    for (size_t k = 0; k < n; k++) {
        out[k].re = (float(in[k].i) - offset) * factor;
        out[k].im = (float(in[k].q) - offset) * factor;
    }
    free(block->data);
    block->data = out;
    block->type = CF32;
    // Scale and offset are now part of the samples; left in place they would be applied again by a
    // later user.
    block->scale = 1.0f;
    block->offset = 0.0f;
}

// Requests below 32 MiB come from the heap, where freed blocks can be reused without a new mapping
// each time, and up to 256 MiB of free memory at its top is kept before it goes back to the
// system.
void tuneAllocatorForSampleBlocks() {
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);   // the largest value glibc accepts
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
}

FloatBlock* FloatBlockAlloc(uint32_t samples) {
    FloatBlock* b = static_cast<FloatBlock*>(calloc(1, sizeof(FloatBlock)));
    if (!b) return nullptr;
    b->id = nextBlockId();
    b->capacity = samples;
    if (samples > 0) {
        b->data = static_cast<float*>(calloc(samples, sizeof(float)));
        if (!b->data) {
            free(b);
            return nullptr;
        }
    }
    return b;
}

void FloatBlockFree(FloatBlock* block) {
    if (!block) return;
    free(block->data);
    free(block);
}

tune_request* makeTuneRequest(uint16_t type) {
    tune_request* r = static_cast<tune_request*>(calloc(1, sizeof(tune_request)));
    if (!r) return nullptr;
    r->type = type;
    r->timestamp = getTimeStamp();
    return r;
}

void TRDump(tune_request* request, bool enabled) {
    if (!enabled || !request) return;
    const char* name = "??";
    switch (request->type) {
    case TR_TYPE_SETRXCENTER: name = "TR_TYPE_SETRXCENTER"; break;
    case TR_TYPE_SETGAINV: name = "TR_TYPE_SETGAINV"; break;
    case TR_TYPE_SETRATE: name = "TR_TYPE_SETRATE"; break;
    case TR_TYPE_SHUTDOWN: name = "TR_TYPE_SHUTDOWN"; break;
    case TR_TYPE_SUSPEND: name = "TR_TYPE_SUSPEND"; break;
    case TR_TYPE_START_RX: name = "TR_TYPE_START_RX"; break;
    case TR_TYPE_START_TRX: name = "TR_TYPE_START_TRX"; break;
    }
    const char* dashes = "--------------------------------------------------------------";
    printf("%s\n", dashes);
    printf("request_type : %d %s \n", request->type, name);
    printf("center_freq  : %.3f\n", request->center_freq * 1e-6);
    printf("samples  : %ld\n", (long)request->samples);
    printf("all channels: %s\n", request->all_channels ? "YES" : "NO");
    printf("samplerate  : %ld\n", (long)request->samplerate);
    printf("%s\n", dashes);
    fflush(stdout);
}
