// HDLC deframer for AIS: NRZI bits in, checked frames out as "!AIVDM"
// sentences; AISFrame is one frame's bit buffer and sentence builder.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// One received frame: one sentence of it (a long frame gives several).
struct AISMsg {
    std::string sentence; // complete sentence, no line ending
    int type = 0;         // message type, 0..63
    float offset = 0.0f;  // demodulator's offset estimate, Hz
};

class AISFrame {
public:
    static constexpr int kBytes = 128;            // 5 slots of data and the check sequence
    static constexpr int kMaxBits = kBytes * 8;   // 1024

    AISFrame();

    // Bit i in reception order: octet i / 8, bit i % 8 from the least significant.
    void setBit(int i, bool v);
    int getBit(int i) const;

    // Type 1..27 with at least that type's number of bits.
    bool validate() const;

    // Message fields, message bit 0 = first bit of the type, MSB first.
    uint32_t getUint(int start, int length) const;
    int32_t getInt(int start, int length) const;
    void getText(int start, int length, std::string& out) const;

    // Armoured payload character of 6-bit group i (bits past the length read 0).
    char getLetter(int i) const;
    void setLetter(int i, char c);

    void clear();
    // Sentences of the whole frame into sentences(); id 0..9 restarts the
    // sequential identifier of multi-sentence messages.
    void buildNMEA(int id);
    static int NMEAchecksum(const std::string& s);

    const std::vector<std::string>& sentences() const { return sentences_; }
    int bitLength() const { return bitLength_; }
    void setBitLength(int n) { bitLength_ = n < 0 ? 0 : (n > kMaxBits ? kMaxBits : n); }
    char channel() const { return channel_; }
    void setChannel(char c) { channel_ = c; }
    uint8_t octet(int k) const { return bits_[k]; }
    // Octets 0..count-1 (as setBit would fill them bit by bit); the rest stay.
    void setOctets(const uint8_t* octets, int count);

private:
    int messageBit(int k) const { return (bits_[k >> 3] >> (7 - (k & 7))) & 1; }

    std::vector<std::string> sentences_;
    uint8_t bits_[kBytes];
    int charsPerSentence_ = 56;
    int bitLength_ = 0;
    char channel_ = 'A';
    // Sequential identifier of multi-sentence messages; one per frame, so two
    // receivers in two threads share nothing.
    int id_ = 0;
};

// The deframer's line state: ones decoded in a row (6 for six or more)
// times 2, plus the last line bit. A step, at state * 2 + line bit, holds
// the next state, the decoded bit, and whether that bit is a 0 after five
// ones, or after exactly five (stuffing).
namespace hdlc_step {
constexpr int kStateMask = 15, kOneShift = 4, kZeroAfterOnes = 32, kStuffed = 64;
struct Table {
    uint8_t v[28];
};
constexpr Table make() {
    Table t{};
    for (int run = 0; run <= 6; run++)
        for (int last = 0; last < 2; last++)
            for (int line = 0; line < 2; line++) {
                const int one = 1 ^ line ^ last;
                int step = 0;
                if (run >= 5 && !one)
                    step = line | kZeroAfterOnes | (run == 5 ? kStuffed : 0);
                else
                    step = (one ? (run < 6 ? run + 1 : 6) : 0) * 2 + line + (one << kOneShift);
                t.v[(run * 2 + last) * 2 + line] = uint8_t(step);
            }
    return t;
}
inline constexpr Table kTable = make();
} // namespace hdlc_step

class HDLCDeframer {
public:
    // Shortest frame: a 40-bit message and the check sequence; longest: what
    // the frame buffer holds (1008 data bits and the check sequence).
    static constexpr int kMinFrameBits = 56;
    static constexpr int kMaxFrameBits = AISFrame::kMaxBits;
    static constexpr size_t kMaxBufferBits = 1344;

    HDLCDeframer() = default;
    ~HDLCDeframer();
    HDLCDeframer(const HDLCDeframer&) = delete;
    HDLCDeframer& operator=(const HDLCDeframer&) = delete;

    // One raw (NRZI) bit; true when it closed a frame whose check sequence
    // matched. Inline: every slicer phase calls it once per sample.
    bool newBit(unsigned char bit, float offsetHz) {
        // One table step per bit, no branch on the bit itself (on noise it
        // is a coin toss): only a 0 after five ones, rare, leads to one.
        using namespace hdlc_step;
        const uint8_t step = kTable.v[state_ * 2 + (bit ? 1 : 0)];
        state_ = step & kStateMask;
        if (__builtin_expect(step & kZeroAfterOnes, 0)) return zeroAfterOnes(step & kStuffed, offsetHz);
        bits_[nbits_++] = (step >> kOneShift) & 1;
        if (nbits_ > kMaxBufferBits) dropOldBits();
        return false;
    }
    // Oldest queued sentence or null; the caller deletes it.
    AISMsg* nextFrame();
    void reset();

    uint64_t bitCount() const { return countBase_ + nbits_; }
    // Line bits of the last frame checked, between its flags (stuffing included).
    int lastFrameLineBits() const { return lastLineBits_; }
    size_t queued() const { return queue_.size(); }

    // Line bit to data bit: no transition is a 1. The bit becomes the last line bit.
    uint8_t nrzi_decode(unsigned char bit) {
        const uint8_t line = bit ? 1 : 0;
        const uint8_t decoded = uint8_t(1 ^ line ^ (state_ & 1));
        state_ = uint8_t((state_ & ~1) | line);
        return decoded;
    }
    static uint16_t ax25crc16(const uint8_t* octets, size_t n);
    static uint8_t reverseBits(uint8_t b);

private:
    // A 0 after five ones is stuffing; after six or more it ends a flag (or an abort).
    bool zeroAfterOnes(bool stuffed, float offsetHz);
    void dropOldBits();
    bool checkFrame(float offsetHz);

    // Bits in, less those in the buffer: counted where bits leave the
    // buffer or skip it, not on every bit.
    uint64_t countBase_ = 0;
    size_t nbits_ = 0;
    uint8_t state_ = 0;
    uint8_t bits_[kMaxBufferBits + 1]; // decoded bits since the last flag, one per octet
    AISFrame frame_;
    bool overrun_ = false;        // more bits since the last flag than any frame has
    uint64_t flagAt_ = 0;         // bitCount() at the last flag's end, less any counts reset since
    int lastLineBits_ = 0;
    std::deque<AISMsg*> queue_;
};
