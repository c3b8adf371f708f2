// The rack front-panel link (simulated on standard output) and the headless
// plotting module.
#pragma once

#include <duktape.h>

#include "js/binding.h"
#include "js/jstask.h"

class Panel : public JSExtender {
public:
    static Panel* getInstance();
    void configure(JSTask* task, duk_context* ctx) override;
    void LCD(const char* text);
    void sendInstructions(const char* text);

private:
    Panel();
};

// "UI": accepts every call and draws nothing, since the system is headless.
struct UIModule {
    static constexpr const char* kScriptName = "UI";
    static constexpr const char* kWrapperName = "DUKUIWrapper";
    static const jsbind::Method* methods();
};
