#include "js/mailbox_globals.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "js/binding.h"
#include "js/jstask.h"
#include "base/messaging/mqtt_bridge.h"
#include "base/messaging/mqtt_settings.h"
#include "base/messaging/postmaster.h"
#include "js/script_values.h"
#include "base/clock.h"
#include "base/log_limit.h"

namespace {

// ---------------------------------------------------------------------------
// Waiting

// The task's side of a blocking mailbox call: marks the task waiting on the
// first step and gives up once a kill is requested. Never throws inside the
// box; finish() reports the kill afterwards.
class TaskWait {
public:
    explicit TaskWait(JSTask* task) : task_(task) {}
    KeepWaiting keepWaiting() {
        return [this] {
            if (task_->hasKillPending()) {
                refused();
                return false;
            }
            if (!marked_) {
                try {
                    task_->markState(DukThread::tsWaiting);
                } catch (const ScriptError&) {
                    return false;
                }
                marked_ = true;
            }
            return true;
        };
    }
    // Back to running; throws "Task killed" when a kill came meanwhile.
    void finish() {
        if (task_->hasKillPending()) refused();
        if (marked_ || task_->hasKillPending()) task_->markState(DukThread::tsRunning);
    }

private:
    // Once per call: refused before the wait began, or while it ran.
    void refused() {
        if (refused_) return;
        refused_ = true;
        task_->waitRefused(!marked_);
    }

    JSTask* task_;
    bool marked_ = false;
    bool refused_ = false;
};

} // namespace

// ---------------------------------------------------------------------------
// Messages to scripts

namespace {
duk_ret_t pushNoMessage(duk_context* ctx) {
    duk_push_object(ctx);
    duk_push_false(ctx);
    duk_put_prop_string(ctx, -2, "msg_valid");
    duk_push_int(ctx, -1);
    duk_put_prop_string(ctx, -2, "msg_from");
    return 1;
}

} // namespace

// Protected: a full heap must not jump over the caller's C++ objects.
duk_ret_t answerNoMessage(duk_context* ctx) {
    auto fill = [](duk_context* c) { pushNoMessage(c); };
    if (!jsbind::protectedPush(ctx, fill)) {
        duk_pop(ctx);
        throw std::bad_alloc();
    }
    return 1;
}

namespace {
// [payload] -> the message object.
duk_ret_t wrapMessage(duk_context* ctx, void* udata) {
    const auto* m = static_cast<const Message*>(udata);
    duk_push_object(ctx);
    duk_push_true(ctx);
    duk_put_prop_string(ctx, -2, "msg_valid");
    duk_push_number(ctx, double(m->getFrom()));
    duk_put_prop_string(ctx, -2, "msg_from");
    duk_dup(ctx, -2);
    duk_put_prop_string(ctx, -2, "msg_payload");
    return 1;
}

} // namespace

void handOver(duk_context* ctx, MailBox* box, std::unique_ptr<Message> m) {
    if (tryPushOutsideText(ctx, m->getData(), size_t(m->getLength()))) {
        if (duk_safe_call(ctx, wrapMessage, m.get(), 1, 1) == DUK_EXEC_SUCCESS) return;
        duk_pop(ctx);
    }
    box->putBack(m.release());
    throw std::bad_alloc();
}

// ---------------------------------------------------------------------------
// Options and common starts

