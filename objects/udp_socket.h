// JUdEndpoint: the script class "UDPSocket", datagrams to one fixed IPv4
// destination (see io/udp_iq_sender.h): sample blocks, byte arrays, texts.
#pragma once

#include <duktape.h>

#include <cstdint>
#include <memory>
#include <string>

#include "io/udp_iq_sender.h"
#include "js/binding.h"

class JSTask;

class JUdEndpoint : public jsbind::ScriptClass<JUdEndpoint> {
public:
    static constexpr const char* kScriptName = "UDPSocket";
    static constexpr const char* kFactoryTag = "UDPSocket";
    static constexpr int kConstructorArgs = 2;

    explicit JUdEndpoint(JSTask* task) : task_(task) {}

    static const jsbind::Method* methods();
    // new UDPSocket(host, port[, multicast]); throws for missing or wrong
    // arguments. From native code: an object without sender (configure).
    static JUdEndpoint* construct(duk_context* ctx, JSTask* task, bool from_native);

    // Builds the sender; false when there is one.
    bool configure(const std::string& host, uint16_t port, bool multicast);
    // Null after close().
    UdpIqSender* sender() { return sender_.get(); }
    void close() { sender_.reset(); }

private:
    JSTask* task_;
    std::unique_ptr<UdpIqSender> sender_;
};
