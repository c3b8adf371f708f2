// Script class "SerialPort": translates between scripts and SerialLink.
#include "objects/serial_port.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "js/jstask.h"
#include "objects/link_args.h"
#include "objects/link_wait.h"
#include "js/script_values.h"

// Lets scripts open, read, write and close a serial link. Each function checks and converts its
// script arguments, passes the work to the object's SerialLink and pushes one result. Writes reach
// queue() only while the link is open. The three read methods share one path through nextChunk and
// differ only in how the received bytes are pushed.
TAVEX_BINDING(SerialPort, makeClassBinding<JSSerialPort>);

namespace {

constexpr const char* kSerial = JSSerialPort::kScriptName;

// The next received chunk, waiting for it (and marking the task waiting)
// when none is queued; null on a port that is not open.
std::unique_ptr<LinkChunk> nextChunk(JSSerialPort& self) {
    // This first try does not wait, so a task whose data is already queued is not marked waiting.
    std::unique_ptr<LinkChunk> c = self.link().getMessage(false);
    // The chunk is tested before the port state, so one that was already queued is still delivered
    // from a closed port. A null chunk on a closed port returns here, because the wait below is
    // meant for an open port.
    if (c || !self.link().isOpen()) return c;
    return linkwait::waiting(self.task(), [&](StopQuery* stop) { return self.link().getMessage(true, stop); });
}

} // namespace

// Each function leaves its result on top of the stack and returns 1, which tells Duktape to take
// that value as the call's result.
struct SerialScript {
    static duk_ret_t open(duk_context* ctx, JSSerialPort& self) {
        const duk_idx_t n = duk_get_top(ctx);
        if (n < 1) throwScriptError("%s::open() error check parameters.", kSerial);
        const std::string path = linkargs::requireText(ctx, 0);
        // The clamp comes before the conversion to long, which has 32 bits on some platforms.
        // There 4294976896 would narrow to 9600 and pass as a valid speed; clamped, it becomes
        // 1073741824.
        const long baud = n >= 2 ? long(std::clamp<int64_t>(jsbind::requireInteger(ctx, 1), -1, 1 << 30))
                                 : SerialLink::kDefaultBaud;
        // A speed of 0 marks a rate without a setting, so a bad rate throws before the device is
        // opened.
        if (SerialLink::speedOf(baud) == 0)
            throwScriptError("%s::open() Speed parameter not valid (1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, "
                             "115200, 230400, 460800)",
                             kSerial);
        // A device that cannot be opened gives false, while bad arguments throw.
        duk_push_boolean(ctx, self.link().open(path, baud));
        return 1;
    }

    static duk_ret_t close(duk_context* ctx, JSSerialPort& self) {
        self.link().close();
        duk_push_true(ctx);
        return 1;
    }

    static duk_ret_t writePort(duk_context* ctx, JSSerialPort& self) {
        const std::string text = linkargs::requireText(ctx, 0);
        // The argument is read before this test, so it is checked even when the port is closed.
        if (text.empty() || !self.link().isOpen()) {
            duk_push_false(ctx);
            return 1;
        }
        // The order matters: text that wholeText turns down is never queued.
        duk_push_boolean(ctx, self.wholeText(text, "writePort") && self.queue(text));
        return 1;
    }

    static duk_ret_t writeBytes(duk_context* ctx, JSSerialPort& self) {
        std::string bytes;
        if (duk_get_top(ctx) < 1 || !linkargs::byteArray(ctx, 0, &bytes))
            throwScriptError("%s.writeBytes() error check parameters.", kSerial);
        // Unlike writePort, an empty array is not turned away here; only a closed port stops it
        // before queue().
        duk_push_boolean(ctx, self.link().isOpen() && self.queue(std::move(bytes)));
        return 1;
    }

    static duk_ret_t hasData(duk_context* ctx, JSSerialPort& self) {
        duk_push_boolean(ctx, self.link().hasMessage());
        return 1;
    }

    // The next chunk as Push makes it; "" on a port that is not open.
    template <void (*Push)(duk_context*, const std::string&)>
    static duk_ret_t read(duk_context* ctx, JSSerialPort& self) {
        // Push is used only for a real chunk. On a closed port with nothing queued, readBytes and
        // readInt16 therefore return a text, not an empty array.
        std::unique_ptr<LinkChunk> c = nextChunk(self);
        if (c)
            Push(ctx, c->bytes);
        else
            duk_push_string(ctx, "");
        return 1;
    }

    static duk_ret_t getLastErrorMsg(duk_context* ctx, JSSerialPort&) {
        // Open failures go to standard error; nothing stores an error text.
        duk_push_string(ctx, "");
        return 1;
    }
};

const jsbind::Method* JSSerialPort::methods() {
    using jsbind::Unbound;
    // The table is static because callers keep using the returned pointer, and the null entry
    // marks its end. The read template is instantiated once for each form of result.
    static const jsbind::Method table[] = {
        method<SerialScript::open, Unbound::False>("open"),
        method<SerialScript::close, Unbound::False>("close", 0),
        method<SerialScript::writePort>("writePort", 1),
        method<SerialScript::writeBytes>("writeBytes"),
        method<SerialScript::hasData, Unbound::False>("hasData", 0),
        method<SerialScript::read<linkargs::pushChunkText>, Unbound::False>("readPort", 0),
        method<SerialScript::read<linkargs::pushUint8Array>, Unbound::False>("readBytes", 0),
        method<SerialScript::read<linkargs::pushUint16Array>, Unbound::False>("readInt16", 0),
        method<SerialScript::getLastErrorMsg>("getLastErrorMsg", 0),
        {nullptr, nullptr, 0},
    };
    return table;
}
