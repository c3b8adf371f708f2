/*
 * Builds the byte messages for text, raw bytes, audio samples and spectra. Plain and spectrum
 * messages are framed by the shared envelope, whereas audio lays out its whole message in its
 * constructor. Both block constructors copy the samples they need, so the caller may free the
 * block before serialize runs. A spectrum's transforms wait until levels is called, so a message
 * that is dropped unserialised costs none.
 */
#include "system/web/ws_messages.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/iq_block_ops.h"
#include "dsp/dsp_functions.h"

using nlohmann::ordered_json;

namespace {

void appendText(std::vector<unsigned char>& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

} // namespace

WSData::WSData(int userType, const char* text, unsigned long length) : user_type_(userType) {
    if (!text) return;
    // Unlike in the byte constructor, 0 does not mean empty here, so text passed with it must end
    // in a NUL.
    if (length == 0) length = strlen(text);
    payload_.assign(text, text + length);
}

WSData::WSData(int userType, const unsigned char* bytes, unsigned long length) : user_type_(userType) {
    if (bytes && length) payload_.assign(bytes, bytes + length);
}

WSData::WSData(int userType, std::string text) : user_type_(userType), payload_(text.begin(), text.end()) {}

std::vector<unsigned char> WSData::envelope(const unsigned char* payload, size_t length) const {
    ordered_json head;
    head["data_type"] = data_type_;
    head["user_type"] = user_type_;
    head["length"] = int32_t(length);
    const std::string h = head.dump();
    std::vector<unsigned char> out;
    // The 2 is for the NULs, which the header's length leaves out: "hi" as Text gives a 42-byte
    // header saying length 2, and 46 bytes in all.
    out.reserve(h.size() + length + 2);
    appendText(out, h);
    out.push_back(0);
    if (length) out.insert(out.end(), payload, payload + length);
    out.push_back(0);
    return out;
}

std::vector<unsigned char> WSData::serialize() { return envelope(payload_.data(), payload_.size()); }

// Audio and spectrum messages serialize without reading payload_, so this does not change what
// they send.
void WSData::setData(std::vector<unsigned char>& data) {
    if (&data != &payload_) payload_ = data;
}

std::vector<unsigned char> WSData::getDatas() { return payload_; }

WSAudioData::WSAudioData(const CpxBlock* block) : WSData(Text, std::string()) {
    if (!iqblock::readable(block)) throw std::invalid_argument("audio needs a block of samples");
    const size_t n = block->length;
    ordered_json head;
    head["data_type"] = "audio";
    head["channels"] = 1;
    // Counts samples, not bytes: the payload is twice as long.
    head["length"] = uint64_t(n);
    head["sample_rate"] = uint64_t(block->samplerate);
    const std::string h = head.dump();
    message_.resize(h.size() + 1 + 2 * n + 1);
    memcpy(message_.data(), h.data(), h.size());
    unsigned char* o = message_.data() + h.size();
    *o++ = 0;
    // In pieces, so that blocks of integer samples need no copy of their size.
    TYPECPX tmp[1024];
    for (size_t first = 0; first < n; first += 1024) {
        const size_t count = std::min<size_t>(1024, n - first);
        const TYPECPX* s;
        if (block->type == CF32) {
            s = static_cast<const TYPECPX*>(channelData(block, 0)) + first;
        } else {
            iqblock::readCF32(block, 0, first, count, tmp);
            s = tmp;
        }
        for (size_t k = 0; k < count; ++k) {
            // Only the real part is sent. 0.5 becomes 16383, bytes 3F FF; -0.5 becomes -16383,
            // which as unsigned is C001, bytes C0 01.
            const uint16_t v = uint16_t(iqblock::toCS16Value(s[k].re));
            *o++ = uint8_t(v >> 8);
            *o++ = uint8_t(v);
        }
    }
    *o = 0;
}

std::vector<unsigned char> WSAudioData::serialize() { return message_; }

WSSpectrumData::WSSpectrumData(const CpxBlock* block, int fftSize, int channel)
    : WSData(Text, std::string()), n_(fftSize), level_kind_(false) {
    // Must precede the division below, which a zero size would break.
    if (fftSize < 1) throw std::invalid_argument("FFT size below 1");
    if (!iqblock::readable(block)) throw std::invalid_argument("spectrum needs a block of samples");
    if (channel < 0 || channel >= block->channels) throw std::invalid_argument("no such channel");
    // Whole rows only: 5000 samples at size 2048 give 2 rows and leave 904 unused; 100000 would
    // give 48 and are cut to 4.
    rows_ = int(std::min<uint32_t>(block->length / uint32_t(fftSize), kMaxRows));
    if (rows_ < 1) throw std::invalid_argument("block shorter than the FFT size");
    sample_rate_ = uint64_t(block->samplerate);
    centre_ = block->center_freq;
    const size_t count = size_t(rows_) * size_t(n_);
    // Allocated after the checks, because a constructor that throws runs no destructor to free it.
    buffer_ = static_cast<float*>(alignedAlloc(count * sizeof(TYPECPX)));
    if (!buffer_) throw std::bad_alloc();
    iqblock::readCF32(block, size_t(channel), 0, count, reinterpret_cast<TYPECPX*>(buffer_));
}

WSSpectrumData::WSSpectrumData(const float* levels, int n, unsigned long sampleRate, long centre)
    : WSData(Text, std::string()), n_(n), sample_rate_(sampleRate), centre_(centre), level_kind_(true) {
    if (n < 1) throw std::invalid_argument("level row shorter than 1");
    if (!levels) throw std::invalid_argument("no levels");
    buffer_ = static_cast<float*>(alignedAlloc(size_t(n) * sizeof(float)));
    if (!buffer_) throw std::bad_alloc();
    memcpy(buffer_, levels, size_t(n) * sizeof(float));
}

WSSpectrumData::~WSSpectrumData() { free(buffer_); }

std::vector<float> WSSpectrumData::levels() const {
    const size_t n = size_t(n_);
    // The flag decides how buffer_ is read: n floats here, rows of complex samples below. The
    // average is not cached, so each call repeats the transforms.
    if (level_kind_) return std::vector<float>(buffer_, buffer_ + n);

    std::vector<float> acc(n);
    dspfn::averageSpectrumDb(reinterpret_cast<const TYPECPX*>(buffer_), n_, rows_, acc.data());
    return acc;
}

std::vector<unsigned char> WSSpectrumData::serialize() {
    const std::vector<float> L = levels();
    // The seeds are crossed so that the first level within +-160 replaces both. A NaN fails both
    // comparisons and leaves them as they are.
    float lo = 160.0f, hi = -160.0f;
    for (float v : L) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // Wrapping arithmetic: rates and centres come from scripts.
    const uint64_t halfRate = sample_rate_ / 2;
    // A centre of 0 at rate 2000000 wraps below zero as unsigned and converts back to -1000000,
    // written as -1.0 MHz.
    const int64_t fmin = int64_t(uint64_t(centre_) - halfRate);
    const int64_t fmax = int64_t(uint64_t(centre_) + halfRate);

    ordered_json p;
    p["data_type"] = "power_spectrum";
    p["fft_size"] = n_;
    p["sample_rate"] = sample_rate_;
    p["freq_min"] = double(fmin) / 1000000.0;
    p["freq_max"] = double(fmax) / 1000000.0;
    p["minvalue"] = double(lo);
    p["maxvalue"] = double(hi);
    // The reference points into p's own storage, so add no further key to p while it is in use.
    ordered_json& spectrum = p["spectrum"] = ordered_json::array();
    auto& arr = spectrum.get_ref<ordered_json::array_t&>();
    arr.reserve(L.size());
    // Truncated toward zero in floating point: huge levels stay defined.
    for (float v : L) arr.emplace_back(double(std::trunc(100.0f * v)) / 100.0);
    // A level of -47.128 has become -4712 / 100 and is written as -47.12; the dump writes NaN or
    // infinity as null.
    const std::string text = p.dump();
    return envelope(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}
