// JSSerialPort: the script class "SerialPort", a raw byte link over a serial
// device (see io/serial_link.h). Waiting reads mark the task waiting and end
// with "Task killed" when the task is killed.
#pragma once

#include <duktape.h>

#include <string>

#include "base/log_limit.h"
#include "io/serial_link.h"
#include "js/binding.h"

class JSTask;

class JSSerialPort : public jsbind::ScriptClass<JSSerialPort> {
public:
    static constexpr const char* kScriptName = "SerialPort";
    static constexpr const char* kFactoryTag = "JSerialPort";
    static constexpr int kConstructorArgs = 1;

    JSSerialPort(JSTask* task, std::string name) : task_(task), name_(std::move(name)) {}

    static const jsbind::Method* methods();
    // A native part only for a name string (or from native code).
    static JSSerialPort* construct(duk_context* ctx, JSTask* task, bool from_native);

    JSTask* task() const { return task_; }
    SerialLink& link() { return link_; }
    const std::string& getName() const { return name_; }
    void setName(const std::string& name) { name_ = name; }
    // Texts writePort refused.
    LogLimit& refusals() { return refusals_; }

private:
    JSTask* task_;
    std::string name_;
    SerialLink link_;
    LogLimit refusals_{LogLimit::kIntervalMs, LogLimit::kRefusalBurst};
};
