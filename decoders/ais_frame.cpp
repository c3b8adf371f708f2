// HDLC deframer and AIS frame: flags, bit stuffing, check sequence, sentences.
#include "decoders/ais_frame.h"

#include <cstddef>
#include <cstring>

namespace {

// Shortest payload per message type 1..27, in bits.
const int kMinBits[28] = {0,   149, 149, 149, 168, 418, 88, 72, 56, 168, 70, 168, 72, 40,
                          40,  88,  92,  80,  168, 312, 70, 271, 145, 154, 160, 72, 60, 96};

// The XOR of the characters after the first ('!').
int sentenceChecksum(const char* s, size_t n) {
    int sum = 0;
    for (size_t k = 1; k < n; k++) sum ^= static_cast<unsigned char>(s[k]);
    return sum;
}

} // namespace

// ---------------------------------------------------------------------------
// AISFrame

AISFrame::AISFrame() { memset(bits_, 0, sizeof(bits_)); }

void AISFrame::setBit(int i, bool v) {
    if (i < 0 || i >= kMaxBits) return;
    const uint8_t m = uint8_t(1u << (i & 7));
    if (v)
        bits_[i >> 3] |= m;
    else
        bits_[i >> 3] &= uint8_t(~m);
}

void AISFrame::setOctets(const uint8_t* octets, int count) {
    if (count > 0) memcpy(bits_, octets, size_t(count < kBytes ? count : kBytes));
}

int AISFrame::getBit(int i) const {
    if (i < 0 || i >= kMaxBits) return 0;
    return (bits_[i >> 3] >> (i & 7)) & 1;
}

bool AISFrame::validate() const {
    const int t = bits_[0] / 4;
    return t >= 1 && t <= 27 && bitLength_ >= kMinBits[t];
}

uint32_t AISFrame::getUint(int start, int length) const {
    if (length > 32) length = 32;
    uint32_t v = 0;
    for (int k = 0; k < length; k++) {
        const int b = start + k;
        v = (v << 1) | uint32_t(b >= 0 && b < kMaxBits ? messageBit(b) : 0);
    }
    return v;
}

int32_t AISFrame::getInt(int start, int length) const {
    if (length <= 0) return 0;
    if (length > 32) length = 32;
    const uint32_t v = getUint(start, length);
    if (length < 32 && (v >> (length - 1)) & 1) return int32_t(v | ~((1u << length) - 1));
    return int32_t(v);
}

void AISFrame::getText(int start, int length, std::string& out) const {
    out.clear();
    for (int k = 0; k + 6 <= length; k += 6) {
        const int v = int(getUint(start + k, 6));
        if (v == 0) break;
        out.push_back(char(v >= 32 ? v : v + 64));
    }
}

char AISFrame::getLetter(int i) const {
    // The six bits from the two octets that hold them (a group starts at an
    // even bit, so never past the second), then those past the length cleared.
    const int b = 6 * i;
    const int end = bitLength_ < kMaxBits ? bitLength_ : kMaxBits;
    int v = 0;
    if (i >= 0 && b < end) {
        const int o = b >> 3;
        const int w = bits_[o] << 8 | (o + 1 < kBytes ? bits_[o + 1] : 0);
        v = (w >> (10 - (b & 7))) & 63;
        if (b + 6 > end) v &= ~((1 << (b + 6 - end)) - 1);
    }
    return char(v < 40 ? v + 48 : v + 56);
}

void AISFrame::setLetter(int i, char c) {
    if (i < 0 || 6 * i + 6 > kMaxBits) return;
    const int code = static_cast<unsigned char>(c);
    const int v = (code < 96 ? code + 16 : code + 8) & 63;
    for (int k = 0; k < 6; k++) {
        const int b = 6 * i + k;
        const uint8_t m = uint8_t(0x80u >> (b & 7));
        if ((v >> (5 - k)) & 1)
            bits_[b >> 3] |= m;
        else
            bits_[b >> 3] &= uint8_t(~m);
    }
    if (6 * i + 6 > bitLength_) bitLength_ = 6 * i + 6;
}

void AISFrame::clear() {
    sentences_.clear();
    bitLength_ = 0;
    memset(bits_, 0, sizeof(bits_));
}

int AISFrame::NMEAchecksum(const std::string& s) { return sentenceChecksum(s.data(), s.size()); }

