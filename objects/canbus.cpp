// Script class "CanBus": translates between scripts and CanLink.
#include "objects/canbus.h"

#include <cstdint>
#include <string>

#include "js/jstask.h"
#include "objects/link_wait.h"
#include "objects/object_methods.h"
#include "js/script_values.h"

TAVEX_BINDING(CanBus, makeClassBinding<CanBus>);

CanBus* CanBus::construct(duk_context* ctx, JSTask* task, bool from_native) {
    // Only a script's call is checked; for a native one the stack is not looked at.
    if (!from_native && duk_get_top(ctx) != 0) throwScriptError("%s() constructor error  - no parameters.", kScriptName);
    return new CanBus(ctx, task);
}

namespace {

// Takes a pointer so that faulty arguments are reported before a missing native object is.
duk_ret_t open(duk_context* ctx, CanBus* self) {
    std::string name;
    if (duk_get_top(ctx) < 1 || !scriptText(ctx, 0, &name))
        throwScriptError("%s.open( bus_name ) missing arguments", CanBus::kScriptName);
    if (name.empty()) throwScriptError("%s.open( bus_name ) : bus cannot be empty", CanBus::kScriptName);
    if (!self) throwScriptError("%s.open( bus_name ) internal error #0", CanBus::kScriptName);
    duk_push_boolean(ctx, self->link().openInterface(name));
    return 1;
}

duk_ret_t close(duk_context* ctx, CanBus& self) {
    duk_push_boolean(ctx, self.link().closeInterface());
    return 1;
}

duk_ret_t send(duk_context* ctx, CanBus* self) {
    if (duk_get_top(ctx) < 2) throwScriptError("%s.send(id , array) missing arguments", CanBus::kScriptName);
    if (!duk_is_array(ctx, 1))
        throwScriptError("%s.send(id , array) Array argument missing (wrong type)", CanBus::kScriptName);
    // The flag bits are the script's to set: the low 32 bits go as they are.
    const uint32_t id = uint32_t(uint64_t(jsbind::argInt64(ctx, 0)));
    uint8_t data[kCanMaxData];
    const duk_size_t length = duk_get_length(ctx, 1);
    // Elements past kCanMaxData are dropped without an error, so the loop stays inside data.
    const int n = int(length < kCanMaxData ? length : kCanMaxData);
    for (int i = 0; i < n; i++) {
        duk_get_prop_index(ctx, 1, duk_uarridx_t(i));
        // Keeps the low 8 bits of a number: 258 is sent as 2 and -1 as 255. An element that is not
        // a number is sent as 0.
        data[i] = duk_is_number(ctx, -1) ? uint8_t(uint64_t(jsbind::toInt64(duk_get_number(ctx, -1)))) : 0;
        // Restores the stack level, so that the indexes 0 and 1 and the stack depth stay the same
        // through the loop.
        duk_pop(ctx);
    }
    // An element's getter may have released the object meanwhile: the call
    // still holds it.
    if (!self) return 0;
    duk_push_boolean(ctx, self->link().send(id, data, n));
    return 1;
}

duk_ret_t receive(duk_context* ctx, CanBus& self) {
    // Declared outside the inner block so that the frame is destroyed before duk_throw, which does
    // not return and might skip destructors.
    bool pushed;
    {
        CanLink::Frame frame;
        // The result of receive is not used; the object below is built from whatever the frame
        // holds afterwards.
        linkwait::waiting(self.task(), [&](StopQuery* stop) { return self.link().receive(frame, stop); });
        auto fill = [&frame](duk_context* c) {
            duk_push_object(c);
            // Flag bits included: an extended frame reads as a negative number.
            putInt(c, "send_to", int32_t(frame.id));
            // The array sits on top of the result object. Inside the loop the pushed element moves
            // the array to -2; after it, -2 is the object again.
            duk_push_array(c);
            for (size_t i = 0; i < frame.data.size(); i++) {
                duk_push_uint(c, frame.data[i]);
                duk_put_prop_index(c, -2, duk_uarridx_t(i));
            }
            duk_put_prop_string(c, -2, "data");
        };
        pushed = jsbind::protectedPush(ctx, fill);
    }
    // duk_throw raises the value on top of the stack, so nothing may be pushed or popped between a
    // failed protectedPush and this line.
    return pushed ? 1 : duk_throw(ctx);
}

}  // namespace

const jsbind::Method* CanBus::methods() {
    static const jsbind::Method table[] = {
        method<open>("open"),
        method<close>("close"),
        method<send>("send"),
        method<receive>("receive"),
        {nullptr, nullptr, 0},
    };
    return table;
}
