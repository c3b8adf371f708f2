#include "radio/streamhub.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/uuid.h"
#include "radio/streamhubs.h"

namespace {

// Waits that no event ends (room in a queue, a queue hub's input), so they
// look at the stop flag this often; the rest wait on kEventWaitBoundMs.
constexpr int kHubWaitStepMs = 100;
constexpr int kForwardLimitMs = 2000;  // longest wait for room in the receiver command queue
constexpr int kRetryPauseMs = 200;     // pause after a receiver that cannot stream

const char* kDispatchName = "void hub_dispatch_data_thread(StreamHubParams*)";
constexpr int64_t kFullReportMs = 60000;  // a port's full queue is said at most this often
const char* kCommandName = "void hub_command_thread(StreamHubParams*)";

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

constexpr int kRoomPollMs = 5;          // polls for room in a full receiver command queue
constexpr int kHeldPollMs = 5;          // the command thread's wake-up while a start waits for a stream's end

}  // namespace

// Hands a request to the receiver command queue. The wait for room is
// bounded: a receiver that stopped consuming must not hold the hub mutex for
// ever. Otherwise the request is the receiver's or freed, except that a
// start of a port is held back while the current stream ends: queued behind
// that stream's stop it would start the next stream, and the port would take
// the ending stream's end marker for its own. Then the result is false and
// the caller keeps the request.
//
// The request is added and what it does to the current stream noted under the
// stream mutex, so that the receive thread finds the two in agreement; a start
// added fixes the stream of its port.
bool forwardToReceiver(StreamHubParams* p, tune_request* r, StreamHubPort* from) {
    if (!r) return true;
    const bool start = isStartRequest(r), stop = isStopRequest(r);
    if (!p->receiver && p->owns_commands) {
        // A hub over a queue made this command queue itself; nothing reads it.
        free(r);
        return true;
    }
    for (int waited = 0;; waited += kRoomPollMs) {
        {
            std::lock_guard<std::mutex> lock(p->stream_mutex);
            if (start && from && p->receiver && p->ending) return false;
            if (p->commands->tryAdd(r)) {
                if (start) {
                    p->started = true;
                    uint64_t pending = StreamHubPort::kNoStream;
                    if (from) from->first_stream_.compare_exchange_strong(pending, p->stream);
                } else if (stop && p->started) {
                    p->ending = true;
                }
                return true;
            }
        }
        if (p->stop || waited >= kForwardLimitMs) break;
        sleepMs(kRoomPollMs);
    }
    if (p->stop) {  // the hub is going away: its own teardown ends the stream
        free(r);
        return true;
    }
    fprintf(stderr, "%s() receiver command queue full, request type %d dropped\n", kCommandName, r->type);
    fflush(stderr);
    free(r);
    return true;
}

namespace {

// A streamTo call returned: the next one is a new stream. What it will do is
// read from the requests still waiting for it: a start begins it, a stop after
// that ends it.
void endStream(StreamHubParams* p) {
    std::lock_guard<std::mutex> lock(p->stream_mutex);
    p->stream++;
    bool started = false, ending = false;
    p->commands->forEach([&](tune_request* r) {
        if (isStartRequest(r)) started = true;
        else if (isStopRequest(r) && started) ending = true;
    });
    p->started = started;
    p->ending = ending;
}

// A block the hub can hand on: one or two channels, a known sample type, a
// length the buffer really holds.
bool isDeliverable(const CpxBlock* b) {
    if (b->channels < 1 || b->channels > 2) return false;
    if (iqSampleWidth(b->type) == 0) return false;
    if (b->length == 0) return true;
    return b->data && b->capacity >= 0 && b->length <= uint32_t(b->capacity);
}

}  // namespace

// ---------------------------------------------------------------------------
// Hub threads

