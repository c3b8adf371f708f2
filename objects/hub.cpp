// Script class "Hub": argument translation over StreamHub and StreamHubs.
#include "objects/hub.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "js/jstask.h"
#include "objects/ddcbank.h"
#include "objects/iqqueue.h"
#include "objects/jsradio.h"
#include "objects/object_methods.h"
#include "js/script_values.h"
#include "radio/streamhubs.h"

using HubBinding = jsbind::ClassBinding<JHub>;

TAVEX_BINDING(Hub, JHub::makeBinding);

namespace {

// Every output port of each task's Hub objects, live or collected: the
// task's share of a receiver's stream. Ports are deleted only in their
// task's thread (a finalizer, the bindings' end), so that thread may use
// them outside the mutex.
std::mutex g_ports_mutex;
std::map<const JSTask*, std::vector<StreamHubPort*>> g_ports;

// Hubs that Hub objects built over queues, with the number of objects
// using each: the last one gone, when it stopped the hub, retires it.
std::mutex g_users_mutex;
std::map<StreamHub*, int> g_made_hub_users;

void deletePorts(const std::vector<StreamHubPort*>& ports) {
    for (StreamHubPort* p : ports) {
        if (StreamHub* hub = p->getOwnerHUB()) hub->unplug(p->getUUID());
        delete p;
    }
}

class HubBindingOfTask : public HubBinding {
public:
    using HubBinding::HubBinding;
    ~HubBindingOfTask() override {
        std::vector<StreamHubPort*> ports;
        {
            std::lock_guard<std::mutex> lock(g_ports_mutex);
            auto it = g_ports.find(task());
            if (it == g_ports.end()) return;
            ports.swap(it->second);
            g_ports.erase(it);
        }
        deletePorts(ports);
    }
};

} // namespace

std::unique_ptr<jsbind::Binding> JHub::makeBinding(JSTask* task, duk_context* ctx) {
    return std::make_unique<HubBindingOfTask>(task, ctx);
}

JHub::JHub(duk_context* ctx, JSTask* task) : ctx_(ctx), task_(task) {}

JHub::~JHub() {
    bool retire = false;
    if (counted_) {
        // The last user, having stopped it: its threads would wait for
        // blocks for ever. Unstopped, it stays to be found by its key.
        {
            std::lock_guard<std::mutex> lock(g_users_mutex);
            auto it = g_made_hub_users.find(hub_);
            if (it != g_made_hub_users.end() && --it->second <= 0 && stopped_) {
                g_made_hub_users.erase(it);
                retire = true;
            }
        }
        if (retire) hub_->retire();
    }
    // A task ending (or killed) keeps none of its ports; the others stay
    // the task's. Those its bindings' end took are gone already.
    if (stopped_ || !task_ || task_->hasKillPending()) {
        std::vector<StreamHubPort*> mine;
        {
            std::lock_guard<std::mutex> lock(g_ports_mutex);
            auto it = g_ports.find(task_);
            if (it != g_ports.end()) {
                auto& all = it->second;
                for (StreamHubPort* p : ports_) {
                    auto at = std::find(all.begin(), all.end(), p);
                    if (at == all.end()) continue;
                    all.erase(at);
                    mine.push_back(p);
                }
                if (all.empty()) g_ports.erase(it);
            }
        }
        deletePorts(mine);
    }
    // A retired hub is out of the registry and runs no thread: once no port
    // names it, nothing can reach it again.
    if (retire && hub_->getPortCount() == 0) delete hub_;
}

JHub* JHub::construct(duk_context* ctx, JSTask* task, bool from_native) {
    if (from_native || duk_get_top(ctx) < 1) return new JHub(ctx, task);
    std::string key;
    if (!scriptText(ctx, 0, &key)) return nullptr;
    JHub* hub = new JHub(ctx, task);
    hub->setID(key.c_str());
    return hub;
}

JHub* JHub::createonstack(duk_context* ctx, JSTask* task) { return HubBinding::createonstack(ctx, new JHub(ctx, task)); }

