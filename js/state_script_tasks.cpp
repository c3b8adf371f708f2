#include "js/state_script_tasks.h"

#include <string>

#include "fsm/state_machine.h"
#include "js/taskset.h"

namespace {

class TaskSetStarter : public StateScriptStarter {
public:
    void startStateScript(const std::string& task_name, const std::string& path,
                          const std::string& context) override {
        // Parent 0, the boot task's id: killing the boot task ends state
        // tasks too. A script that cannot be loaded is the registry's to
        // report; the machine keeps its new state.
        JSTaskSet::getInstance()->createTask(task_name, path.c_str(), {context}, nullptr, nullptr, true, 0);
    }
};

} // namespace

void installStateScriptTasks() {
    static TaskSetStarter starter;
    StateMachine::setScriptStarter(&starter);
}