namespace {

// Absent: nothing; text: its value; any other value: the fallback. The
// library takes C texts, so a NUL would cut the text to another one.
std::optional<std::string> textOption(duk_context* ctx, duk_idx_t obj, const char* key,
                                      const std::optional<std::string>& fallback) {
    if (!duk_has_prop_string(ctx, obj, key)) return std::nullopt;
    duk_get_prop_string(ctx, obj, key);
    std::optional<std::string> out = fallback;
    if (duk_is_string(ctx, -1) && !duk_is_symbol(ctx, -1)) {
        duk_size_t len = 0;
        const char* s = duk_get_lstring(ctx, -1, &len);
        out = std::string(s, len);
    }
    duk_pop(ctx);
    if (out && out->find('\0') != std::string::npos)
        throwScriptError(" MBoxCreate() : MQTT option '%s' holds a NUL character", key);
    return out;
}

int32_t intOption(duk_context* ctx, duk_idx_t obj, const char* key, int32_t fallback) {
    if (!duk_has_prop_string(ctx, obj, key)) return fallback;
    duk_get_prop_string(ctx, obj, key);
    int32_t v = duk_is_number(ctx, -1) ? int32_t(duk_get_int(ctx, -1)) : fallback;
    duk_pop(ctx);
    return v;
}

void warnNoMode() {
    fprintf(stderr, "Warning : MBoxCreate() your MQTT configuration does not specify if you read or write to "
                    "this MQTT topic.\n");
    fprintf(stderr, " \t parameter 'mode' is not specified, default is READ ONLY\n");
    fflush(stderr);
}

// What the options object (at the top) asks that the bridge does not do:
// pushes an array whose first element tells whether a true "retain" was
// asked (the bridge publishes without retain), followed by the keys no
// bridge reads (at most kMaxUnread, "?" when the keys cannot be listed).
// Run as a safe call: a proxy's trap may throw, and no C++ object lives
// here.
constexpr duk_uarridx_t kMaxUnread = 8;

duk_ret_t pushOptionQuestions(duk_context* ctx, void*) {
    static const char* const kKnown[] = {"host", "port", "topic", "mode", "qos", "login", "pass", "retain"};
    const duk_idx_t obj = duk_normalize_index(ctx, -1);
    duk_push_array(ctx);
    const duk_idx_t out = duk_get_top_index(ctx);
    duk_get_prop_string(ctx, obj, "retain");
    duk_push_boolean(ctx, duk_to_boolean(ctx, -1));
    duk_put_prop_index(ctx, out, 0);
    duk_pop(ctx);
    duk_uarridx_t n = 1;
    duk_enum(ctx, obj, DUK_ENUM_OWN_PROPERTIES_ONLY);
    while (n <= kMaxUnread && duk_next(ctx, -1, 0)) {
        const char* key = duk_get_string(ctx, -1);
        bool known = false;
        for (const char* k : kKnown) known = known || (key && strcmp(key, k) == 0);
        if (known) duk_pop(ctx);
        else duk_put_prop_index(ctx, out, n++);
    }
    duk_pop(ctx);
    return 1;
}

struct OptionQuestions {
    bool retain = false;
    std::vector<std::string> unread;
};

// What the options object at idx asks that the bridge does not do. Keys
// that cannot be listed count as one unread key, "?".
OptionQuestions optionQuestions(duk_context* ctx, duk_idx_t idx) {
    OptionQuestions q;
    duk_dup(ctx, idx);
    if (duk_safe_call(ctx, pushOptionQuestions, nullptr, 1, 1) != DUK_EXEC_SUCCESS) {
        q.unread.push_back("?");
    } else {
        const duk_size_t n = duk_get_length(ctx, -1);
        duk_get_prop_index(ctx, -1, 0);
        q.retain = duk_get_boolean(ctx, -1);
        duk_pop(ctx);
        for (duk_uarridx_t i = 1; i < n; i++) {
            duk_get_prop_index(ctx, -1, i);
            duk_size_t len = 1;
            const char* key = duk_is_string(ctx, -1) ? duk_get_lstring(ctx, -1, &len) : "?";
            q.unread.emplace_back(key, std::min<size_t>(len, 64));
            duk_pop(ctx);
        }
    }
    duk_pop(ctx);
    return q;
}

// Reads the options; *has_mode says whether the mode was given.
MQTTParams readMqttOptions(duk_context* ctx, duk_idx_t idx, bool* has_mode) {
    MQTTParams p;
    *has_mode = false;
    // Not an options object: nothing is given, not even the mode.
    if (!duk_is_object(ctx, idx)) return p;
    const MqttDefaults& defaults = mqttDefaults();
    // Absent: unset (a connection without a host fails, a box without a
    // topic is bridged to none); present but no text: these defaults.
    p.host = textOption(ctx, idx, "host", std::string("localhost"));
    p.port = intOption(ctx, idx, "port", 1883);
    p.topic = textOption(ctx, idx, "topic", std::string("topic"));
    if (duk_has_prop_string(ctx, idx, "qos")) {
        // Only 0, 1 and 2 exist; anything else is refused at the bind.
        duk_get_prop_string(ctx, idx, "qos");
        double q = duk_is_number(ctx, -1) ? duk_get_number(ctx, -1) : 1.0;
        p.qos = (q == 0.0 || q == 1.0 || q == 2.0) ? int32_t(q) : -1;
        duk_pop(ctx);
    }
    p.login = textOption(ctx, idx, "login", defaults.login);
    p.pass = textOption(ctx, idx, "pass", defaults.pass);
    if (duk_has_prop_string(ctx, idx, "mode")) {
        duk_get_prop_string(ctx, idx, "mode");
        p.read_only = !(duk_is_string(ctx, -1) && std::string(duk_get_string(ctx, -1)) == "write");
        duk_pop(ctx);
        *has_mode = true;
    }
    return p;
}

// The common start of the one-name functions: count, name, task, kill check.
// Null when the call must give its neutral answer instead.
JSTask* enterNamed(duk_context* ctx, duk_idx_t want, bool at_least, std::string& name) {
    duk_idx_t n = duk_get_top(ctx);
    if (at_least ? n < want : n != want) return nullptr;
    name = jsbind::requireString(ctx, 0);
    JSTask* task = JSTask::fromContext(ctx);
    if (!task) return nullptr;
    task->checkKill();
    return task;
}

duk_ret_t answer(duk_context* ctx, bool value) {
    duk_push_boolean(ctx, value);
    return 1;
}

// The yes/no questions about one named box; false when the call is wrong.
duk_ret_t askAboutBox(duk_context* ctx, bool (*question)(PostMaster*, const char*)) {
    std::string name;
    if (!enterNamed(ctx, 1, false, name)) return answer(ctx, false);
    return answer(ctx, question(PostMaster::getInstance(), name.c_str()));
}

} // namespace

