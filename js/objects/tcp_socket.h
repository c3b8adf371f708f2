// JTcpSocket: the script class "TcpSocket", a TCP client link (see
// io/tcp_link.h). Waiting reads mark the task waiting and end with "Task
// killed" when the task is killed, or when the connection ends with nothing
// received.
#pragma once

#include <duktape.h>

#include <string>

#include "base/log_limit.h"
#include "io/tcp_link.h"
#include "js/binding.h"

class JSTask;

class JTcpSocket : public jsbind::ScriptClass<JTcpSocket> {
public:
    static constexpr const char* kScriptName = "TcpSocket";
    static constexpr const char* kFactoryTag = "TcpSocket";
    static constexpr int kConstructorArgs = 1;

    JTcpSocket(JSTask* task, std::string name) : task_(task), name_(std::move(name)) {}

    static const jsbind::Method* methods();
    // A native part only for a name string (or from native code).
    static JTcpSocket* construct(duk_context* ctx, JSTask* task, bool from_native);

    JSTask* task() const { return task_; }
    TcpLink& link() { return link_; }
    const std::string& getName() const { return name_; }
    void setName(const std::string& name) { name_ = name; }
    // Texts writeSocket refused.
    LogLimit& refusals() { return refusals_; }

private:
    JSTask* task_;
    std::string name_;
    TcpLink link_;
    LogLimit refusals_{LogLimit::kIntervalMs, LogLimit::kRefusalBurst};
};
