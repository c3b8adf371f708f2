#include "radio/wav_writer.h"

#include "radio/sound_files.h"

bool WavFileWriter::openWavFile(const char* path, int sample_rate, int channels) {
    closeWavFile();
    if (!path || !*path || sample_rate <= 0 || channels < 1 || channels > 2) return false;
    info_ = SF_INFO{};
    info_.samplerate = sample_rate;
    info_.channels = channels;
    info_.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    file_ = openSoundFile(path, SFM_WRITE, &info_);
    if (!file_) return false;
    // Beyond full scale saturates instead of wrapping.
    sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return true;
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
