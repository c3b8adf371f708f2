// A WAV file of 16-bit PCM samples written from interleaved floats (full
// scale 1.0): one channel for real samples, two for I and Q.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/exit_hold.h"
#include "radio/wav_rf64.h"

// Creates (or truncates) path as a WAV file of 16-bit PCM samples at rate
// with 1 or 2 channels, mode 0644 less the umask; floats beyond full scale
// saturate. Null on failure, with the reason in why when given. With
// keep_fd, see openSoundFile.
SNDFILE* createWav16(const char* path, int rate, int channels, std::string* why = nullptr, int* keep_fd = nullptr);

// Floats (full scale 1.0) to 16-bit PCM: x * 32767 rounded to the nearest
// integer (ties to even), limited to -32768..32767; NaN gives 0. One scale
// with the 16-bit receivers (value / 32767) and the WAV readers, so 16-bit
// samples that pass through floats come back unchanged. Converting here
// and writing shorts also saves the library's small buffer and a write(2)
// for every 8 KiB.
void floatToPcm16(const float* in, size_t values, int16_t* out);

// Writes `frames` frames of `channels` interleaved floats through
// floatToPcm16; the frames written.
size_t writePcm16Frames(SNDFILE* file, const float* frames, size_t count, int channels);

// A 16-bit PCM WAV file being written: the library's WAV file, which
// becomes RF64 when it is closed past the RIFF limit (see wav_rf64.h).
class Wav16File {
public:
    Wav16File() = default;
    ~Wav16File() { close(); }
    Wav16File(const Wav16File&) = delete;
    Wav16File& operator=(const Wav16File&) = delete;

    // Closes the file open so far, then creates path (see createWav16).
    bool create(const char* path, int rate, int channels, std::string* why = nullptr);
    bool isOpen() const { return file_ != nullptr; }
    int channels() const { return file_ ? channels_ : 0; }
    // Frames of interleaved floats (through floatToPcm16) or of 16-bit
    // samples; the frames written, 0 without a file.
    size_t write(const float* frames, size_t count);
    size_t write(const int16_t* frames, size_t count);
    // The library's text for the open file's last error; "" without a file.
    std::string lastError();
    // Writes the final header and closes. False, after one line, when the
    // file could not be finished right (its sizes are then wrong).
    bool close();
    // For the program's forced end: the header as it stands now, with no
    // long work (a file past the RIFF limit that cannot become RF64 at once
    // is said and left); the file stays open and nothing more is written.
    void finishNow();

private:
    // Past the RIFF limit: the header becomes RF64. False after one line.
    bool finishLarge(Rf64Room room);

    SNDFILE* file_ = nullptr;
    int fd_ = -1;  // the same file, kept for the header past the RIFF limit
    int channels_ = 0;
    uint64_t frames_ = 0;
    std::string path_;
};

// While a file is open its header is also written when the program ends by
// force (see base/exit_hold.h).
class WavFileWriter : private exithold::Finisher {
public:
    WavFileWriter() = default;
    ~WavFileWriter() override { closeWavFile(); }
    WavFileWriter(const WavFileWriter&) = delete;
    WavFileWriter& operator=(const WavFileWriter&) = delete;

    // Closes the file open so far (which stays complete), then creates path;
    // true when it is open, else why (when given) says why not.
    bool openWavFile(const char* path, int sample_rate, int channels, std::string* why = nullptr);
    // The open file's channel count, 0 without a file.
    int getChannelCount() const { return wav_.channels(); }
    // Writes `frames` frames of interleaved floats; true when at least one
    // frame was written.
    bool addSamples(const float* frames, size_t count);
    // Writes `count` frames of interleaved floats (through floatToPcm16) or
    // of 16-bit samples; the frames written, 0 without a file.
    size_t writeFrames(const float* frames, size_t count);
    size_t writeFrames(const int16_t* frames, size_t count);
    // The library's text for the open file's last error; "" without a file.
    std::string lastError();
    // Closes the file (writing its final header); always false.
    bool closeWavFile();
    // False when the last close could not finish its file (said then).
    bool closedWhole() const { return closed_whole_; }

private:
    void finishForExit() override;

    std::mutex mutex_;  // the file against the forced end's header
    Wav16File wav_;
    bool closed_whole_ = true;
};
