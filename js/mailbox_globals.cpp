#include "js/mailbox_globals.h"

#include <cstdio>
#include <string>
#include <unistd.h>

#include "js/binding.h"
#include "js/jstask.h"
#include "js/mqtt_bridge.h"
#include "js/mqtt_settings.h"
#include "js/postmaster.h"
#include "js/script_values.h"
#include "base/clock.h"

namespace {

constexpr int kPopWaitStepMs = 10;

void checkKill(JSTask* task) {
    if (task->getState() == DukThread::tsKillRequest) task->exitCall();
}

// The task's side of a blocking mailbox call: marks the task waiting on the
// first step and gives up once a kill is requested. Never throws inside the
// box; finish() reports the kill afterwards.
class TaskWait {
public:
    explicit TaskWait(JSTask* task) : task_(task) {}
    KeepWaiting keepWaiting() {
        return [this] {
            if (task_->hasKillPending()) return false;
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
        if (marked_ || task_->hasKillPending()) task_->markState(DukThread::tsRunning);
    }

private:
    JSTask* task_;
    bool marked_ = false;
};

void pushMessage(duk_context* ctx, const Message* m) {
    duk_push_object(ctx);
    if (!m) {
        duk_push_false(ctx);
        duk_put_prop_string(ctx, -2, "msg_valid");
        duk_push_int(ctx, -1);
        duk_put_prop_string(ctx, -2, "msg_from");
        return;
    }
    duk_push_true(ctx);
    duk_put_prop_string(ctx, -2, "msg_valid");
    duk_push_number(ctx, double(m->getFrom()));
    duk_put_prop_string(ctx, -2, "msg_from");
    if (m->getData()) duk_push_lstring(ctx, m->getData(), duk_size_t(m->getLength()));
    else duk_push_string(ctx, "");
    duk_put_prop_string(ctx, -2, "msg_payload");
}

// "%f" of any magnitude, without truncation.
std::string fixedText(double value) {
    int n = snprintf(nullptr, 0, "%f", value);
    std::string text(size_t(n > 0 ? n : 0), '\0');
    snprintf(&text[0], text.size() + 1, "%f", value);
    return text;
}

// Absent: nothing; text: its value; any other value: the fallback.
std::optional<std::string> textOption(duk_context* ctx, duk_idx_t obj, const char* key,
                                      const std::optional<std::string>& fallback) {
    if (!duk_has_prop_string(ctx, obj, key)) return std::nullopt;
    duk_get_prop_string(ctx, obj, key);
    std::optional<std::string> out = fallback;
    if (duk_is_string(ctx, -1)) {
        duk_size_t len = 0;
        const char* s = duk_get_lstring(ctx, -1, &len);
        out = std::string(s, len);
    }
    duk_pop(ctx);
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

MQTTParams readMqttOptions(duk_context* ctx, duk_idx_t idx) {
    MQTTParams p;
    if (!duk_is_object(ctx, idx)) {
        // Not an options object: nothing is given, not even the mode.
        warnNoMode();
        return p;
    }
    const MqttDefaults& defaults = mqttDefaults();
    p.host = textOption(ctx, idx, "host", std::string("localhost"));
    p.port = intOption(ctx, idx, "port", 1883);
    p.topic = textOption(ctx, idx, "topic", std::string("topic"));
    p.qos = intOption(ctx, idx, "qos", 1);
    p.login = textOption(ctx, idx, "login", defaults.login);
    p.pass = textOption(ctx, idx, "pass", defaults.pass);
    if (duk_has_prop_string(ctx, idx, "mode")) {
        duk_get_prop_string(ctx, idx, "mode");
        p.read_only = !(duk_is_string(ctx, -1) && std::string(duk_get_string(ctx, -1)) == "write");
        duk_pop(ctx);
    } else {
        warnNoMode();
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
    checkKill(task);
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

duk_ret_t js_MBoxCreate(duk_context* ctx) {
    std::string name;
    JSTask* task = enterNamed(ctx, 1, true, name);
    if (!task) return answer(ctx, false);
    bool created = false;
    auto box = PostMaster::getInstance()->createBoxFor(task->getTID(), name.c_str(), &created);
    if (!box || !created) return answer(ctx, false);
    if (duk_get_top(ctx) < 2) return answer(ctx, true);

    MQTTParams params = readMqttOptions(ctx, 1);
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
    case DUK_TYPE_NUMBER: text = fixedText(duk_get_number(ctx, 1)); break;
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
    int capacity = duk_to_int(ctx, 1);
    return answer(ctx, PostMaster::getInstance()->setMaxCapacity(name.c_str(), capacity));
}

duk_ret_t js_MBoxPop(duk_context* ctx) {
    if (duk_get_top(ctx) != 1) return 0;
    std::string name = jsbind::requireString(ctx, 0);
    JSTask* task = JSTask::fromContext(ctx);
    if (!task) return 0;
    checkKill(task);
    std::unique_ptr<Message> m(PostMaster::getInstance()->pop(name.c_str()));
    pushMessage(ctx, m.get());
    return 1;
}

duk_ret_t js_MBoxPopWait(duk_context* ctx) {
    if (duk_get_top(ctx) != 2) return 0;
    std::string name = jsbind::requireString(ctx, 0);
    int64_t timeout_ms = jsbind::requireInteger(ctx, 1);
    JSTask* task = JSTask::fromContext(ctx);
    if (!task) return 0;
    checkKill(task);

    PostMaster* pm = PostMaster::getInstance();
    int64_t start = getTimeStamp();
    duk_gc(ctx, 0);
    task->markState(DukThread::tsSleeping);
    for (;;) {
        std::unique_ptr<Message> m(pm->pop(name.c_str()));
        if (m) {
            task->markState(DukThread::tsRunning);
            pushMessage(ctx, m.get());
            return 1;
        }
        if (!pm->findBox(name.c_str()) || (timeout_ms > 0 && getTimeStamp() - start > timeout_ms)) {
            task->markState(DukThread::tsRunning);
            pushMessage(ctx, nullptr);
            return 1;
        }
        usleep(kPopWaitStepMs * 1000);
        checkKill(task);
    }
}