// Drives the receiver: one streamTo call per stream, an end marker after each.
static void hub_receive_thread(StreamHubParams* p) {
    p->receive_started = true;
    while (!p->stop) {
        bool streamed = p->receiver->streamTo(p->input, p->commands, StreamHub::kBlockMs);
        endStream(p);
        // The dispatch thread numbers the streams by their markers: every
        // stream gets one.
        CpxBlock* marker = nullptr;
        while (!p->stop && !(marker = CpxBlockAlloc(0, 1, CF32))) sleepMs(10);
        while (marker && !p->input->addTimed(marker, kHubWaitStepMs)) {
            if (p->stop) {
                CpxBlockFree(marker);
                marker = nullptr;
            }
        }
        if (!streamed)  // the device cannot stream: do not spin on it
            for (int t = 0; t < kRetryPauseMs && !p->stop; t += 10) sleepMs(10);
    }
    p->receive_ended = true;
}

// Fans every input block out: copies to the second and later ports, the block
// itself to the first. Room is tested before adding, so a slow port only loses
// its own blocks.
void hub_dispatch_data_thread(StreamHubParams* p) {
    p->dispatch_started = true;
    uint64_t next_stream = 0;  // end markers seen: the stream of the next block
    for (;;) {
        // On stop, keep draining until the receiver has let go of the input queue.
        if (p->stop && p->receive_ended) break;
        // The teardown wakes a receiver's hub with a block after its stop; a
        // hub over another's queue looks at the stop flag every step.
        CpxBlock* b = p->input->popTimed(p->receiver ? kEventWaitBoundMs : kHubWaitStepMs);
        if (!b) continue;
        const bool marker = b->length == 0;
        const uint64_t stream = marker ? next_stream++ : next_stream;

        // Shares of closed queues, dropped after the hub mutex: the last one
        // frees the queue, whose worker may need that mutex to stop.
        std::vector<std::shared_ptr<void>> given_back;
        std::lock_guard<std::mutex> lock(*p->hub_mutex);
        if (p->ports.empty() || p->stop) {
            CpxBlockFree(b);
            continue;
        }
        if (!isDeliverable(b)) {
            static LogLimit bad_blocks;
            bad_blocks.print(stderr, "%s() block %d dropped: %d channels, type %d, length %u of %d\n",
                                kDispatchName, b->id, b->channels, int(b->type), b->length, b->capacity);
            CpxBlockFree(b);
            continue;
        }
        if (b->type == CS16T && b->length > 0) do_cs16_to_f32(b);

        // A data block a consumer misses counts as dropped in the receiver's
        // stream stats; its port says so.
        auto missed = [&](StreamHubPort* port, bool say) {
            port->lost_blocks_++;
            if (say) port->reportFull();
            if (!marker && p->receiver) p->receiver->countDroppedBlock();
        };
        // A port over a queue that was closed (its name deleted) gives it up
        // and leaves: its blocks go with the queue's last holder.
        for (size_t i = 0; i < p->ports.size();) {
            StreamHubPort* port = p->ports[i];
            CpxSampleQueue* out = port->getOutput();
            if (out && !port->owns_output_ && out->isClosed()) {
                port->detach();
                given_back.push_back(port->releaseQueue());
                p->ports.erase(p->ports.begin() + long(i));
                p->semaphore->release(1);
            } else {
                i++;
            }
        }
        if (p->ports.empty()) {
            CpxBlockFree(b);
            continue;
        }
        // Several ports may fill one queue (hubs made anew on it): a block
        // reaches each queue once.
        auto& delivered = p->delivered;
        delivered.clear();
        auto reached = [&](CpxSampleQueue* q) {
            for (CpxSampleQueue* d : delivered)
                if (d == q) return true;
            return false;
        };
        for (size_t i = 1; i < p->ports.size(); i++) {
            StreamHubPort* port = p->ports[i];
            CpxSampleQueue* out = port->getOutput();
            if (!out || !port->takes(stream, marker) || reached(out)) continue;
            if (out->isFull()) {
                missed(port, true);
                continue;
            }
            CpxBlock* copy = CpxBlockCopy(b);
            if (!copy) {
                missed(port, false);
                continue;
            }
            // Another producer may share a given queue: never wait here.
            if (!out->tryAdd(copy)) {
                CpxBlockFree(copy);
                missed(port, true);
            } else {
                delivered.push_back(out);
            }
        }

        StreamHubPort* first = p->ports[0];
        CpxSampleQueue* out = first->getOutput();
        const bool accepting = first->acceptsData();
        if (out && first->takes(stream, marker) && !reached(out)) {
            if (out->tryAdd(b)) continue;  // the block now belongs to that queue
            missed(first, accepting);
        }
        CpxBlockFree(b);
    }
}

