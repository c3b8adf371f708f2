// Script class "WebServer": argument translation over WebEngine and the
// websocket topics.
#include "objects/webserver_obj.h"

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/log_limit.h"
#include "js/jstask.h"
#include "objects/ddcbank.h"
#include "objects/iqdata.h"
#include "objects/object_methods.h"
#include "js/script_values.h"
#include "system/web/digest_auth.h"
#include "system/web/page_handler.h"
#include "system/web/webengine.h"
#include "system/web/ws_messages.h"
#include "system/web/ws_topics.h"

namespace {

using Binding = jsbind::ClassBinding<JSWebServer>;
const char* const kWebServer = JSWebServer::kScriptName;

using objmethods::pushBool;

// ---------------------------------------------------------------------------
// Argument readers

// A text argument: a string, never a symbol; zero bytes end it as the
// engine's C side sees it, so a text holding one is refused.
bool textArg(duk_context* ctx, duk_idx_t idx, std::string* out) {
    // Refusal is reported as false only, so the caller decides whether it becomes an error or a
    // false result.
    if (!scriptText(ctx, idx, out)) return false;
    // The callees take C strings: "ab\0c" would reach them as "ab", which is a different name.
    return out->find('\0') == std::string::npos;
}

// An optional integer argument: its value when it is a number, else dflt.
int intOr(duk_context* ctx, duk_idx_t idx, int dflt) {
    // The type is tested and nothing converted: the text "512" gives the default, not 512.
    if (duk_get_top(ctx) <= idx || !duk_is_number(ctx, idx)) return dflt;
    return jsbind::argInt(ctx, idx);
}

// The stream format of publishQueue and publishDDC: read only from exactly
// three arguments whose third is a string.
StreamType formatArg(duk_context* ctx, const char* refusal) {
    std::string f;
    // A missing third argument, one that is no text, or a fourth argument quietly gives RawCF32.
    // Only a text that names no known format throws.
    if (duk_get_top(ctx) != 3 || !scriptText(ctx, 2, &f)) return RawCF32;
    if (f == "CF32") return RawCF32;
    if (f == "CF32HEADERS") return CF32WithHeaders;
    throwScriptError("%s::publishStream(format=[%s]) : %s", kWebServer, f.c_str(), refusal);
}

// Callers pass a released pointer, so the message is no longer theirs after the call, whatever the
// result.
bool postTo(const std::string& topic, WSData* message) { return WSDataStreamHandler::postData(topic.c_str(), message); }

// ---------------------------------------------------------------------------
// Handlers and users

duk_ret_t ws_addHandler(duk_context* ctx) {
    const duk_idx_t n = duk_get_top(ctx);
    if (n < 2) return pushBool(ctx, false);
    JSWebServer* self = Binding::self(ctx);
    if (!self) return pushBool(ctx, false);
    const std::string path = jsbind::requireString(ctx, 0);
    const std::string script = jsbind::requireString(ctx, 1);
    // Only a boolean true asks for authentication; a 1 or a text in this place leaves the handler
    // without it.
    const bool auth = n >= 3 && duk_is_boolean(ctx, 2) && duk_get_boolean(ctx, 2);
    // registerHandler gets C strings, so a text that would be cut at a zero byte is refused before
    // anything is registered.
    if (path.find('\0') != std::string::npos || script.find('\0') != std::string::npos) return pushBool(ctx, false);
    WebEngine::getInstance()->registerHandler(self->getTask(), path.c_str(), script.c_str(), auth);
    return pushBool(ctx, false);
}

duk_ret_t ws_removeHandler(duk_context* ctx) {
    if (duk_get_top(ctx) < 1 || !Binding::self(ctx)) return pushBool(ctx, false);
    const std::string path = jsbind::requireString(ctx, 0);
    // A path holding a zero byte is left alone: "/a\0b" would arrive as "/a" and remove another
    // handler.
    if (path.find('\0') == std::string::npos) WebEngine::getInstance()->unregisterHandler(path.c_str());
    return pushBool(ctx, false);
}

// Parks the task until it is asked to stop; the kill ends it here, so no
// further statement of the script runs.
duk_ret_t ws_start(duk_context* ctx) {
    JSWebServer* self = Binding::self(ctx);
    if (!self) return pushBool(ctx, false);
    JSTask* task = self->getTask();
    // With no task there is nothing to park, and the engine is not started from here.
    if (!task) return pushBool(ctx, true);
    // A server that could not listen (its port taken) serves no page: the
    // script is told instead of parked as if it did.
    WebEngine* engine = WebEngine::getInstance();
    if (!engine->start()) {
        TAVEX_LOG_LIMITED(stderr, "%s::start() the web server is not listening on TCP port %d\n", kWebServer,
                          engine->getPort());
        return pushBool(ctx, false);
    }
    // Marked only once the engine listens, so a failed start leaves the task's state as it was.
    task->markState(DukThread::tsRunning);
    // The condition is never true, so each wait of up to 60000 ms is followed by the next. The
    // loop has no normal exit, hence no return after it; control leaves only when waitFor does not
    // return normally.
    for (;;) task->waitFor(60000, [] { return false; });
}

// Exactly `count` non-empty string arguments, else the method's error.
void userArgs(duk_context* ctx, const char* method, int count, std::string* a, std::string* b) {
    // The count must match exactly, so a third argument to addUser is an error too. The second
    // text is read only when two are wanted, which is why delUser may pass null for b.
    bool ok = duk_get_top(ctx) == count && scriptText(ctx, 0, a) && !a->empty();
    if (ok && count == 2) ok = scriptText(ctx, 1, b) && !b->empty();
    if (!ok) throwScriptError("%s::%s() error check parameters.", kWebServer, method);
}

// A name the passwords file cannot hold: ':' (its field separator, also in a
// user name) or a control character.
bool holdable(const std::string& text, bool colon_ok) {
    // The bytes must be unsigned: where char is signed, the UTF-8 bytes 0xC3 0xBC of an umlaut
    // would be negative, fall below 0x20 and be refused.
    for (unsigned char c : text)
        if ((c == ':' && !colon_ok) || c < 0x20 || c == 0x7f) return false;
    return true;
}

// A refused change of the passwords file, said in one line.
bool sayUserRefused(const char* method, bool names_ok, const char* names_why) {
    // Saved before the logging below can change it. It describes the failed write only if the
    // caller does nothing in between that sets errno.
    const int err = errno;
    if (names_ok)
        TAVEX_LOG_LIMITED(stderr, "%s::%s() cannot write %s: %s\n", kWebServer, method, JSTaskHandler::kPasswordsFile,
                          strerror(err));
    else
        TAVEX_LOG_LIMITED(stderr, "%s::%s() %s: not stored\n", kWebServer, method, names_why);
    // The constant result lets the callers push the refusal in the same statement that logs it.
    return false;
}

duk_ret_t ws_addUser(duk_context* ctx) {
    std::string user, password;
    // Wrong arguments throw before the object is looked up, so they are an error even without a
    // native part.
    userArgs(ctx, "addUser", 2, &user, &password);
    if (!Binding::self(ctx)) return pushBool(ctx, false);
    // The user name "a:b" is refused because ':' would end its field, while the password "a:b" is
    // accepted.
    const bool names_ok = holdable(user, false) && holdable(password, true);
    // The name test comes first, so the passwords file is not touched for a refused name. It also
    // tells sayUserRefused whether errno means anything.
    if (names_ok && JSWebServer::addUser(user, password)) return pushBool(ctx, true);
    return pushBool(ctx, sayUserRefused("addUser", names_ok,
                                        "a user name holds ':' or a control character, or the password one"));
}

duk_ret_t ws_delUser(duk_context* ctx) {
    std::string user;
    userArgs(ctx, "delUser", 1, &user, nullptr);
    if (!Binding::self(ctx)) return pushBool(ctx, false);
    const bool names_ok = holdable(user, false);
    if (names_ok && JSWebServer::delUser(user)) return pushBool(ctx, true);
    return pushBool(ctx, sayUserRefused("delUser", names_ok, "a user name holds ':' or a control character"));
}

// ---------------------------------------------------------------------------
// Publications

duk_ret_t ws_publishSpectrum(duk_context* ctx) {
    const duk_idx_t n = duk_get_top(ctx);
    if (n < 2) throwScriptError("%s::publishSpectrum() error check parameters.", kWebServer);
    // Two to four arguments are taken. Fewer throw, but five or more just answer false.
    if (!Binding::self(ctx) || n >= 5) return pushBool(ctx, false);
    // The transform size falls back to 1024 and the rate below to 15 per second, each on its own,
    // when missing or not a number.
    const int fft = intOr(ctx, 2, 1024);
    const int fps = intOr(ctx, 3, 15);
    std::string path, queue;
    if (!textArg(ctx, 0, &path) || !textArg(ctx, 1, &queue)) return pushBool(ctx, false);
    return pushBool(ctx, WebEngine::getInstance()->publishSpectrum(path.c_str(), queue.c_str(), fft, fps));
}

duk_ret_t ws_publishQueue(duk_context* ctx) {
    if (duk_get_top(ctx) < 2) throwScriptError("%s::publishQueue() error check parameters.", kWebServer);
    if (!Binding::self(ctx)) return pushBool(ctx, false);
    std::string queue;
    // Read with scriptText and not textArg, to tell two cases apart: a source that is no text
    // throws here, while a zero byte within the name only gives false further down.
    if (!scriptText(ctx, 1, &queue))
        throwScriptError("%s::publishQueue(path, source [,format]) error check source parameter: Queue name required "
                         "here.",
                         kWebServer);
    // Judged before the path, so an unknown format throws even when the path is unusable.
    const StreamType type = formatArg(ctx, "Format specifier not recognized");
    std::string path;
    if (!textArg(ctx, 0, &path) || queue.find('\0') != std::string::npos) return pushBool(ctx, false);
    return pushBool(ctx, WebEngine::getInstance()->publishStream(path.c_str(), queue.c_str(), type,
                                                                 StreamHandlerFactory::kDefaultPool));
}

duk_ret_t ws_publishDDC(duk_context* ctx) {
    if (duk_get_top(ctx) < 2) throwScriptError("%s::publishDDC() error check parameters.", kWebServer);
    if (!Binding::self(ctx)) return pushBool(ctx, false);
    // The source must be a channel object here; a queue name, as publishQueue takes it, ends in
    // the error below.
    DDCBankChannel* channel = DDCBankChannel::popfromstack(ctx, 1);
    if (!channel)
        throwScriptError("%s::publishDDC(path, source [,format]) error check source parameter: DDCBankChannel object "
                         "required here.",
                         kWebServer);
    const StreamType type = formatArg(ctx, "Format specifier not valid");
    std::string path;
    if (!textArg(ctx, 0, &path)) return pushBool(ctx, false);
    // The shared pointer keeps the slice alive during the call, even if the channel lets go of its
    // own. A channel without a slice gives false.
    std::shared_ptr<SliceOuputQueue> slice = channel->getSlice();
    if (!slice) return pushBool(ctx, false);
    return pushBool(ctx, WebEngine::getInstance()->publishStream(path.c_str(), slice, type,
                                                                 StreamHandlerFactory::kDefaultPool));
}

// The two-text publications: remoteControl, addIQUploadQueue, addWS.
template <bool (*Op)(const std::string&, const std::string&)>
duk_ret_t twoTexts(duk_context* ctx, const char* method) {
    if (duk_get_top(ctx) < 2) throwScriptError("%s::%s() error check parameters.", kWebServer, method);
    if (!Binding::self(ctx)) return pushBool(ctx, false);
    std::string a, b;
    if (!textArg(ctx, 0, &a) || !textArg(ctx, 1, &b)) return pushBool(ctx, false);
    // Both texts are free of zero bytes by now, so the c_str() calls in the operations lose
    // nothing.
    return pushBool(ctx, Op(a, b));
}

bool remoteOp(const std::string& path, const std::string& box) {
    return WebEngine::getInstance()->setRemoteControl(path.c_str(), box.c_str());
}
bool uploadOp(const std::string& path, const std::string& queue) {
    return WebEngine::getInstance()->addIQUploadHandler(path.c_str(), queue.c_str());
}
bool wsOp(const std::string& path, const std::string& topic) {
    return WebEngine::getInstance()->publishWS(path.c_str(), topic.c_str());
}
// These wrappers give twoTexts the plain signature the method table needs, and supply the
// script-side name for its error text.
duk_ret_t ws_remoteControl(duk_context* ctx) { return twoTexts<remoteOp>(ctx, "remoteControl"); }
duk_ret_t ws_addIQUploadQueue(duk_context* ctx) { return twoTexts<uploadOp>(ctx, "addIQUploadQueue"); }
duk_ret_t ws_addWS(duk_context* ctx) { return twoTexts<wsOp>(ctx, "addWS"); }

// ---------------------------------------------------------------------------
// Websocket posts

// "%f" of any double, however long.
std::string fixedText(double v) {
    // The first call only measures: 1.5 prints as "1.500000", so n is 8, the buffer takes 9 with
    // the terminator, and the resize cuts it back to 8. A fixed buffer would not do, as 1e308
    // needs 316 characters.
    const int n = snprintf(nullptr, 0, "%f", v);
    // A negative result of the measuring counts as 0, which leaves an empty text instead of a huge
    // size.
    std::string s(size_t(n > 0 ? n : 0) + 1, '\0');
    snprintf(&s[0], s.size(), "%f", v);
    s.resize(s.size() - 1);
    return s;
}

duk_ret_t ws_wsPost(duk_context* ctx) {
    if (duk_get_top(ctx) < 2) throwScriptError("%s::wsPost() error check parameters.", kWebServer);
    if (!Binding::self(ctx)) return pushBool(ctx, false);
    std::string topic;
    if (!textArg(ctx, 0, &topic)) return pushBool(ctx, false);
    std::unique_ptr<WSData> m;
    std::string text;
    // Tested before the object branch, because a typed array is an object as well and would
    // otherwise be sent as JSON text.
    if (duk_is_buffer_data(ctx, 1)) {
        duk_size_t len = 0;
        const void* p = duk_get_buffer_data(ctx, 1, &len);
        // An empty buffer is not posted, in contrast to an empty text, which is.
        if (!p || len == 0) return pushBool(ctx, false);
        m = std::make_unique<WSData>(int(WSData::Binary), static_cast<const unsigned char*>(p), (unsigned long)len);
    } else if (scriptText(ctx, 1, &text)) {
        m = std::make_unique<WSData>(int(WSData::Text), text);
    } else if (duk_is_boolean(ctx, 1)) {
        m = std::make_unique<WSData>(int(WSData::Text), std::string(duk_get_boolean(ctx, 1) ? "true" : "false"));
    } else if (duk_is_number(ctx, 1)) {
        // Numbers have six decimals on the wire: 3 is posted as "3.000000".
        m = std::make_unique<WSData>(int(WSData::Text), fixedText(duk_get_number(ctx, 1)));
    } else if (duk_is_object(ctx, 1)) {  // functions too: JSON gives them no text
        if (!jsonEncode(ctx, 1, text))
            throwScriptError("%s::wsPost( name, object) error encoding 'object' parameter.", kWebServer);
        m = std::make_unique<WSData>(int(WSData::Text), text);
    } else {
        return pushBool(ctx, false);
    }
    // From release on, the message belongs to the receiving side; freeing it here as well would be
    // a double delete.
    return pushBool(ctx, postTo(topic, m.release()));
}

duk_ret_t ws_wsPostIQSpectrum(duk_context* ctx) {
    if (duk_get_top(ctx) < 2) throwScriptError("%s::wsPostIQSpectrum() error check parameters.", kWebServer);
    if (!Binding::self(ctx)) return pushBool(ctx, false);
    // This first lookup only checks the type, so that a wrong second argument throws before the
    // topic is judged.
    if (!IQData::popfromstack(ctx, 1)) throwScriptError("%s::wsPostIQSpectrum() error check IQ parameter.", kWebServer);
    const int fft = intOr(ctx, 2, 1024);
    const int channel = intOr(ctx, 3, 0);
    std::string topic;
    if (!textArg(ctx, 0, &topic)) return pushBool(ctx, false);
    // Fetched again after the conversions, which may run script code.
    IQData* iq = IQData::popfromstack(ctx, 1);
    const CpxBlock* b = iq ? iq->getDataRef(true) : nullptr;
    if (!b) return pushBool(ctx, false);
    // Channels count from 0: for a block of two, 0 and 1 are valid and 2 throws.
    if (channel < 0 || channel >= int(b->channels)) throwScriptError("DSP.wsPostIQSpectrum() wrong channel number");
    // The block must fill at least one transform: 1000 samples with a size of 1024 give false. The
    // test for zero and below is needed because a size of 0 would pass the length comparison.
    if (fft <= 0 || b->length < uint64_t(fft)) return pushBool(ctx, false);
    std::unique_ptr<WSData> m;
    // The message's constructor reports data it cannot use by invalid_argument; the script then
    // gets false and nothing is posted.
    try {
        m = std::make_unique<WSSpectrumData>(b, fft, channel);
    } catch (const std::invalid_argument&) {
        return pushBool(ctx, false);
    }
    return pushBool(ctx, postTo(topic, m.release()));
}

duk_ret_t ws_wsPostF32Spectrum(duk_context* ctx) {
    if (duk_get_top(ctx) < 4) throwScriptError("%s::wsPostF32Spectrum() error check parameters.", kWebServer);
    if (!Binding::self(ctx)) return pushBool(ctx, false);
    std::string topic;
    // Stricter than the other posts: an unusable or empty topic is an error here, not a false
    // result.
    if (!textArg(ctx, 0, &topic) || topic.empty())
        throwScriptError("%s::wsPostF32Spectrum( topicName ? ) error check parameters.", kWebServer);
    if (!duk_is_buffer_data(ctx, 1))
        throwScriptError("%s::wsPostF32Spectrum( topicName, Float32Array ? ) error check parameters.", kWebServer);
    // duk_to_number may call the script's valueOf, which could change the buffer; hence no pointer
    // into it is taken before both numbers are read.
    const double mhz = duk_to_number(ctx, 2);
    const double rate = duk_to_number(ctx, 3);
    // The buffer is read after the conversions; its bytes may sit unaligned.
    duk_size_t len = 0;
    const void* p = duk_get_buffer_data(ctx, 1, &len);
    // Whole floats only: 10 bytes give 2 levels and the last 2 bytes are ignored. The cap keeps
    // the int cast below in range.
    const size_t n = std::min<size_t>(len / sizeof(float), INT_MAX);
    if (!p || n == 0) return pushBool(ctx, false);
    std::vector<float> levels(n);
    memcpy(levels.data(), p, n * sizeof(float));
    // The script gives the centre in MHz, the message takes Hz: 100.5 becomes 100500000.
    const int64_t centre = jsbind::toInt64(mhz * 1e6);
    // Zero, negative and NaN rates all fail the comparison and become 0, so no negative value is
    // turned into a huge unsigned one.
    const uint64_t hz = rate > 0 ? uint64_t(std::min(jsbind::toInt64(rate), INT64_MAX)) : 0;
    std::unique_ptr<WSData> m;
    try {
        m = std::make_unique<WSSpectrumData>(levels.data(), int(n), (unsigned long)hz, long(centre));
    } catch (const std::invalid_argument&) {
        return pushBool(ctx, false);
    }
    return pushBool(ctx, postTo(topic, m.release()));
}

duk_ret_t ws_wsPostAudio(duk_context* ctx) {
    const char* err = "%s::wsPostAudioSamples() error check parameters.";
    if (duk_get_top(ctx) < 2) throwScriptError(err, kWebServer);
    if (!Binding::self(ctx)) return pushBool(ctx, false);
    IQData* iq = IQData::popfromstack(ctx, 1);
    if (!iq) throwScriptError(err, kWebServer);
    std::string topic;
    if (!textArg(ctx, 0, &topic)) return pushBool(ctx, false);
    const CpxBlock* held = iq->getDataRef(false);
    // An empty block is success without a post, while an object that yields no block at all gives
    // false below.
    if (held && held->length == 0) return pushBool(ctx, true);  // nothing to send
    const CpxBlock* b = iq->getDataRef(true);
    if (!b) return pushBool(ctx, false);
    std::unique_ptr<WSData> m;
    try {
        m = std::make_unique<WSAudioData>(b);
    } catch (const std::invalid_argument&) {
        return pushBool(ctx, false);
    }
    return pushBool(ctx, postTo(topic, m.release()));
}

// ---------------------------------------------------------------------------
// Method table and native part

const jsbind::Method kWebServerMethods[] = {
    JSWebServer::method<ws_addHandler>("addHandler"),
    JSWebServer::method<ws_removeHandler>("removeHandler"),
    JSWebServer::method<ws_start>("start"),
    JSWebServer::method<ws_addUser>("addUser"),
    JSWebServer::method<ws_delUser>("delUser"),
    JSWebServer::method<ws_publishSpectrum>("publishSpectrum"),
    JSWebServer::method<ws_publishQueue>("publishQueue"),
    JSWebServer::method<ws_publishDDC>("publishDDC"),
    JSWebServer::method<ws_remoteControl>("remoteControl"),
    JSWebServer::method<ws_addIQUploadQueue>("addIQUploadQueue"),
    JSWebServer::method<ws_addWS>("addWS"),
    JSWebServer::method<ws_wsPost>("wsPost"),
    JSWebServer::method<ws_wsPostIQSpectrum>("wsPostIQSpectrum"),
    JSWebServer::method<ws_wsPostF32Spectrum>("wsPostF32Spectrum"),
    JSWebServer::method<ws_wsPostAudio>("wsPostAudio"),
    {nullptr, nullptr, 0},
};

} // namespace