void JHub::setID(const char* key) {
    if (hub_ || !key) return;
    if (StreamHub* hub = StreamHubs::getInstance()->getDevice(key)) {
        hub_ = hub;
        key_ = key;
        std::lock_guard<std::mutex> lock(g_users_mutex);
        auto it = g_made_hub_users.find(hub);
        if (it != g_made_hub_users.end()) {
            it->second++;
            counted_ = true;
        }
    }
}

static bool sendRequest(StreamHub* hub, uint16_t type) {
    if (!hub) return false;
    tune_request* r = makeTuneRequest(type);
    if (!r) return false;
    r->timestamp = getTimeStamp();
    hub->sendCommand(r);
    return true;
}

std::vector<StreamHubPort*> JHub::taskPorts() const {
    std::vector<StreamHubPort*> mine;
    std::lock_guard<std::mutex> lock(g_ports_mutex);
    auto it = g_ports.find(task_);
    if (it == g_ports.end()) return mine;
    for (StreamHubPort* p : it->second)
        if (p->getOwnerHUB() == hub_) mine.push_back(p);
    return mine;
}

// A receiver's stream is shared with other readers (other tasks' Hubs,
// captures, queues fed from it): the task's outputs ask for it and let it
// go through the hub's arbitration like any reader, so the stream stops
// only once no reader takes data.
bool JHub::start() {
    if (!hub_) return false;
    std::vector<StreamHubPort*> mine;
    if (hub_->getRadio()) mine = taskPorts();
    if (mine.empty() && !sendRequest(hub_, TR_TYPE_START_RX)) return false;
    for (StreamHubPort* p : mine) p->sendStartCommand(0, 0, false);
    stopped_ = false;
    return true;
}

bool JHub::stop() {
    if (!hub_) return false;
    if (hub_->getRadio()) {
        bool sent = false;
        for (StreamHubPort* p : taskPorts()) {
            if (!p->acceptsData()) continue;
            p->sendStopCommand();
            sent = true;
        }
        if (!sent) hub_->sendStopUnlessRead();
        // A block on its way when the stop came must not land after it.
        hub_->settle();
    } else if (!sendRequest(hub_, TR_TYPE_SHUTDOWN)) {
        return false;
    }
    stopped_ = true;
    return true;
}

StreamHubPort* JHub::addOutput(std::shared_ptr<IQQueue> queue) {
    if (!hub_ || !queue || !queue->getQueue()) return nullptr;
    StreamHubPort* port = hub_->addQueuePort(queue->getQueue(), task_ ? task_->getTID() : -1);
    if (!port) return nullptr;
    port->holdQueueShare(std::move(queue));
    port->setAcceptsData(true);
    try {
        ports_.push_back(port);
        std::lock_guard<std::mutex> lock(g_ports_mutex);
        g_ports[task_].push_back(port);
    } catch (...) {
        if (!ports_.empty() && ports_.back() == port) ports_.pop_back();
        deletePorts({port});
        throw;
    }
    return port;
}

bool JHub::useNewHub(StreamHub* hub) {
    {
        std::lock_guard<std::mutex> lock(g_users_mutex);
        g_made_hub_users[hub] = 1;
    }
    counted_ = true;
    StreamHubs::getInstance()->addHub(hub);
    hub_ = hub;
    key_ = hub->getUKey();
    return true;
}

bool JHub::createRadioHub(std::shared_ptr<RadioDevice> radio) {
    if (hub_ || !radio) return false;
    StreamHub* hub = StreamHubs::getInstance()->getDeviceFor(radio);
    if (!hub) return false;
    hub_ = hub;
    key_ = hub->getUKey();
    return true;
}

bool JHub::createIQQueueHub(std::shared_ptr<IQQueue> queue) {
    if (hub_ || !queue || !queue->getQueue()) return false;
    StreamHub* hub = new StreamHub(queue->getQueue(), nullptr);
    hub->holdInputShare(std::move(queue));
    return useNewHub(hub);
}

