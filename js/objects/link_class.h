// The native part both byte-link script classes ("SerialPort", "TcpSocket")
// keep: their name, the link and the rate limit of refused writes. T names
// its script class (kScriptName, kFactoryTag) and its methods().
#pragma once

#include <duktape.h>

#include <string>
#include <utility>

#include "base/log_limit.h"
#include "js/binding.h"
#include "js/script_values.h"

class JSTask;

template <typename T, typename Link>
class LinkClass : public jsbind::ScriptClass<T> {
public:
    static constexpr int kConstructorArgs = 1;

    LinkClass(JSTask* task, std::string name) : task_(task), name_(std::move(name)) {}

    // A native part only for a name string (or from native code).
    static T* construct(duk_context* ctx, JSTask* task, bool from_native) {
        if (from_native) return new T(task, "no_name");
        std::string name;
        if (duk_get_top(ctx) < 1 || !scriptText(ctx, 0, &name)) return nullptr;
        return new T(task, name);
    }

    JSTask* task() const { return task_; }
    Link& link() { return link_; }
    const std::string& getName() const { return name_; }
    void setName(const std::string& name) { name_ = name; }
    // Texts the write method refused.
    LogLimit& refusals() { return refusals_; }

private:
    JSTask* task_;
    std::string name_;
    Link link_;
    LogLimit refusals_{LogLimit::kIntervalMs, LogLimit::kRefusalBurst};
};
