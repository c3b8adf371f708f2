// Script class "TcpSocket": translates between scripts and TcpLink.
#include "objects/tcp_socket.h"

#include <cstdint>
#include <memory>
#include <string>

#include "js/jstask.h"
#include "objects/link_args.h"
#include "objects/link_wait.h"
#include "js/script_values.h"

using TcpBinding = jsbind::ClassBinding<JTcpSocket>;

TAVEX_BINDING(TcpSocket, makeClassBinding<JTcpSocket>);

namespace {

constexpr const char* kTcp = JTcpSocket::kScriptName;

// The next received chunk: one already queued (also after the connection
// ended), else waiting for one (the task marked waiting) while connected.
// Null when not connected and nothing is queued.
std::unique_ptr<LinkChunk> nextChunk(JTcpSocket& self) {
    // Asking the queue before the connection state lets a script read what arrived before the
    // connection ended.
    std::unique_ptr<LinkChunk> c = self.link().getMessage(false);
    if (c) return c;
    // Not connected: a chunk may have come just before the end.
    if (!self.link().isConnected()) return self.link().getMessage(false);
    // Only a connected socket with an empty queue gets here. The stop query is handed on to
    // getMessage so that the wait can end when the task is stopped.
    return linkwait::waiting(self.task(), [&](StopQuery* stop) { return self.link().getMessage(true, stop); });
}

// open() runs on objects without a native part too: they throw only for a
// missing argument.
duk_ret_t openBody(duk_context* ctx) {
    // This test precedes the lookup of the native part, so a missing argument throws on every
    // object, while a complete call on an object without a native part returns false.
    if (duk_get_top(ctx) < 2) throwScriptError("%s::open() error check parameters.", kTcp);
    JTcpSocket* self = TcpBinding::self(ctx);
    if (!self) {
        duk_push_false(ctx);
        return 1;
    }
    const std::string host = linkargs::requireText(ctx, 0);
    // Only the low 16 bits are kept, so 65616 becomes port 80 and -1 becomes 65535.
    const uint16_t port = uint16_t(jsbind::argInt64(ctx, 1) & 0xFFFF);
    // An existing connection is not replaced silently: the script has to call close() first. Host
    // and port have already been converted here, so errors in them are reported before this one.
    if (self->link().isConnected()) throwScriptError("%s::open() close active connection first", kTcp);
    // Connecting can block, so it runs as a wait of the task, just as a read does, and open() gets
    // the stop query. A failed connection is returned as false, not thrown.
    const bool ok =
        linkwait::waiting(self->task(), [&](StopQuery* stop) { return self->link().open(host, port, stop); });
    duk_push_boolean(ctx, ok);
    return 1;
}

} // namespace

// These functions take the native object as an argument, unlike openBody, which looks it up
// itself. Each pushes one value and returns 1 to hand it to Duktape, unless it throws.
struct TcpScript {
    static duk_ret_t close(duk_context* ctx, JTcpSocket& self) {
        // The result is true whether or not there was a connection to close.
        self.link().close();
        duk_push_true(ctx);
        return 1;
    }

    static duk_ret_t isConnected(duk_context* ctx, JTcpSocket& self) {
        duk_push_boolean(ctx, self.link().isConnected());
        return 1;
    }

    static duk_ret_t writeSocket(duk_context* ctx, JTcpSocket& self) {
        // The connection is tested before the argument is read, so an unconnected socket returns
        // false whatever was passed. SerialPort's writePort uses the opposite order.
        if (!self.link().isConnected()) {
            duk_push_false(ctx);
            return 1;
        }
        const std::string text = linkargs::requireText(ctx, 0);
        if (text.empty()) {
            duk_push_false(ctx);
            return 1;
        }
        // queue() runs only if wholeText accepts the text; otherwise the result is false and
        // nothing is queued.
        duk_push_boolean(ctx, self.wholeText(text, "writeSocket") && self.queue(text));
        return 1;
    }

    static duk_ret_t hasData(duk_context* ctx, JTcpSocket& self) {
        duk_push_boolean(ctx, self.link().hasMessage());
        return 1;
    }

    static duk_ret_t readSocket(duk_context* ctx, JTcpSocket& self) {
        // With no chunk the script gets false instead of a text, so it can tell a missing chunk
        // from received data.
        std::unique_ptr<LinkChunk> c = nextChunk(self);
        if (c)
            linkargs::pushChunkText(ctx, c->bytes);
        else
            duk_push_false(ctx);
        return 1;
    }

    // The next chunk as an array; not connected and nothing queued is the
    // method's error.
    static duk_ret_t readArray(duk_context* ctx, JTcpSocket& self, void (*push)(duk_context*, const std::string&),
                               const char* method) {
        std::unique_ptr<LinkChunk> c = nextChunk(self);
        // An array reader has no value that stands for "not connected", so it throws under the
        // name of the method the script called. The check also protects the dereference of c
        // below.
        if (!c) throwScriptError("%s::%s() currently not connected", kTcp, method);
        push(ctx, c->bytes);
        return 1;
    }

    static duk_ret_t readBytes(duk_context* ctx, JTcpSocket& self) {
        // The chosen push function fixes the element type; fetching the chunk and the error are
        // shared with readInt16.
        return readArray(ctx, self, linkargs::pushUint8Array, "readBytes");
    }

    static duk_ret_t readInt16(duk_context* ctx, JTcpSocket& self) {
        return readArray(ctx, self, linkargs::pushUint16Array, "readInt16");
    }

    static duk_ret_t getLastErrorMsg(duk_context* ctx, JTcpSocket&) {
        duk_push_string(ctx, "");
        return 1;
    }
};

const jsbind::Method* JTcpSocket::methods() {
    using jsbind::Unbound;
    // open is bound to openBody, which takes the context alone; the other entries also take the
    // native object. The null entry ends the table.
    static const jsbind::Method table[] = {
        method<openBody>("open"),
        method<TcpScript::close, Unbound::False>("close", 0),
        method<TcpScript::isConnected, Unbound::False>("isConnected", 0),
        method<TcpScript::writeSocket>("writeSocket", 1),
        method<TcpScript::hasData, Unbound::False>("hasData", 0),
        method<TcpScript::readSocket, Unbound::False>("readSocket", 0),
        method<TcpScript::readBytes, Unbound::False>("readBytes", 0),
        method<TcpScript::readInt16, Unbound::False>("readInt16", 0),
        method<TcpScript::getLastErrorMsg>("getLastErrorMsg", 0),
        {nullptr, nullptr, 0},
    };
    return table;
}