// Merges the ports' requests into the receiver command queue: starts and
// settings pass in port order, a stop passes only from the last port that was
// accepting data. A start that comes while the stream ends waits for the next
// stream (see forwardToReceiver); the port's later requests wait behind it.
void hub_command_thread(StreamHubParams* p) {
    p->command_started = true;
    bool holding = false;
    while (!p->stop) {
        // Passes also run on the time-out: they retry held starts, and they
        // cost little when nothing waits.
        const bool woken = p->semaphore->waitFor(1, holding ? kHeldPollMs : kEventWaitBoundMs);
        if (p->stop) break;
        std::unique_lock<std::mutex> lock(*p->hub_mutex);
        if (p->ports.empty()) {
            const bool stops = woken || p->orphan_stops > 0;
            p->orphan_stops = 0;
            holding = false;
            // Under the hub mutex: a port plugged and started meanwhile would
            // take the current stream, which this stop then ends.
            if (stops) forwardToReceiver(p, makeTuneRequest(TR_TYPE_SHUTDOWN), nullptr);
            continue;
        }
        auto anyOtherAccepts = [p](StreamHubPort* port) {
            for (StreamHubPort* other : p->ports)
                if (other != port && other->acceptsData()) return true;
            return false;
        };
        if (p->orphan_stops > 0) {
            // Ports unplugged with their stop unread still count as its senders.
            p->orphan_stops = 0;
            if (!anyOtherAccepts(nullptr)) forwardToReceiver(p, makeTuneRequest(TR_TYPE_SHUTDOWN), nullptr);
        }
        holding = false;
        for (StreamHubPort* port : p->ports) {
            tune_request* r = port->held_;
            port->held_ = nullptr;
            if (!r) r = port->getCommand();
            if (!r) continue;
            if (isStopRequest(r) && anyOtherAccepts(port)) {
                free(r);
                continue;
            }
            if (!forwardToReceiver(p, r, port)) {
                port->held_ = r;
                holding = true;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// StreamHub

StreamHub::StreamHub(std::shared_ptr<RadioDevice> receiver) {
    key_ = receiver ? receiver->registryKey() : std::string();
    params_.conversion_scale = receiver ? receiver->getConversionScale() : 1.0f;
    params_.input = new CpxSampleQueue(kInputQueueBlocks, "RX:" + key_);
    owns_input_ = true;
    params_.commands = new StreamControlQueue(kCommandQueueRequests);
    params_.owns_commands = true;
    params_.receiver = receiver;
    params_.hub_mutex = &mutex_;
    params_.semaphore = new MSemaphore(0);
    if (receiver) {
        receive_thread_ = std::thread(hub_receive_thread, &params_);
        while (!params_.receive_started) sleepMs(1);
    } else {
        params_.receive_ended = true;
    }
    startThreads();
}

StreamHub::StreamHub(CpxSampleQueue* input, StreamControlQueue* commands) {
    params_.input = input;
    params_.commands = commands ? commands : new StreamControlQueue(kCommandQueueRequests);
    params_.owns_commands = commands == nullptr;
    params_.conversion_scale = 1.0f;
    params_.hub_mutex = &mutex_;
    params_.semaphore = new MSemaphore(0);
    params_.receive_ended = true;
    startThreads();
}

void StreamHub::startThreads() {
    dispatch_thread_ = std::thread(hub_dispatch_data_thread, &params_);
    command_thread_ = std::thread(hub_command_thread, &params_);
    while (!params_.dispatch_started || !params_.command_started) sleepMs(1);
}

StreamHub::~StreamHub() {
    stopThreads();
    if (params_.owns_commands) {
        while (tune_request* r = params_.commands->tryPop()) free(r);
        delete params_.commands;
    }
    if (owns_input_) {
        while (CpxBlock* b = params_.input->tryPop()) CpxBlockFree(b);
        delete params_.input;
    }
    delete params_.semaphore;
}

void StreamHub::stopThreads() {
    std::lock_guard<std::mutex> once(stop_mutex_);
    if (threads_stopped_) return;
    threads_stopped_ = true;
    params_.stop = true;
    params_.semaphore->release(1);
    if (command_thread_.joinable()) command_thread_.join();
    if (receive_thread_.joinable()) {
        // A driver idle in its start handshake waits for a start request: a start
        // followed by a stop makes any stream end and streamTo return.
        for (uint16_t type : {uint16_t(TR_TYPE_START_RX), uint16_t(TR_TYPE_SHUTDOWN)}) {
            tune_request* r = makeTuneRequest(type);
            if (r && !params_.commands->addTimed(r, kForwardLimitMs)) free(r);
        }
        receive_thread_.join();
    }
    params_.receive_ended = true;
    if (params_.receiver) {
        // Wakes the dispatch thread, which frees every block after the stop.
        CpxBlock* wake = CpxBlockAlloc(0, 1, CF32);
        if (wake && !params_.input->tryAdd(wake)) CpxBlockFree(wake);
    }
    if (dispatch_thread_.joinable()) dispatch_thread_.join();

    std::lock_guard<std::mutex> lock(mutex_);
    for (StreamHubPort* port : params_.ports) port->detach();
    params_.ports.clear();
}

void StreamHub::retire() {
    StreamHubs::getInstance()->removeHub(this);
    stopThreads();
    // Nothing reads the input any more: its owner may let it go.
    input_share_.reset();
}

StreamHubPort* StreamHub::plugPort(CpxSampleQueue* output, int64_t owner_tid, const std::string& owner_name) {
    StreamHubPort* port = new StreamHubPort(params_.semaphore, this, params_.conversion_scale, output);
    if (owner_tid >= 0) port->setOwnerTask(owner_tid, owner_name);
    std::lock_guard<std::mutex> lock(mutex_);
    {
        // Nothing of a stream that ended before the port came, neither its
        // last blocks still on their way through the hub nor its end marker:
        // a port that accepts data without a start of its own would put them
        // ahead of the next stream.
        std::lock_guard<std::mutex> stream_lock(params_.stream_mutex);
        const bool ending = params_.receiver && params_.ending;
        port->first_stream_ = ending ? params_.stream + 1 : params_.stream;
    }
    params_.ports.push_back(port);
    return port;
}

StreamHubPort* StreamHub::addPort(int64_t owner_tid, const std::string& owner_name) {
    return plugPort(nullptr, owner_tid, owner_name);
}

StreamHubPort* StreamHub::addQueuePort(CpxSampleQueue* output, int64_t owner_tid, const std::string& owner_name) {
    if (!output) return nullptr;
    return plugPort(output, owner_tid, owner_name);
}

int StreamHub::unplugWhere(const std::function<bool(StreamHubPort*)>& which) {
    int removed = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    auto& ports = params_.ports;
    for (auto it = ports.begin(); it != ports.end();) {
        if (which(*it)) {
            (*it)->detach();
            // A stop it sent that the command thread has not read yet.
            while (tune_request* r = (*it)->getCommand()) {
                if (isStopRequest(r)) params_.orphan_stops++;
                free(r);
            }
            it = ports.erase(it);
            removed++;
        } else {
            ++it;
        }
    }
    // One unit per port removed: the command thread looks at the list again.
    if (removed > 0) params_.semaphore->release(removed);
    return removed;
}

bool StreamHub::unplug(std::string uuid) {
    return unplugWhere([&](StreamHubPort* p) { return p->getUUID() == uuid; }) > 0;
}

void StreamHub::beginPortStream(StreamHubPort* port) {
    // Under the hub mutex: the dispatch thread decides and adds in one step.
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> port_lock(port->mutex_);
    if (port->accepts_data_) return;
    port->accepts_data_ = true;
    // Its stream is the one the start request reaches: the current one, or
    // while that ends the next (the command thread then fixes it when it
    // passes the request on). Nothing before it, neither blocks nor the end
    // markers a port gets while it does not accept data, may wait in its own
    // queue.
    {
        std::lock_guard<std::mutex> stream_lock(params_.stream_mutex);
        const bool ending = params_.receiver && params_.ending;
        port->first_stream_ = ending ? StreamHubPort::kNoStream : params_.stream;
    }
    if (port->owns_output_)
        while (CpxBlock* b = port->output_.load()->tryPop()) CpxBlockFree(b);
}

StreamHubPort* StreamHub::findPort(std::string uuid) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (StreamHubPort* port : params_.ports)
        if (port->getUUID() == uuid) return port;
    return nullptr;
}

int StreamHub::getPortCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(params_.ports.size());
}

void StreamHub::sendCommand(tune_request* request) {
    if (!request) return;
    forwardToReceiver(&params_, request, nullptr);
    params_.semaphore->release(1);
}

void StreamHub::sendStopUnlessRead() {
    // Under the hub mutex, like the command thread's stops: a port that
    // starts meanwhile sends its start after this stop.
    std::lock_guard<std::mutex> lock(mutex_);
    for (StreamHubPort* port : params_.ports)
        if (port->acceptsData()) return;
    forwardToReceiver(&params_, makeTuneRequest(TR_TYPE_SHUTDOWN), nullptr);
}

const char* StreamHub::getUKey() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (key_.empty()) key_ = localuuid::generate_uuid();
    return key_.c_str();
}

int StreamHub::otherReaders(int64_t tid, const std::string& own_port) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int64_t> tasks;
    int n = 0;
    for (StreamHubPort* port : params_.ports) {
        const int64_t owner = port->getOwnerTid();
        if (tid >= 0 && owner == tid) continue;
        if (!own_port.empty() && port->getUUID() == own_port) continue;
        if (!port->acceptsData()) continue;
        if (owner < 0) {
            n++;
        } else if (std::find(tasks.begin(), tasks.end(), owner) == tasks.end()) {
            tasks.push_back(owner);
            n++;
        }
    }
    return n;
}

