#include "radio/wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

SNDFILE* createWav16(const char* path, int rate, int channels, std::string* why) {
    // libsndfile would create the file with 0666: recordings are data.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (why) *why = strerror(errno);
        return nullptr;
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);  // closes fd, also on failure
    if (!file) {
        if (why) *why = sf_strerror(nullptr);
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
