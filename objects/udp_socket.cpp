// Script class "UDPSocket": translates between scripts and UdpIqSender.
#include "objects/udp_socket.h"

#include <cstdint>
#include <cstring>

#include "js/jstask.h"
#include "objects/iqdata.h"
#include "objects/link_args.h"
#include "js/script_values.h"

// Lets scripts send datagrams to one destination that is fixed when the object is built. The
// constructor checks its arguments and gives host, port and multicast flag to configure, which
// builds the sender; the send methods turn a sample block, a byte array or a text into a call on
// that sender and push its boolean result. close drops the sender while the object lives on, so
// each send method fetches the pointer anew, tests it for null and then answers false instead of
// throwing.
TAVEX_BINDING(UDPSocket, makeClassBinding<JUdEndpoint>);

namespace {
constexpr const char* kUdp = JUdEndpoint::kScriptName;
}

JUdEndpoint* JUdEndpoint::construct(duk_context* ctx, JSTask* task, bool from_native) {
    if (from_native) return new JUdEndpoint(task);
    // The argument checks all come before the new below, so a refused call leaves no object
    // behind.
    if (duk_get_top(ctx) < 2) throwScriptError("Class %s : constructor expects arguments ", kUdp);
    std::string host;
    if (!scriptText(ctx, 0, &host)) throwScriptError("Class %s : constructor expects a String as first argument", kUdp);
    const int64_t port = jsbind::argInt64(ctx, 1);
    if (port < 1) throwScriptError("Class %s : constructor expects a number as second argument", kUdp);
    // Only a real boolean true selects multicast; a number 1 or a text in third place leaves it
    // false without an error.
    const bool multicast = duk_get_top(ctx) >= 3 && duk_is_boolean(ctx, 2) && duk_get_boolean(ctx, 2);
    JUdEndpoint* self = new JUdEndpoint(task);
    self->configure(host, uint16_t(port & 0xFFFF), multicast);
    return self;
}

bool JUdEndpoint::configure(const std::string& host, uint16_t port, bool multicast) {
    // The destination is set once: with a sender present nothing changes, and only after close can
    // a new one be built.
    if (sender_) return false;
    sender_ = std::make_unique<UdpIqSender>(host, port, multicast);
    return true;
}

struct UdpScript {
    static duk_ret_t sendIQ(duk_context* ctx, JUdEndpoint& self) {
        const duk_idx_t n = duk_get_top(ctx);
        if (n < 1) throwScriptError("Runtime Error %s::sendIQ( IQData ) needs IQData parameter", kUdp);
        const int channel = n >= 2 ? jsbind::argInt(ctx, 1) : 0;
        const int64_t format = n >= 3 ? jsbind::argInt64(ctx, 2) : 0;
        // Compared while still a 64-bit integer, so the cast to Format below only ever sees one of
        // the two known values.
        if (format != UdpIqSender::kCF32 && format != UdpIqSender::kCS16)
            throwScriptError("Runtime Error %s::sendIQ( IQData , channel, format) invalid format ! 0=CF32 , 1=CS16",
                             kUdp);
        IQData* iq = IQData::popfromstack(ctx, 0);
        UdpIqSender* sender = self.sender();
        // Without a sender the block is not even fetched. A missing object, sender or block ends
        // as false, not as an error.
        CpxBlock* block = iq && sender ? iq->getDataRef(true) : nullptr;
        duk_push_boolean(ctx, block && sender->sendIQ(block, channel, UdpIqSender::Format(format)));
        return 1;
    }

    static duk_ret_t sendBytes(duk_context* ctx, JUdEndpoint& self) {
        std::string bytes;
        if (duk_get_top(ctx) < 1 || !linkargs::byteArray(ctx, 0, &bytes))
            throwScriptError("%s.writeBytes() error check parameters.", kUdp);
        UdpIqSender* sender = self.sender();
        duk_push_boolean(ctx, sender && sender->send(bytes.data(), bytes.size()));
        return 1;
    }

    static duk_ret_t sendString(duk_context* ctx, JUdEndpoint& self) {
        if (duk_get_top(ctx) < 1 || duk_get_length(ctx, 0) == 0)
            throwScriptError("%s.sendString() error check parameters.", kUdp);
        std::string text;
        // Only the text before the first zero byte is sent: "ab\0cd" goes out as 2 bytes. A text
        // that begins with a zero byte has length 0 here and gives false without a send.
        const size_t len = scriptText(ctx, 0, &text) ? strlen(text.c_str()) : 0;
        UdpIqSender* sender = self.sender();
        duk_push_boolean(ctx, len > 0 && sender && sender->send(text.data(), len));
        return 1;
    }

    static duk_ret_t close(duk_context* ctx, JUdEndpoint& self) {
        self.close();
        duk_push_true(ctx);
        return 1;
    }
};

const jsbind::Method* JUdEndpoint::methods() {
    using jsbind::Unbound;
    // Static because the caller receives a bare pointer to it; the null row marks its end.
    static const jsbind::Method table[] = {
        method<UdpScript::sendIQ, Unbound::False>("sendIQ"),
        method<UdpScript::sendBytes>("sendBytes"),
        method<UdpScript::sendString>("sendString"),
        method<UdpScript::close, Unbound::False>("close", 0),
        {nullptr, nullptr, 0},
    };
    return table;
}
