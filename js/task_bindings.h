// Every script class and module of a task, built in a fixed order when the
// task thread starts and destroyed in reverse order when it ends.
#pragma once

#include <duktape.h>

#include <memory>
#include <vector>

#include "js/binding.h"

class JSTask;

class TaskBindings {
public:
    TaskBindings(JSTask* task, duk_context* ctx);
    ~TaskBindings();

private:
    std::vector<std::unique_ptr<jsbind::Binding>> bindings_;
};
