// JZmqSocket: the script class "ZmqSocket", one ZeroMQ socket (REP, REQ,
// PUB or SUB) bound or connected to one endpoint for texts, sample blocks
// and floats. The socket is io/zmq_link's; this only translates arguments.
#pragma once

#include <duktape.h>

#include <string>

#include "io/zmq_link.h"
#include "js/binding.h"

class JSTask;

class JZmqSocket : public jsbind::ScriptClass<JZmqSocket> {
public:
    static constexpr const char* kScriptName = "ZmqSocket";
    static constexpr const char* kFactoryTag = "ZmqSocket_Ref";
    static constexpr int kConstructorArgs = 2;

    JZmqSocket(duk_context* ctx, JSTask* task) : ctx_(ctx), task_(task) {}
    JZmqSocket(const JZmqSocket&) = delete;
    JZmqSocket& operator=(const JZmqSocket&) = delete;

    static const jsbind::Method* methods();
    // From scripts: (type, endpoint), configured at once; throws the
    // constructor's texts. From native code: an unconfigured object.
    static JZmqSocket* construct(duk_context* ctx, JSTask* task, bool from_native);

    bool configure(const std::string& type, const std::string& endpoint) { return link_.configure(type, endpoint); }
    ZmqLink& link() { return link_; }
    JSTask* task() const { return task_; }

private:
    duk_context* ctx_;
    JSTask* task_;
    ZmqLink link_;
};
