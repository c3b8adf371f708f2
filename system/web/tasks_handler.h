// The task-control REST API at "/api/tasks": GET lists the whole system as
// JSON, POST runs a script from the scripts folder or kills a task, PUT
// stores an uploaded script there.
#pragma once

#include <cstdint>
#include <string>

#include "system/civetserver.h"

class TasksHandler : public CivetHandler {
public:
    static constexpr size_t kReadBytes = 131072;
    static constexpr size_t kMaxScriptName = 1000;
    static constexpr uint64_t kDefaultMaxUploadBytes = 4u << 20;

    // Bodies declared longer than maxUploadBytes get 413 unread.
    explicit TasksHandler(const char* scriptsDirectory, uint64_t maxUploadBytes = kDefaultMaxUploadBytes);

    bool handleGet(CivetRequest& request) override;
    bool handlePost(CivetRequest& request) override;
    bool handlePut(CivetRequest& request) override;

    // The status document: tasks, receivers, named queues, mailboxes and
    // shared stores, each read through its registry's own locking.
    static std::string statusJson();
    // "state_name" of a task state number ("tsUnknown" outside 0 to 7).
    static const char* stateName(int state);
    // "running_time": seconds through single precision (1500 ms gives 1.5).
    static double runningTimeSeconds(int64_t ms) { return double(float(double(ms) / 1000.0)); }

private:
    void replyStatus(mg_connection* conn);
    std::string scripts_dir_;
    uint64_t max_upload_bytes_;
};