bool JHub::createCpxSampleQueueHub(std::shared_ptr<CpxSampleQueue> queue) {
    if (hub_ || !queue) return false;
    StreamHub* hub = new StreamHub(queue.get(), nullptr);
    hub->holdInputShare(std::move(queue));
    return useNewHub(hub);
}

// ---------------------------------------------------------------------------
// Script glue

namespace {

const char* const kHub = JHub::kScriptName;

using objmethods::pushBool;

duk_ret_t hub_getID(duk_context* ctx) {
    JHub* self = HubBinding::self(ctx);
    if (!self) {
        duk_push_string(ctx, "");
        return 1;
    }
    if (const char* id = self->getID()) pushOutsideText(ctx, id, strlen(id));
    else duk_push_null(ctx);
    return 1;
}

duk_ret_t hub_setInput(duk_context* ctx) {
    if (duk_get_top(ctx) != 1) throwScriptError("Runtime Error %s::setInput() needs parameters.", kHub);
    JHub* self = HubBinding::self(ctx);
    if (!self) throwScriptError("Runtime Error %s::setInput() internal error #1", kHub);
    if (self->hasInput()) throwScriptError("Runtime Error %s::setInput() already has input configured", kHub);
    if (JSIQQueue* q = JSIQQueue::popfromstack(ctx, 0)) {
        std::shared_ptr<IQQueue> queue = q->getIQQueue();
        if (!queue || queue->isSendingToWriter()) return pushBool(ctx, false);
        return pushBool(ctx, self->createIQQueueHub(std::move(queue)));
    }
    if (DDCBankChannel* ch = DDCBankChannel::popfromstack(ctx, 0)) {
        std::shared_ptr<CpxSampleQueue> queue = ch->getOutput();
        return pushBool(ctx, queue && self->createCpxSampleQueueHub(std::move(queue)));
    }
    if (JSRadio* radio = JSRadio::popfromstack(ctx, 0)) return pushBool(ctx, self->createRadioHub(radio->getRadioDevice()));
    return pushBool(ctx, false);
}

duk_ret_t hub_addOutput(duk_context* ctx) {
    if (duk_get_top(ctx) != 1) throwScriptError("Runtime Error %s::addOutput() needs parameters.", kHub);
    JHub* self = HubBinding::self(ctx);
    if (!self) throwScriptError("Runtime Error %s::addOutput() internal error #1", kHub);
    if (!self->hasInput()) throwScriptError("Runtime Error %s::addOutput() configure input first.", kHub);
    JSIQQueue* q = JSIQQueue::popfromstack(ctx, 0);
    if (!q) throwScriptError("Runtime Error %s::addOutput() Object type not compatible", kHub);
    StreamHubPort* port = self->addOutput(q->getIQQueue());
    if (!port) throwScriptError("Runtime Error %s::addOutput() internal error #2", kHub);
    const std::string uuid = port->getUUID();
    duk_push_lstring(ctx, uuid.data(), uuid.size());
    return 1;
}

duk_ret_t hub_startHub(duk_context* ctx) {
    JHub* self = HubBinding::self(ctx);
    if (!self) throwScriptError("Runtime Error %s::start() internal error #1", kHub);
    return pushBool(ctx, self->start());
}

duk_ret_t hub_stopHub(duk_context* ctx) {
    JHub* self = HubBinding::self(ctx);
    if (!self) throwScriptError("Runtime Error %s::stop() internal error #1", kHub);
    return pushBool(ctx, self->stop());
}

} // namespace

const jsbind::Method* JHub::methods() {
    static const jsbind::Method table[] = {
        method<hub_getID>("getID", 0),
        method<hub_setInput>("setInput"),
        method<hub_addOutput>("addOutput"),
        method<hub_startHub>("startHub", 0),
        method<hub_stopHub>("stopHub", 0),
        {nullptr, nullptr, 0},
    };
    return table;
}