TAVEX_BINDING(WebServer, makeClassBinding<JSWebServer>);

JSWebServer* JSWebServer::construct(duk_context* ctx, JSTask* task, bool from_native) {
    // The context is asked for arguments only when a script constructs the object; native creation
    // ignores what is on the stack.
    if (from_native || duk_get_top(ctx) == 0) return new JSWebServer(ctx, task);
    std::string name;
    // Decided before the new, so a first argument that is not text gives null with nothing to
    // free.
    if (!scriptText(ctx, 0, &name)) return nullptr;
    auto* obj = new JSWebServer(ctx, task);
    obj->setName(name.c_str());
    return obj;
}

const jsbind::Method* JSWebServer::methods() { return kWebServerMethods; }

bool JSWebServer::addUser(const std::string& user, const std::string& password) {
    // File and realm are the same constants as in delUser, which has to name the same entry to
    // remove it.
    return DigestAuth::storePassword(JSTaskHandler::kPasswordsFile, JSTaskHandler::kRealm, user, password);
}

bool JSWebServer::delUser(const std::string& user) {
    // The missing password is what asks for removal; an empty string would be a password to store.
    return DigestAuth::storePassword(JSTaskHandler::kPasswordsFile, JSTaskHandler::kRealm, user, std::nullopt);
}
