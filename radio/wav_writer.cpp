#include "radio/wav_writer.h"

#include <emmintrin.h>

#include <chrono>

#include "radio/sound_files.h"

void floatToPcm16(const float* in, size_t values, int16_t* out) {
    // The conversion rounds by the current mode, as the library's does.
    const __m128 scale = _mm_set1_ps(2147483648.0f);
    size_t k = 0;
    for (; k + 8 <= values; k += 8) {
        __m128i q[2];
        for (int j = 0; j < 2; j++) {
            const __m128 y = _mm_mul_ps(_mm_loadu_ps(in + k + 4 * j), scale);
            // At or above 2^31 the conversion gives INT32_MIN: flip it to
            // INT32_MAX. NaN stays INT32_MIN.
            const __m128i over = _mm_castps_si128(_mm_cmpge_ps(y, scale));
            q[j] = _mm_srai_epi32(_mm_xor_si128(_mm_cvtps_epi32(y), over), 16);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packs_epi32(q[0], q[1]));
    }
    for (; k < values; k++) {
        const float y = in[k] * 2147483648.0f;
        int32_t v = _mm_cvtss_si32(_mm_set_ss(y));
        if (y >= 2147483648.0f) v = INT32_MAX;
        out[k] = int16_t(v >> 16);
    }
}

SNDFILE* createWav16(const char* path, int rate, int channels, std::string* why) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // A regular file only (or a new one), created as data: 0644 less the umask.
    const char* reason = "";
    SNDFILE* file = openSoundFile(path, SFM_WRITE, &info, &reason);
    if (!file) {
        if (why) *why = reason ? reason : "";
        return nullptr;
    }
    // Beyond full scale saturates instead of wrapping.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return file;
}

bool WavFileWriter::openWavFile(const char* path, int sample_rate, int channels) {
    closeWavFile();
    if (!path || !*path || sample_rate <= 0 || channels < 1 || channels > 2) return false;
    SNDFILE* file = createWav16(path, sample_rate, channels);
    if (!file) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        file_ = file;
        channels_ = channels;
    }
    exithold::add(this);
    return true;
}

bool WavFileWriter::addSamples(const float* frames, size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_ || !frames || count == 0) return false;
    return sf_writef_float(file_, frames, sf_count_t(count)) > 0;
}

bool WavFileWriter::closeWavFile() {
    exithold::WriteScope closing;
    exithold::remove(this);
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) {
        sf_write_sync(file_);
        sf_close(file_);
    }
    file_ = nullptr;
    return false;
}

void WavFileWriter::finishForExit() {
    // A write under way is one call: it ends soon. The lock is kept, so
    // nothing is written behind the header.
    if (!exithold::lockFor(mutex_, exithold::kFinishLockMs) || !file_) return;
    sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    sf_write_sync(file_);
}