// ---------------------------------------------------------------------------
// Script functions

duk_ret_t js_MBoxCreate(duk_context* ctx) {
    std::string name;
    JSTask* task = enterNamed(ctx, 1, true, name);
    if (!task) return answer(ctx, false);
    // Options first: one that is refused leaves no box behind.
    const bool bridged = duk_get_top(ctx) >= 2;
    bool has_mode = false;
    MQTTParams params;
    if (bridged) {
        // What the bridge cannot do as asked is refused before any box is
        // made; a key it does not read is said and left.
        const bool given = duk_is_object(ctx, 1);
        const OptionQuestions asked = given ? optionQuestions(ctx, 1) : OptionQuestions();
        params = readMqttOptions(ctx, 1, &has_mode);
        if (asked.retain) {
            TAVEX_LOG_LIMITED_FOR(stderr, "retain",
                                  "MBoxCreate() : mailbox [%s] not made: the MQTT bridge does not retain "
                                  "messages ('retain' true)\n",
                                  name.c_str());
            return answer(ctx, false);
        }
        // Each key its own count, apart from the refusals.
        for (const std::string& key : asked.unread)
            TAVEX_LOG_LIMITED_FOR(stderr, "unread " + key, "MBoxCreate() : mailbox [%s]: MQTT option '%s' is not read, ignored\n",
                                  name.c_str(), key.c_str());
    }
    bool created = false;
    auto box = PostMaster::getInstance()->createBoxFor(task->getTID(), name.c_str(), &created);
    if (!box || !created) return answer(ctx, false);
    if (!bridged) return answer(ctx, true);
    if (!has_mode) warnNoMode();

    TaskWait wait(task);
    bool bound = box->mqttBind(params, wait.keepWaiting());
    wait.finish();
    return answer(ctx, bound);
}

duk_ret_t js_MBoxPost(duk_context* ctx) {
    std::string name;
    JSTask* task = enterNamed(ctx, 2, true, name);
    if (!task) return answer(ctx, false);
    auto box = PostMaster::getInstance()->findBox(name.c_str());
    if (!box) throwScriptError(" MBoxPost() : mailbox [%s] does not exist", name.c_str());

    std::string text;
    bool ok = true;
    switch (duk_get_type(ctx, 1)) {
    case DUK_TYPE_STRING: {
        duk_size_t len = 0;
        const char* s = duk_get_lstring(ctx, 1, &len);
        text.assign(s, len);
        break;
    }
    case DUK_TYPE_BOOLEAN: text = duk_get_boolean(ctx, 1) ? "true" : "false"; break;
    case DUK_TYPE_NUMBER: text = fixedNumberText(ctx, duk_get_number(ctx, 1)); break;
    case DUK_TYPE_OBJECT:
        if (!jsonEncode(ctx, 1, text)) {
            printf("Task %ld (%s)  :: postMessage() Warning could not encode in JSON given object.\n",
                   long(task->getTID()), task->getTaskName().c_str());
            ok = false;
        }
        break;
    default: ok = false; break;
    }
    if (!ok) {
        printf("Task %ld (%s) :: postMessage() Sending empty message ???.\n", long(task->getTID()),
               task->getTaskName().c_str());
        fflush(stdout);
        return answer(ctx, false);
    }
    auto* message = new Message(task->getTID(), text.data(), text.size());
    TaskWait wait(task);
    bool posted = box->postMessage(message, wait.keepWaiting());
    wait.finish();
    return answer(ctx, posted);
}