void AISFrame::buildNMEA(int id) {
    if (id >= 0 && id <= 9) id_ = id;
    const int chars = (bitLength_ + 5) / 6;
    const int n = (chars + charsPerSentence_ - 1) / charsPerSentence_;
    int seq = -1;
    if (n > 1) {
        seq = id_;
        id_ = (id_ + 1) % 10;
    }
    // Written into one buffer: every frame a slicer finds is built, most of
    // them the same frame again from a neighbouring phase.
    char s[128];
    auto number = [&s](int at, int v) {
        char digits[12];
        int k = 0;
        do digits[k++] = char('0' + v % 10);
        while ((v /= 10) > 0);
        while (k > 0) s[at++] = digits[--k];
        return at;
    };
    sentences_.clear();
    int next = 0;
    for (int k = 1; k <= n; k++) {
        int at = 0;
        for (const char* p = "!AIVDM,"; *p; p++) s[at++] = *p;
        at = number(at, n);
        s[at++] = ',';
        at = number(at, k);
        s[at++] = ',';
        if (seq >= 0) at = number(at, seq);
        s[at++] = ',';
        if (channel_ != '?') s[at++] = channel_;
        s[at++] = ',';
        for (int c = 0; c < charsPerSentence_ && next < chars; c++) s[at++] = getLetter(next++);
        s[at++] = ',';
        s[at++] = char('0' + (k == n ? 6 * chars - bitLength_ : 0));
        const int sum = sentenceChecksum(s, size_t(at));
        static const char kHex[] = "0123456789ABCDEF";
        s[at++] = '*';
        s[at++] = kHex[sum >> 4];
        s[at++] = kHex[sum & 15];
        sentences_.emplace_back(s, size_t(at));
    }
}

// ---------------------------------------------------------------------------
// HDLCDeframer

HDLCDeframer::~HDLCDeframer() {
    for (AISMsg* m : queue_) delete m;
}

uint8_t HDLCDeframer::reverseBits(uint8_t b) {
    b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

uint16_t HDLCDeframer::ax25crc16(const uint8_t* octets, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t k = 0; k < n; k++) {
        uint8_t x = uint8_t(octets[k] ^ crc);
        x = uint8_t(x ^ (x << 4));
        crc = uint16_t(((uint16_t(x) << 8) | (crc >> 8)) ^ (x >> 4) ^ (uint16_t(x) << 3));
    }
    return crc;
}

void HDLCDeframer::reset() {
    flagAt_ -= bitCount(); // the line bits since the flag still count
    nbits_ = 0;
    state_ = 0;
    countBase_ = 0;
    overrun_ = false;
    frame_.clear();
}

bool HDLCDeframer::zeroAfterOnes(bool stuffed, float offsetHz) {
    // This bit stays out of the buffer. The step has started the next run
    // of ones already.
    countBase_++;
    if (stuffed) return false;
    bool result = false;
    const size_t n = nbits_ >= 7 ? nbits_ - 7 : 0;
    const uint64_t count = bitCount();
    lastLineBits_ = int(count - flagAt_) - 8;
    flagAt_ = count;
    if (!overrun_ && n % 8 == 0 && n >= size_t(kMinFrameBits) && n <= size_t(kMaxFrameBits)) {
        nbits_ = n;
        result = checkFrame(offsetHz);
    }
    nbits_ = 0;
    countBase_ = count;
    overrun_ = false;
    return result;
}

// Nothing before the last opening flag matters; a run this long is no frame.
void HDLCDeframer::dropOldBits() {
    const size_t keep = kMaxBufferBits / 2;
    memmove(bits_, bits_ + (nbits_ - keep), keep);
    countBase_ += nbits_ - keep;
    nbits_ = keep;
    overrun_ = true;
}

bool HDLCDeframer::checkFrame(float offsetHz) {
    const int n = int(nbits_);
    const size_t m = size_t(n / 8);
    // Eight bits (bytes of 0 or 1) to an octet as sent, LSB first: the
    // multiply moves byte j's bit to bit 56 + j without carries.
    uint8_t octets[kMaxFrameBits / 8];
    for (size_t k = 0; k < m; k++) {
        uint64_t eight;
        memcpy(&eight, bits_ + 8 * k, 8);
        octets[k] = uint8_t((eight * 0x0102040810204080ull) >> 56);
    }
    const uint16_t fcs = uint16_t(octets[m - 2] << 8 | octets[m - 1]);
    const uint16_t crc = uint16_t(~ax25crc16(octets, m - 2));
    const uint16_t expect = uint16_t((crc & 0xFF) << 8 | crc >> 8);
    if (expect != fcs) return false;
    // The frame holds its bits in the same order as the octets.
    frame_.setOctets(octets, int(m));
    frame_.setBitLength(n - 16);
    frame_.setChannel('A');
    if (frame_.validate()) {
        frame_.buildNMEA(0);
        for (const std::string& s : frame_.sentences()) {
            AISMsg* msg = new AISMsg;
            msg->sentence = s;
            msg->type = frame_.octet(0) / 4;
            msg->offset = offsetHz;
            queue_.push_back(msg);
        }
    }
    frame_.clear();
    return true;
}

AISMsg* HDLCDeframer::nextFrame() {
    if (queue_.empty()) return nullptr;
    AISMsg* m = queue_.front();
    queue_.pop_front();
    return m;
}
