/*
 * Builds and recognises the 80-byte header, byte by byte in little-endian order whatever the
 * host's. wavHeader picks the form from the data size alone; wavOwnHeader reads the size out of a
 * header, builds the header again and compares the two. wavRiffLayout walks the chunks instead, so
 * it also takes other chunks around fmt. Nothing here touches a file.
 */
#include "radio/wav_rf64.h"

#include <cstring>

namespace {

uint32_t wavLe32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct Put {
    unsigned char* at;
    void tag(const char* t) {
        memcpy(at, t, 4);
        at += 4;
    }
    void u32(uint32_t v) {
        for (int k = 0; k < 4; k++) *at++ = (unsigned char)(v >> (8 * k));
    }
    void u64(uint64_t v) {
        for (int k = 0; k < 8; k++) *at++ = (unsigned char)(v >> (8 * k));
    }
    void bytes(const unsigned char* b, size_t n) {
        if (b) memcpy(at, b, n);
        else memset(at, 0, n);
        at += n;
    }
};

uint64_t wavLe64(const unsigned char* p) { return uint64_t(wavLe32(p)) | uint64_t(wavLe32(p + 4)) << 32; }

} // namespace

bool wavRiffLayout(const unsigned char head[kWavHeaderBytes], unsigned char fmt[16]) {
    if (memcmp(head, "RIFF", 4) != 0 || memcmp(head + 8, "WAVE", 4) != 0) return false;
    bool have_fmt = false;
    size_t at = 12;
    while (at + 8 <= kWavHeaderBytes - 8) {
        const uint32_t size = wavLe32(head + at + 4);
        // The loop condition keeps at + 8 within 72, so the subtraction cannot wrap. Odd sizes are
        // refused: RIFF follows them with a pad byte, which this walk does not step over. A
        // 28-byte chunk at 12 leads to 48, and fmt there to 72, where data must stand.
        if (size > kWavHeaderBytes - 8 - (at + 8) || (size & 1)) return false;
        if (!memcmp(head + at, "fmt ", 4)) {
            if (size != 16) return false;
            memcpy(fmt, head + at + 8, 16);
            have_fmt = true;
        }
        at += 8 + size;
    }
    return have_fmt && at == kWavHeaderBytes - 8 && !memcmp(head + at, "data", 4);
}

void wavHeader(const unsigned char fmt[16], uint64_t data_bytes, uint64_t frames,
               unsigned char out[kWavHeaderBytes]) {
    Put p{out};
    const uint64_t riff = kWavHeaderBytes - 8 + data_bytes;
    if (data_bytes <= kWavMaxDataBytes) {
        static const unsigned char kSoftware[16] = "tavex";
        p.tag("RIFF");
        p.u32(uint32_t(riff));
        p.tag("WAVE");
        p.tag("LIST");
        // INFO (4), the ISFT chunk's id and size (8) and its text (16) make 28, as long as ds64's
        // content, so fmt's bytes start at 56 in both forms.
        p.u32(28);
        p.tag("INFO");
        p.tag("ISFT");
        p.u32(sizeof kSoftware);
        p.bytes(kSoftware, sizeof kSoftware);
        p.tag("fmt ");
        p.u32(16);
        p.bytes(fmt, 16);
        p.tag("data");
        p.u32(uint32_t(data_bytes));
        return;
    }
    p.tag("RF64");
    p.u32(0xFFFFFFFFu);
    p.tag("WAVE");
    p.tag("ds64");
    p.u32(28);
    p.u64(riff);
    p.u64(data_bytes);
    p.u64(frames);
    p.u32(0);  // no table of other chunk sizes
    p.tag("fmt ");
    p.u32(16);
    p.bytes(fmt, 16);
    p.tag("data");
    p.u32(0xFFFFFFFFu);
}

bool wavOwnHeader(const unsigned char head[kWavHeaderBytes], unsigned char fmt[16], uint64_t* data_bytes) {
    // Both forms keep the fmt chunk's 16 bytes at 56; the data size is in
    // the data chunk (RIFF) or the ds64 chunk (RF64).
    const bool rf64 = !memcmp(head, "RF64", 4);
    const uint64_t data = rf64 ? wavLe64(head + 28) : wavLe32(head + 76);
    const unsigned align = unsigned(head[56 + 12]) | unsigned(head[56 + 13]) << 8;
    // The zero test comes first: it guards this remainder and the division below.
    if (align == 0 || data % align != 0) return false;
    unsigned char again[kWavHeaderBytes];
    // An RF64 header with another frame count, or with data that fits the RIFF form, differs from
    // this rebuilt one.
    wavHeader(head + 56, data, data / align, again);
    if (memcmp(head, again, kWavHeaderBytes) != 0) return false;
    memcpy(fmt, head + 56, 16);
    *data_bytes = data;
    return true;
}
