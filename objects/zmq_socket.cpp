// Script class "ZmqSocket": translates between scripts and ZmqLink.
#include "objects/zmq_socket.h"

#include <memory>
#include <string>

#include "js/jstask.h"
#include "objects/iqdata.h"
#include "objects/link_wait.h"
#include "objects/object_methods.h"
#include "js/script_values.h"

TAVEX_BINDING(ZmqSocket, makeClassBinding<JZmqSocket>);

// Script calls are checked in order: exactly two arguments, text in both, then configure. The
// first failure throws its own message, so an object that reaches a script has its link already
// configured.
JZmqSocket* JZmqSocket::construct(duk_context* ctx, JSTask* task, bool from_native) {
    if (from_native) return new JZmqSocket(ctx, task);
    if (duk_get_top(ctx) != 2) throwScriptError("Class %s : constructor expects arguments ", kScriptName);
    std::string type, endpoint;
    if (!scriptText(ctx, 0, &type))
        throwScriptError("Class %s : constructor expects a String as first argument", kScriptName);
    if (!scriptText(ctx, 1, &endpoint))
        throwScriptError("Class %s : constructor expects a String as second argument", kScriptName);
    // The unique_ptr owns the object until configure has succeeded; only then does release pass it
    // to the caller.
    std::unique_ptr<JZmqSocket> obj(new JZmqSocket(ctx, task));
    if (!obj->configure(type, endpoint))
        throwScriptError("Class %s : configuration failed, check console", kScriptName);
    return obj.release();
}

namespace {

// A receive waits only when called with exactly the boolean true.
bool blockingArg(duk_context* ctx) { return duk_get_top(ctx) == 1 && duk_is_boolean(ctx, 0) && duk_get_boolean(ctx, 0); }

// Blocks go back through CpxBlockFree, not delete; unique_ptr skips the call when it holds null.
struct CpxBlockDeleter {
    void operator()(CpxBlock* b) const { CpxBlockFree(b); }
};
using BlockPtr = std::unique_ptr<CpxBlock, CpxBlockDeleter>;

duk_ret_t sendString(duk_context* ctx, JZmqSocket& self) {
    std::string text;
    // A missing or unusable first argument gives false without reaching the link; further
    // arguments are ignored.
    if (duk_get_top(ctx) < 1 || !scriptText(ctx, 0, &text)) {
        duk_push_false(ctx);
        return 1;
    }
    // Zero counts as success; only a negative result from the link becomes false.
    duk_push_boolean(ctx, self.link().sendText(text) >= 0);
    return 1;
}

duk_ret_t receiveString(duk_context* ctx, JZmqSocket& self) {
    const bool blocking = blockingArg(ctx);
    std::string text;
    // A blocking receive runs inside linkwait::waiting, which supplies the StopQuery that the link
    // is given; the other form calls the link directly.
    if (blocking)
        text = linkwait::waiting(self.task(), [&](StopQuery* stop) {
            return self.link().rcvText(std::string::npos, true, stop);
        });
    else
        text = self.link().rcvText(std::string::npos, false);
    pushOutsideText(ctx, text);
    return 1;
}

// Takes self as a pointer, so a null one is answered here: it gives -1, as do an argument count
// other than one, a value that is no IQData and an IQData without a block.
duk_ret_t sendIQ(duk_context* ctx, JZmqSocket* self) {
    IQData* iq = duk_get_top(ctx) == 1 ? IQData::popfromstack(ctx, 0) : nullptr;
    CpxBlock* block = iq ? iq->getDataRef(false) : nullptr;
    duk_push_int(ctx, self && block ? self->link().sendIQ(block) : -1);
    return 1;
}

duk_ret_t receiveIQ(duk_context* ctx, JZmqSocket& self) {
    JSTask* task = self.task();
    if (!task) return 0;
    // Must be read before createonstack: the new object raises the stack top from 1 to 2, and a
    // call with true would no longer pass as blocking.
    const bool blocking = blockingArg(ctx);
    // The object first: a heap too full for it must not drop a message.
    IQData* iq = IQData::createonstack(ctx, task);
    if (!iq) return 0;
    BlockPtr block = blocking ? linkwait::waiting(task, [&](StopQuery* stop) {
        return BlockPtr(self.link().rcvIQ(true, stop));
    })
                              : BlockPtr(self.link().rcvIQ(false));
    // The release hands the block to the IQData. When nothing was received the script still gets
    // the object, with no block set here.
    if (block) iq->setIQData(block.release());
    return 1;
}

duk_ret_t receiveFloat(duk_context* ctx, JZmqSocket& self) {
    const bool blocking = blockingArg(ctx);
    const float v = blocking ? linkwait::waiting(self.task(), [&](StopQuery* stop) {
        return self.link().rcvFloat(true, stop);
    })
                             : self.link().rcvFloat(false);
    duk_push_number(ctx, double(v));
    return 1;
}

}  // namespace

const jsbind::Method* JZmqSocket::methods() {
    using jsbind::Unbound;
    // Static, so the returned pointer outlives the call; the null entry marks the end.
    static const jsbind::Method table[] = {
        method<sendString, Unbound::False>("sendString"),
        method<receiveString, Unbound::EmptyText>("receiveString"),
        method<sendIQ>("sendIQ"),
        method<receiveIQ>("receiveIQ"),
        method<receiveFloat>("receiveFloat"),
        {nullptr, nullptr, 0},
    };
    return table;
}
