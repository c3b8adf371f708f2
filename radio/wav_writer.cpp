#include "radio/wav_writer.h"

#include "radio/sound_files.h"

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
    file_ = createWav16(path, sample_rate, channels);
    channels_ = channels;
    return file_ != nullptr;
}

bool WavFileWriter::addSamples(const float* frames, size_t count) {
    if (!file_ || !frames || count == 0) return false;
    return sf_writef_float(file_, frames, sf_count_t(count)) > 0;
}

bool WavFileWriter::closeWavFile() {
    if (file_) {
        sf_write_sync(file_);
        sf_close(file_);
    }
    file_ = nullptr;
    return false;
}
