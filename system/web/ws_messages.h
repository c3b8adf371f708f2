// Messages posted to websocket topics and their wire bytes: a compact JSON
// header, a NUL, the payload, a NUL. Audio carries 16-bit big-endian samples
// after its own header; spectra carry a JSON row of levels in dB.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/cpxblock.h"

class WSData {
public:
    static constexpr int kDataType = 201;
    enum UserType { Text = 1, Binary = 2 };

    // The first `length` bytes of text (its strlen when length is 0; none
    // when text is null).
    WSData(int userType, const char* text, unsigned long length);
    // A copy of the bytes; none when bytes is null or length is 0.
    WSData(int userType, const unsigned char* bytes, unsigned long length);
    WSData(int userType, std::string text);
    virtual ~WSData() = default;
    WSData(const WSData&) = delete;
    WSData& operator=(const WSData&) = delete;

    virtual std::vector<unsigned char> serialize();
    virtual void setData(std::vector<unsigned char>& data);
    virtual std::vector<unsigned char> getDatas();
    size_t getLength() const { return payload_.size(); }
    int getUserType() const { return user_type_; }

protected:
    // The envelope around `payload`: header, NUL, payload, NUL.
    std::vector<unsigned char> envelope(const unsigned char* payload, size_t length) const;

    int data_type_ = kDataType;
    int user_type_;
    std::vector<unsigned char> payload_;
};

// The first channel of a block as audio: x * 32767 truncated toward zero and
// limited to +-32767 (NaN gives 0), big-endian. Blocks of integer samples are
// read as CF32. Throws std::invalid_argument for a null or unreadable block.
class WSAudioData : public WSData {
public:
    explicit WSAudioData(const CpxBlock* block);
    std::vector<unsigned char> serialize() override;

private:
    std::vector<unsigned char> message_;
};

// A power spectrum: averaged from up to 4 rows of IQ samples (exact Blackman
// window, |X| / n in dB, negative frequencies first), or a row of levels given
// in dB. Constructors throw std::invalid_argument for an FFT size below 1, a
// block shorter than one row, a channel the block lacks or missing data.
class WSSpectrumData : public WSData {
public:
    static constexpr int kMaxRows = 4;

    WSSpectrumData(const CpxBlock* block, int fftSize, int channel);
    WSSpectrumData(const float* levels, int n, unsigned long sampleRate, long centre);
    ~WSSpectrumData() override;
    std::vector<unsigned char> serialize() override;

    // The n levels in dB that serialize writes (before truncation).
    std::vector<float> levels() const;
    int rows() const { return rows_; }

private:
    int n_;
    int rows_ = 0;
    uint64_t sample_rate_;
    int64_t centre_;
    float* buffer_ = nullptr;  // rows x n CF32 samples, or n levels
    bool level_kind_;
};
