// Every script class and module of a task, built in a fixed order when the
// task thread starts and destroyed in reverse order when it ends.
//
// The runtime owns the order (later classes may find earlier ones) and binds
// its own modules; the script classes above it install their makers by name
// before the first task starts (the program's main, or a test's set-up), so
// the runtime never names them.
#pragma once

#include <duktape.h>

#include <memory>
#include <vector>

#include "js/binding.h"

class JSTask;

// Gives the class or module script_name its maker; tasks started afterwards
// bind it at its place in the order. False (and nothing changed) for a name
// the order does not know or one the runtime binds itself.
bool installBinding(const char* script_name, BindingMaker make);

// The maker a task uses for script_name (the runtime's own or the installed
// one); null when there is none.
BindingMaker bindingMaker(const char* script_name);

class TaskBindings {
public:
    TaskBindings(JSTask* task, duk_context* ctx);
    ~TaskBindings();

private:
    std::vector<std::unique_ptr<jsbind::Binding>> bindings_;
};
