// JHub: the script class "Hub", a fan-out of one sample stream (a receiver,
// a named sample queue or a channel of a DDC bank) into named sample queues.
// The fan-out is a StreamHub registered in StreamHubs, so other tasks find
// it by its key; hubs outlive the script objects. The output ports an
// object added outlive it too, unless its hub was stopped last: then they
// go with it; the rest go when their task ends. A hub over a queue, and each
// output port, hold a share of the queue they read or fill: deleting a
// named queue or releasing a channel never frees a queue under a hub
// thread (a port over a deleted queue gives it back itself).
#pragma once

#include <duktape.h>

#include <memory>
#include <string>
#include <vector>

#include "base/sample_queue.h"
#include "js/binding.h"
#include "radio/iq_queue.h"
#include "radio/radiodevice.h"
#include "radio/streamhub.h"

class JSTask;

class JHub : public jsbind::ScriptClass<JHub> {
public:
    static constexpr const char* kScriptName = "Hub";
    static constexpr const char* kFactoryTag = "Hub";

    JHub(duk_context* ctx, JSTask* task);
    // Leaves the hub registered and running. Its output ports are deleted
    // when stopHub was its last request (or its task is ending), else they
    // are left to the task.
    virtual ~JHub();
    JHub(const JHub&) = delete;
    JHub& operator=(const JHub&) = delete;

    static const jsbind::Method* methods();
    static JHub* construct(duk_context* ctx, JSTask* task, bool from_native);
    static JHub* createonstack(duk_context* ctx, JSTask* task);
    // The per-task binding: the output ports a task made are the task's;
    // when its bindings end they are unplugged and deleted (their hubs
    // unplug them at a task's end anyway).
    static std::unique_ptr<jsbind::Binding> makeBinding(JSTask* task, duk_context* ctx);

    // The key, or null when no hub is set.
    const char* getID() const { return hub_ ? key_.c_str() : nullptr; }
    // Takes the hub registered under key when no hub is set yet.
    void setID(const char* key);
    bool hasInput() const { return hub_ != nullptr; }
    // Over a receiver, the outputs the task's Hub objects added to this hub
    // start, or stop, taking data, through the hub's arbitration: the stream
    // ends only when no other reader takes data. Without such an output the
    // start goes straight to the receiver and the stop only when nothing
    // takes data. Over a queue, requests to the hub's command queue. False
    // without a hub.
    bool start();
    bool stop();
    // A port delivering into the queue (holding a share of it), accepting
    // data, owned by the task; null without a queue or a hub.
    StreamHubPort* addOutput(std::shared_ptr<IQQueue> queue);
    bool createRadioHub(std::shared_ptr<RadioDevice> radio);
    bool createIQQueueHub(std::shared_ptr<IQQueue> queue);
    // Over a sample queue held by `share` (a channel's queue).
    bool createCpxSampleQueueHub(std::shared_ptr<CpxSampleQueue> queue);

private:
    bool useNewHub(StreamHub* hub);
    // The outputs that Hub objects of the task added to this hub.
    std::vector<StreamHubPort*> taskPorts() const;

    duk_context* ctx_;
    JSTask* task_;
    std::string key_;
    StreamHub* hub_ = nullptr;  // not owned: StreamHubs keeps it
    std::vector<StreamHubPort*> ports_;  // the outputs it added (the task's, see hub.cpp)
    bool stopped_ = false;               // stopHub was the last request
    bool counted_ = false;               // among the users of a hub made over a queue
};
