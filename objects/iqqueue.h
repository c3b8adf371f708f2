// JSIQQueue: the script class "JSIQQueue", a task's handle on one named
// sample queue; and the module "Queues" that creates, finds and deletes
// queues by name. The queue is shared (see radio/iq_queue.h): an object keeps
// its queue alive, also after Queues.delete removed the name.
#pragma once

#include <duktape.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/sample_queue.h"
#include "js/binding.h"
#include "radio/iq_queue.h"

class JSTask;

class JSIQQueue : public jsbind::ScriptClass<JSIQQueue> {
public:
    static constexpr const char* kScriptName = "JSIQQueue";
    static constexpr const char* kFactoryTag = "JSIQQueue";
    static constexpr int kConstructorArgs = 1;
    static constexpr int kCommandRequests = 10;

    JSIQQueue(duk_context* ctx, JSTask* task);
    // Stops the bound queue's running worker; the queue stays registered.
    ~JSIQQueue();
    JSIQQueue(const JSIQQueue&) = delete;
    JSIQQueue& operator=(const JSIQQueue&) = delete;

    static const jsbind::Method* methods();
    static JSIQQueue* construct(duk_context* ctx, JSTask* task, bool from_native);
    // A new unbound object wrapped in a script object left on the stack;
    // null (nothing pushed) when the class is not registered in ctx.
    static JSIQQueue* createonstack(duk_context* ctx, JSTask* task);

    void setIQQueue(std::shared_ptr<IQQueue> queue) { queue_ = std::move(queue); }
    std::shared_ptr<IQQueue> getIQQueue() const { return queue_; }
    void setName(const std::string& name) { name_ = name; }
    std::string getName() const { return name_; }
    JSTask* getTask() const { return task_; }

    bool feedWithRx(std::shared_ptr<RadioDevice> radio, uint64_t center_hz, int64_t rate_hz, bool all_channels);
    bool feedWithIQFile(const std::string& path, const FeedFromFileOptions* options);
    // False, with one line on standard error, when the queue has another
    // worker (a receiver or file feeding it, a writer draining it) or the
    // path names no file type.
    bool writeToFile(const std::string& path, int channel);
    // The script's path as the task's loader maps it.
    std::string mapPath(const std::string& path) const;

private:
    duk_context* ctx_;
    JSTask* task_;
    std::string name_ = "no_name";
    std::shared_ptr<IQQueue> queue_;
    std::unique_ptr<StreamControlQueue> commands_;
};

struct QueuesModule {
    static constexpr const char* kScriptName = "Queues";
    static constexpr const char* kWrapperName = "DUKQueuesWrapper";
    static const jsbind::Method* methods();
};