void StreamHub::notifyTaskEnded(int64_t tid) {
    if (tid < 0) return;
    unplugWhere([tid](StreamHubPort* p) { return p->getOwnerTid() == tid; });
}

// ---------------------------------------------------------------------------
// StreamHubPort

StreamHubPort::StreamHubPort(MSemaphore* semaphore, StreamHub* hub, float conversion_scale, CpxSampleQueue* output)
    : uuid_(localuuid::generate_uuid()),
      hub_(hub),
      output_(output ? output : new CpxSampleQueue(kPortQueueBlocks)),
      commands_(new StreamControlQueue(kCommandQueueRequests)),
      semaphore_(semaphore),
      conversion_scale_(conversion_scale),
      owns_output_(output == nullptr) {}

StreamHubPort::~StreamHubPort() {
    // Deleting a port its hub still serves would leave the hub a dangling pointer.
    if (isAttached() && hub_) hub_->unplug(uuid_);
    free(held_);
    while (tune_request* r = commands_->tryPop()) free(r);
    delete commands_;
    if (owns_output_) {
        CpxSampleQueue* out = output_.load();
        while (CpxBlock* b = out->tryPop()) CpxBlockFree(b);
        delete out;
    }
}

bool StreamHubPort::acceptsData() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepts_data_;
}

