#include "system/web/tasks_handler.h"

#include <nlohmann/json.hpp>

#include "js/taskset.h"

bool TasksHandler::handleGet(CivetServer*, mg_connection* conn) {
    nlohmann::ordered_json tasks = nlohmann::ordered_json::array();
    std::vector<TaskDescriptor*>* list = JSTaskSet::getInstance()->getTaskDef();
    for (TaskDescriptor* d : *list) {
        tasks.push_back({{"tid", d->tid}, {"name", d->name}, {"state", int(d->state)}, {"running_ms", d->running_ms}});
        delete d;
    }
    delete list;
    nlohmann::ordered_json body = {{"tasks", tasks}};
    civetReply(conn, 200, "application/json", body.dump());
    return true;
}
