// The script module "System": host and machine facts, running programs, the
// task list and a few machine-wide actions.
#pragma once

#include "js/binding.h"

struct SystemModule {
    static constexpr const char* kScriptName = "System";
    static constexpr const char* kWrapperName = "DUKSystemWrapper";
    static const jsbind::Method* methods();
};
