// CanBus: the script class "CanBus", classic CAN frames on one SocketCAN
// interface. The socket is io/can_bus's CanLink; this only translates
// arguments.
#pragma once

#include <duktape.h>

#include "io/can_bus.h"
#include "js/binding.h"

class JSTask;

class CanBus : public jsbind::ScriptClass<CanBus> {
public:
    static constexpr const char* kScriptName = "CanBus";
    static constexpr const char* kFactoryTag = "CanBus_ref";

    CanBus(duk_context* ctx, JSTask* task) : ctx_(ctx), task_(task) {}
    CanBus(const CanBus&) = delete;
    CanBus& operator=(const CanBus&) = delete;

    static const jsbind::Method* methods();
    // No arguments; any argument throws the constructor's text.
    static CanBus* construct(duk_context* ctx, JSTask* task, bool from_native);

    CanLink& link() { return link_; }
    JSTask* task() const { return task_; }

private:
    duk_context* ctx_;
    JSTask* task_;
    CanLink link_;
};
