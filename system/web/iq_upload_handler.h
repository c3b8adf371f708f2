// PUT endpoint that pushes one serialised sample block per request into a
// named queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/log_limit.h"
#include "system/civetserver.h"

class IQQueue;

class IQUploadHandler : public CivetHandler {
public:
    static constexpr uint64_t kDefaultMaxUploadMiB = 64;
    static constexpr size_t kReadBytes = 131072;

    explicit IQUploadHandler(const char* queueName);
    ~IQUploadHandler() override;

    bool handlePut(CivetRequest& request) override;

    // Bodies above this get 413 before anything is allocated. Unless set,
    // "max_upload_mib" of section "http_server" in the configuration file.
    static void setMaxUploadBytes(uint64_t bytes) { max_upload_bytes_ = bytes; }
    static uint64_t maxUploadBytes();
    // The setting of that file; the default when absent or not a whole
    // number of MiB from 1 to 4096 (with a warning).
    static uint64_t loadMaxUploadBytes(const std::string& confPath);

    // Sample bytes the queue may hold, counting uploads still arriving:
    // "upload_queue_mib" of section "http_server", else 128 MiB.
    static uint64_t maxQueueBytes();

private:
    // Books `bytes` for an upload; false when the queue would then hold
    // more than maxQueueBytes().
    bool book(uint64_t bytes);
    void unbook(uint64_t bytes);

    std::shared_ptr<IQQueue> queue_;
    std::string name_;
    LogLimit full_log_;  // uploads to a queue nobody drains
    std::mutex booking_;
    uint64_t arriving_ = 0;  // bytes of uploads being read, under booking_
    static std::atomic<uint64_t> max_upload_bytes_;  // 0: not read yet
};
