// The task-control REST API at "/api/tasks".
#pragma once

#include <string>

#include "system/civetserver.h"

class TasksHandler : public CivetHandler {
public:
    explicit TasksHandler(const char* scripts_dir) : scripts_dir_(scripts_dir ? scripts_dir : "") {}
    bool handleGet(CivetServer* server, mg_connection* conn) override;

private:
    std::string scripts_dir_;
};
