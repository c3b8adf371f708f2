// GIF waterfall of a named sample queue: a worker drains the queue, paints
// fps spectra per second of signal as palette rows and writes every batch
// of at least 8 rows as one GIF file, keeping the newest 64. GET lists the
// images and the scaling as JSON, POST sets the colour range. A folder the
// images cannot go into is said at construction; images that stop reaching
// it later (a full disk) are said once.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/kill_signal.h"
#include "base/log_limit.h"
#include "system/civetserver.h"

class IQQueue;

class GifWaterfallHandler : public CivetHandler {
public:
    static constexpr int kHistory = 64;
    static constexpr int kMinRows = 8;
    static constexpr const char* kDefaultFolder = "/opt/kestro/scripts/wf/";
    static constexpr const char* kDefaultPrefix = "/wf/";

    // fftLength 2..65535 and fftPerSecond >= 1, else std::invalid_argument.
    // A folder that does not exist or cannot be written is said on standard
    // error. Null folder or prefix: the defaults. Starts the worker.
    GifWaterfallHandler(const char* queueName, int fftLength, int fftPerSecond, const char* directory,
                        const char* urlPrefix);
    // Stops the worker (it waits on the queue through a stop signal) and joins it.
    ~GifWaterfallHandler() override;
    GifWaterfallHandler(const GifWaterfallHandler&) = delete;
    GifWaterfallHandler& operator=(const GifWaterfallHandler&) = delete;

    bool handleGet(CivetRequest& request) override;
    bool handlePost(CivetRequest& request) override;

    // Samples a spectrum window may hold whatever rate its blocks claim:
    // "max_window_mib" of section "waterfall" in the configuration file,
    // else 64 MiB.
    static int64_t maxWindowSamples();

    // The status JSON text GET answers.
    std::string status();
    // Applies the POST parameters (null: absent); the reply's JSON text.
    std::string setRange(const std::string* minDB, const std::string* maxDB);
    std::string queueName() const;
    std::string fileName() const { return name_; }

private:
    void worker();
    void writeImage(const uint8_t* pixels, int rows, uint64_t number, float lo, float hi, int64_t centre,
                    float rate);
    // Says the first image of a run of failed writes (err: its errno).
    void sayWrite(bool ok, int err);

    std::shared_ptr<IQQueue> queue_;
    const int n_, per_second_;
    uint8_t palette_[768];
    std::string name_, folder_, prefix_;

    std::mutex mutex_;  // everything below
    float min_db_ = -100.0f, max_db_ = -30.0f;
    float data_min_ = 0, data_max_ = 0;
    int64_t centre_hz_ = 0;
    float sample_rate_ = 0;
    std::deque<std::string> history_;

    // The worker's own.
    bool write_failing_ = false;
    LogLimit write_log_{60000};

    KillSignal stop_;
    std::thread worker_;
};
