// The script class "StateMachine" (JFsm), a task's handle on one registered
// state machine, and the module "Machines" that builds machines from
// definition files or URLs. Handles share their machine with the registry:
// a machine stays registered when its handles go.
#pragma once

#include <duktape.h>

#include <memory>
#include <string>

#include "js/binding.h"

class JSTask;
class StateMachine;

class JFsm : public jsbind::ScriptClass<JFsm> {
public:
    static constexpr const char* kScriptName = "StateMachine";
    static constexpr const char* kFactoryTag = "FSM";

    JFsm(duk_context* ctx, JSTask* task) : ctx_(ctx), task_(task) {}
    JFsm(const JFsm&) = delete;
    JFsm& operator=(const JFsm&) = delete;

    static const jsbind::Method* methods();
    // No argument: a handle on no machine; a UUID text: a handle on that
    // registered machine; anything else, or a UUID not registered: no
    // native part.
    static JFsm* construct(duk_context* ctx, JSTask* task, bool from_native);
    // Wraps a new handle on machine in a script object left on the stack;
    // null (nothing pushed) when the class is not registered in ctx.
    static JFsm* createonstack(duk_context* ctx, JSTask* task, std::shared_ptr<StateMachine> machine);

    void setStateMachine(std::shared_ptr<StateMachine> machine) { machine_ = std::move(machine); }
    bool isValid() const { return machine_ != nullptr; }
    // False without a machine, else what the machine's reset answers
    // (false when it has no initial state).
    bool reset();
    // False without a machine; else posts the event and answers true.
    // Errors of the machine (an invalid pattern, a text that cannot be
    // written) leave the call.
    bool postEvent(const std::string& name);

private:
    duk_context* ctx_;
    JSTask* task_;
    std::shared_ptr<StateMachine> machine_;
};

struct FsmModule {
    static constexpr const char* kScriptName = "Machines";
    static constexpr const char* kWrapperName = "DUKFsmWrapper";
    static constexpr long kUrlTimeoutS = 2;
    static const jsbind::Method* methods();

    // The definition text of a file (as the task's own related files
    // resolve) or of an http(s) URL; false when it cannot be had.
    static bool fetchDefinition(JSTask* task, const std::string& path, std::string& text);
};