void StreamHubPort::setAcceptsData(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    accepts_data_ = on;
}

void StreamHubPort::detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    attached_ = false;
}

bool StreamHubPort::takes(uint64_t stream, bool marker) {
    const uint64_t first = first_stream_.load();
    if (first == kNoStream || stream < first) return false;
    return marker || acceptsData();
}

bool StreamHubPort::isAttached() {
    std::lock_guard<std::mutex> lock(mutex_);
    return attached_;
}

void StreamHubPort::setOwnerTask(int64_t tid, const std::string& name) {
    owner_tid_ = tid;
    if (tid <= 0 || name.empty()) return;
    output_.load()->setName("Samples:" + name);
    commands_->setName("Control:" + name);
}

void StreamHubPort::sendCommand(tune_request* request) {
    if (!request) return;
    if (isStartRequest(request)) {
        if (hub_ && isAttached()) hub_->beginPortStream(this);
        else setAcceptsData(true);
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        if (isStopRequest(request)) {
            if (!accepts_data_) {
                TAVEX_LOG_LIMITED(stdout, "%s command TR_TYPE_SHUTDOWN deleted\n",
                                  "void StreamHubPort::sendCommand(tune_request*)");
                free(request);
                return;
            }
            accepts_data_ = false;
        }
    }
    // Wait for room without the port mutex: the command thread needs it
    // (through acceptsData) before it can empty this queue.
    while (!commands_->addTimed(request, kHubWaitStepMs)) {
        if (!isAttached()) {  // unplugged: nobody will take it
            free(request);
            return;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (attached_) semaphore_->release(1);
}

void StreamHubPort::sendStartCommand(uint64_t center_hz, unsigned rate_hz, bool all_channels) {
    tune_request* r = makeTuneRequest(TR_TYPE_START_RX);
    if (!r) return;
    r->all_channels = all_channels ? 1 : 0;
    if (center_hz != 0) r->center_freq = center_hz;
    if (rate_hz != 0) r->samplerate = rate_hz;
    sendCommand(r);
}

void StreamHub::settle() {
    // The dispatch thread delivers each block under this lock, and looks at
    // each port's stop before it adds to that port's queue.
    std::lock_guard<std::mutex> lock(mutex_);
}

void StreamHubPort::sendStopCommand() { sendCommand(makeTuneRequest(TR_TYPE_SHUTDOWN)); }

void StreamHubPort::sendTuneCommand(uint64_t center_hz) {
    tune_request* r = makeTuneRequest(TR_TYPE_SETRXCENTER);
    if (!r) return;
    r->center_freq = center_hz;
    sendCommand(r);
}

void StreamHubPort::sendGainCommand(double gain_db, int stage) {
    tune_request* r = makeTuneRequest(TR_TYPE_SETGAINV);
    if (!r) return;
    r->gain_value = gain_db;
    r->gain_stage = stage;
    sendCommand(r);
}

bool StreamHubPort::hasCommand() { return !commands_->isEmpty(); }

tune_request* StreamHubPort::getCommand() { return commands_->tryPop(); }

bool StreamHubPort::isFull() {
    CpxSampleQueue* out = output_.load();
    return out ? out->isFull() : false;
}

void StreamHubPort::reportFull() {
    CpxSampleQueue* out = output_.load();
    if (!out) return;
    // One limiter for the line, whichever port or hub says it: hubs made
    // anew must not start it over. Each queue is named when it first fills;
    // one nobody reads (a web stream no client has opened yet) stays full
    // for days: once a minute is enough.
    static LogLimit full_log(kFullReportMs);
    const std::string& name = out->getName();
    if (name.empty())
        full_log.printFor(stderr, name, "%s() outQueue full\n", kDispatchName);
    else
        full_log.printFor(stderr, name, "%s() outQueue <<%s>> full\n", kDispatchName, name.c_str());
}

void StreamHubPort::flushQueue() {
    CpxSampleQueue* out = output_.load();
    if (!out) return;
    while (CpxBlock* b = out->tryPop()) CpxBlockFree(b);
}

std::shared_ptr<void> StreamHubPort::releaseQueue() {
    std::lock_guard<std::mutex> lock(mutex_);
    accepts_data_ = false;
    if (!owns_output_) output_ = nullptr;
    return std::move(queue_share_);
}
