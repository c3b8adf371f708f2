// The native part both byte-link script classes ("SerialPort", "TcpSocket")
// keep: their name, the link and the rate limit of refused writes. T adds
// only its script names (kScriptName, kFactoryTag) and methods(), so it is
// built as an aggregate over this base.
#pragma once

#include <duktape.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "base/log_limit.h"
#include "js/binding.h"
#include "objects/link_wait.h"
#include "js/script_values.h"

template <typename T, typename Link>
class LinkClass : public jsbind::ScriptClass<T> {
public:
    static constexpr int kConstructorArgs = 1;

    LinkClass(JSTask* task, std::string name) : task_(task), name_(std::move(name)) {}

    // A native part only for a name string (or from native code).
    static T* construct(duk_context* ctx, JSTask* task, bool from_native) {
        if (from_native) return new T{{task, "no_name"}};
        std::string name;
        if (duk_get_top(ctx) < 1 || !scriptText(ctx, 0, &name)) return nullptr;
        return new T{{task, std::move(name)}};
    }

    JSTask* task() const { return task_; }
    Link& link() { return link_; }
    const std::string& getName() const { return name_; }
    void setName(const std::string& name) { name_ = name; }

    // False, with one rate-limited line, for a text holding a NUL: it is
    // sent up to its first NUL and would reach the other end cut short, so
    // none of it goes. `method` names the refusing method.
    bool wholeText(const std::string& text, const char* method) {
        const size_t len = strlen(text.c_str());
        if (len == text.size()) return true;
        refusals_.print(stderr, "%s::%s() text of %zu bytes holds a NUL at byte %zu: not sent\n", T::kScriptName,
                        method, text.size(), len);
        return false;
    }

    // Queues bytes for the writer, waiting (the task marked waiting) while
    // the write queue is full.
    bool queue(std::string bytes) {
        if (!link_.writeQueueFull()) return link_.post(std::move(bytes), task_);
        return linkwait::waiting(task_, [&](StopQuery* stop) { return link_.post(std::move(bytes), stop); });
    }

private:
    JSTask* task_;
    std::string name_;
    Link link_;
    LogLimit refusals_{LogLimit::kIntervalMs, LogLimit::kRefusalBurst};
};