duk_ret_t js_MBoxCheck(duk_context* ctx) {
    return askAboutBox(ctx, [](PostMaster* pm, const char* name) { return pm->hasMessage(name); });
}

duk_ret_t js_MBoxSendingMessages(duk_context* ctx) {
    return askAboutBox(ctx, [](PostMaster* pm, const char* name) { return pm->isSendingMessage(name); });
}

duk_ret_t js_MBoxExists(duk_context* ctx) {
    return askAboutBox(ctx, [](PostMaster* pm, const char* name) { return pm->findBox(name) != nullptr; });
}

duk_ret_t js_MBoxIsFull(duk_context* ctx) {
    return askAboutBox(ctx, [](PostMaster* pm, const char* name) { return pm->isFull(name); });
}

duk_ret_t js_MBoxSetCapacity(duk_context* ctx) {
    std::string name;
    JSTask* task = enterNamed(ctx, 2, false, name);
    if (!task) return answer(ctx, false);
    // A text would read as 0 and NaN as anything: refused. A negative count
    // (or Infinity) is the documented "no bound".
    if (!duk_is_number(ctx, 1) || std::isnan(duk_get_number(ctx, 1))) {
        TAVEX_LOG_LIMITED(stderr, "MBoxSetCapacity() : mailbox [%s] capacity must be a number of messages\n",
                          name.c_str());
        return answer(ctx, false);
    }
    const double want = duk_get_number(ctx, 1);
    const int capacity = want < 0 || want >= double(INT32_MAX) ? -1 : int(want);
    return answer(ctx, PostMaster::getInstance()->setMaxCapacity(name.c_str(), capacity));
}

duk_ret_t js_MBoxPop(duk_context* ctx) {
    if (duk_get_top(ctx) != 1) return 0;
    std::string name = jsbind::requireString(ctx, 0);
    JSTask* task = JSTask::fromContext(ctx);
    if (!task) return 0;
    task->checkKill();
    auto box = PostMaster::getInstance()->findBox(name.c_str());
    std::unique_ptr<Message> m(box ? box->pop() : nullptr);
    if (!m) {
        return answerNoMessage(ctx);
    }
    handOver(ctx, box.get(), std::move(m));
    return 1;
}

duk_ret_t js_MBoxPopWait(duk_context* ctx) {
    if (duk_get_top(ctx) != 2) return 0;
    std::string name = jsbind::requireString(ctx, 0);
    int64_t timeout_ms = jsbind::requireInteger(ctx, 1);
    JSTask* task = JSTask::fromContext(ctx);
    if (!task) return 0;
    task->checkKill();

    // Up to timeout_ms (none when 0 or less) for a message in the box that
    // has the name now; a box that goes away ends the wait.
    std::shared_ptr<MailBox> box = PostMaster::getInstance()->findBox(name.c_str());
    if (!box) return answerNoMessage(ctx);
    duk_gc(ctx, 0);
    task->markState(DukThread::tsSleeping);
    {
        SignalList::Entry entry(box->waiters(), &task->signal());
        task->waitFor(timeout_ms > 0 ? timeout_ms : -1, [&] { return box->hasMessage() || box->isClosed(); });
    }
    // A kill throws here, before anything is taken from the box.
    task->markState(DukThread::tsRunning);
    std::unique_ptr<Message> m(box->isClosed() ? nullptr : box->pop());
    if (!m) return answerNoMessage(ctx);
    handOver(ctx, box.get(), std::move(m));
    return 1;
}
