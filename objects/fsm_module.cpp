// Module "Machines" and class "StateMachine": translate between scripts and
// the state machines below the script layer.
#include "objects/fsm_module.h"

#include <cstdlib>

#include "fsm/fsm_rep.h"
#include "fsm/state_machine.h"
#include "js/jstask.h"
#include "js/script_values.h"
#include "js/sourceloader.h"
#include "js/vmsystem.h"

using FsmBinding = jsbind::ClassBinding<JFsm>;

TAVEX_BINDING(StateMachine, makeClassBinding<JFsm>);

namespace {

constexpr const char* kMakeParams = "Machines.make(name, path) error check parameters.";
constexpr const char* kPostParams = "StateMachine::postEvent( event_name ) error check parameters.";

} // namespace

// ---------------------------------------------------------------------------
// Handles

JFsm* JFsm::construct(duk_context* ctx, JSTask* task, bool from_native) {
    // A handle without a machine is still a native part: its methods can be called, and isValid,
    // reset and postEvent answer false until setStateMachine gives it one.
    if (from_native || duk_get_top(ctx) == 0) return new JFsm(ctx, task);
    std::string uuid;
    if (!scriptText(ctx, 0, &uuid)) return nullptr;
    // The handle shares the registered machine, so a reset or an event through one handle shows
    // through the others on the same UUID.
    std::shared_ptr<StateMachine> machine = FsmRep::getInstance()->getFSM(uuid);
    if (!machine) return nullptr;
    auto* obj = new JFsm(ctx, task);
    obj->setStateMachine(std::move(machine));
    return obj;
}

// Takes a share of the machine by value and moves it into the handle, so a caller that moves its
// pointer in keeps none.
JFsm* JFsm::createonstack(duk_context* ctx, JSTask* task, std::shared_ptr<StateMachine> machine) {
    auto* obj = new JFsm(ctx, task);
    obj->setStateMachine(std::move(machine));
    return FsmBinding::createonstack(ctx, obj);
}

bool JFsm::reset() {
    // The machine is held for the call: a finalizer run meanwhile cannot
    // take it away.
    std::shared_ptr<StateMachine> m = machine_;
    return m && m->reset();
}

bool JFsm::postEvent(const std::string& name) {
    std::shared_ptr<StateMachine> m = machine_;
    if (!m) return false;
    // The event is handed over to the machine, so each call makes a new one.
    m->postEvent(std::make_unique<FsmEvent>(name), currentStop());
    return true;
}

// Glue between the script stack and JFsm. isValid and reset receive the handle ready made, while
// postEvent takes the bare context and finds the handle itself.
struct FsmScript {
    static duk_ret_t isValid(duk_context* ctx, JFsm& self) {
        duk_push_boolean(ctx, self.isValid());
        return 1;
    }

    static duk_ret_t reset(duk_context* ctx, JFsm& self) {
        duk_push_boolean(ctx, self.reset());
        return 1;
    }

    // Checks its argument count before it looks at `this`: a call without
    // an event is an error on any object.
    static duk_ret_t postEvent(duk_context* ctx) {
        if (duk_get_top(ctx) == 0) throw ScriptError{kPostParams};
        JFsm* self = FsmBinding::self(ctx);
        // An object without a native part answers false, and its event name is not checked.
        if (!self) {
            duk_push_false(ctx);
            return 1;
        }
        std::string name;
        // An empty name is refused with the same text as a missing one.
        if (!scriptText(ctx, 0, &name) || name.empty()) throw ScriptError{kPostParams};
        duk_push_boolean(ctx, self->postEvent(name));
        return 1;
    }
};

const jsbind::Method* JFsm::methods() {
    static const jsbind::Method table[] = {
        method<FsmScript::isValid, jsbind::Unbound::False>("isValid", 0),
        method<FsmScript::reset, jsbind::Unbound::False>("reset", 0),
        method<FsmScript::postEvent>("postEvent"),
        {nullptr, nullptr, 0},
    };
    return table;
}

// ---------------------------------------------------------------------------
// Module

bool FsmModule::fetchDefinition(JSTask* task, const std::string& path, std::string& text) {
    // Only a path that begins as a URL is one: a local name is never handed
    // to the HTTP client.
    if (isUrlPath(path.c_str())) {
        long length = 0;
        // The body belongs to this function and is released with free once it is copied.
        char* body = VMSystem::getInstance()->performHTTPRequest(path.c_str(), nullptr, kUrlTimeoutS, &length);
        if (!body) return false;
        // Copied by length, so zero bytes in the body survive. A length of 0 or below gives an
        // empty text, and the call still answers true.
        text.assign(body, size_t(length > 0 ? length : 0));
        free(body);
        return true;
    }
    SourceLoader* loader = task ? task->getSourceLoader() : nullptr;
    // Without a task there is no loader, so only URLs can be fetched then.
    if (!loader) return false;
    SourceCode* code = loader->loadRelatedResource(path.c_str());
    if (!code) return false;
    const bool has_text = code->getContent() != nullptr;
    // The text is copied before the resource is released below, since the content is reached
    // through code.
    if (has_text) text.assign(code->getContent(), size_t(code->getLength()));
    // Released whether or not it had content; an early return above this line would leave the
    // resource held.
    loader->releaseResource(code);
    return has_text;
}

namespace {

// Builds a machine in three steps: fetch the definition text, create the machine from it, wrap it
// in a script object. The arguments are checked first, so a bad name never causes a file or
// network access.
duk_ret_t fsmMake(duk_context* ctx) {
    if (duk_get_top(ctx) != 2) throw ScriptError{kMakeParams};
    JSTask* task = jsbind::taskOf(ctx);
    if (!task) throw ScriptError{"Machines.make(name, path) internal error"};
    std::string name, path;
    if (!scriptText(ctx, 0, &name) || name.empty()) throw ScriptError{"Machines.make(name, path) name not valid"};
    // A zero byte would cut the path short: another file than the one named.
    if (!scriptText(ctx, 1, &path) || path.empty() || path.find('\0') != std::string::npos)
        throw ScriptError{"Machines.make(name, path) path not valid"};

    std::string text;
    if (!FsmModule::fetchDefinition(task, path, text))
        throw ScriptError{"Machines.make(name, path) cannot find FSM definition file"};
    std::shared_ptr<StateMachine> machine;
    // Whatever the definition makes create throw becomes one script error, so the script sees the
    // same text for every kind of bad definition.
    try {
        machine = StateMachine::create(name, text);
    } catch (...) {
        throw ScriptError{"Machines.make(name, path) definition file error"};
    }
    // Null means that nothing was pushed, so there is no object to return. On success the new
    // handle is on top of the stack and becomes the result.
    if (!JFsm::createonstack(ctx, task, std::move(machine)))
        throw ScriptError{"Machines.make(name, path) internal error"};
    return 1;
}

const jsbind::Method kFsmModuleMethods[] = {
    {"make", &jsbind::guard<fsmMake>, DUK_VARARGS},
    {nullptr, nullptr, 0},
};

} // namespace

const jsbind::Method* FsmModule::methods() { return kFsmModuleMethods; }

TAVEX_BINDING(Machines, makeModuleBinding<FsmModule>);
