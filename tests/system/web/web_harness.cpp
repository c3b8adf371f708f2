// A loopback web server for black-box tests: the script web server's
// options on an ephemeral port, with the endpoints of kEndpoints over named
// queues, a hub of a null receiver, two slices of one channelizer and
// websocket topics.
// Prints "harness: port N" once every endpoint is registered, then reads one
// command per line from standard input (see kCommands); end of input quits.
//
//   tavex_web_harness DOCUMENT_ROOT [HUB_SAMPLE_RATE]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/cpxblock.h"
#include "js/objects/object_bindings.h"
#include "js/taskset.h"
#include "radio/iq_queue.h"
#include "radio/nullradio.h"
#include "radio/stream_slicer.h"
#include "radio/streamhub.h"
#include "system/civetserver.h"
#include "system/web/iq_upload_handler.h"
#include "system/web/stream_handler.h"
#include "system/web/webengine.h"
#include "system/web/ws_topics.h"

namespace {

enum class Kind { Queue, Hub, Slice, Upload, WS };

struct Endpoint {
    const char* uri;
    Kind kind;
    const char* source;  // queue name, slice name or topic
    StreamType type;
};

// Each stream has a queue of its own: an idle runner empties its source.
const Endpoint kEndpoints[] = {
    {"/raw", Kind::Queue, "web-raw", RawCF32},
    {"/packets", Kind::Queue, "web-packets", CF32WithHeaders},
    {"/hub", Kind::Hub, nullptr, RawCF32},
    {"/slice/a", Kind::Slice, "a", RawCF32},
    {"/slice/b", Kind::Slice, "b", RawCF32},
    {"/upload", Kind::Upload, "web-up", RawCF32},
    {"/up-packets", Kind::Queue, "web-up", CF32WithHeaders},
    {"/upload-idle", Kind::Upload, "web-idle", RawCF32},
    // Two URIs of one topic share its messages.
    {"/ws/a", Kind::WS, "topic-a", RawCF32},
    {"/ws/a2", Kind::WS, "topic-a", RawCF32},
    {"/ws/b", Kind::WS, "topic-b", RawCF32},
};

struct SliceDef {
    const char* name;
    double bandwidth, offset;
};
const SliceDef kSlices[] = {{"a", 50000, 100000}, {"b", 50000, -100000}};
constexpr double kSlicerRate = 2400000;
constexpr int kSlicerBlock = 24000;  // every 10 ms

void say(const std::string& line) {
    printf("harness: %s\n", line.c_str());
    fflush(stdout);
}

class Harness {
public:
    Harness(const std::string& root, long hubRate)
        : server_(WebEngine::serverOptions("127.0.0.1:0", root)),
          radio_(std::make_shared<NullRadio>("web-harness", NullRadio::RAMP, CF32)), slicerInput_(20, "web-slicer") {
        // Blocks of 10 ms, in real time.
        radio_->setRxSampleRate(hubRate);
        radio_->setBlockSamples(unsigned(hubRate / 100));
        hub_ = std::make_unique<StreamHub>(radio_);
        slicer_ = std::make_unique<StreamSlicer>(SliceUser{this, 1}, &slicerInput_, kSlicerRate, 3, 32768u);
        for (const SliceDef& d : kSlices) slices_[d.name] = slicer_->addDDCQueue(d.bandwidth, d.offset, 5000);
        feeder_ = std::thread([this] { feedSlicer(); });

        for (const Endpoint& e : kEndpoints) {
            if (e.kind == Kind::WS) {
                topics_.push_back(std::make_unique<WSDataStreamHandler>(e.source));
                server_.addWebSocketHandler(e.uri, topics_.back().get());
                continue;
            }
            if (e.kind == Kind::Upload) {
                uploads_[e.uri] = std::make_unique<IQUploadHandler>(e.source);
                server_.addHandler(e.uri, uploads_[e.uri].get());
                continue;
            }
            std::unique_ptr<StreamHandlerFactory> f;
            if (e.kind == Kind::Queue) f = std::make_unique<StreamHandlerFactory>(e.source, e.type, 10);
            else if (e.kind == Kind::Hub) f = std::make_unique<StreamHandlerFactory>(hub_.get(), e.type, 10);
            else f = std::make_unique<StreamHandlerFactory>(slices_[e.source].get(), e.type, 10);
            server_.addHandler(e.uri, f.get());
            factories_[e.uri] = std::move(f);
        }
        say("port " + std::to_string(server_.getListeningPorts().at(0)));
    }

    ~Harness() {
        JSTaskSet* set = JSTaskSet::getInstance();
        for (int64_t tid : tasks_) set->kill(tid);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int64_t tid : tasks_)
            while (set->isRunning(tid) && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (auto& f : factories_) drop(f.first, false);
        for (auto& u : uploads_) server_.removeHandler(u.first);
        server_.close();
        feeding_ = false;
        feeder_.join();
        slicer_.reset();
        while (CpxBlock* b = slicerInput_.tryPop()) CpxBlockFree(b);
        hub_.reset();
    }

    // One command line; false to quit.
    bool command(const std::string& line) {
        std::istringstream in(line);
        std::string name;
        in >> name;
        std::vector<std::string> args;
        for (std::string a; in >> a;) args.push_back(a);
        if (name.empty()) return true;
        if (name == "quit") return false;
        if (name == "task") startTask(args);
        else if (name == "state") state();
        else if (name == "drop" && args.size() == 1) drop(args[0], true);
        else if (name == "size" && args.size() == 1) size(args[0]);
        else if (name == "post" && args.size() >= 2) post(args[0], args[1], line);
        else if (name == "audio" && args.size() >= 2) audio(args);
        else if (name == "spectrum" && args.size() == 4) spectrum(args);
        else if (name == "levels" && args.size() >= 4) levels(args);
        else if (name == "wsclients") say("wsclients " + std::to_string(WSDataStreamHandler::clientCount()));
        else if (name == "maxclients" && args.size() == 1) maxClients(args[0]);
        else say("unknown command " + line);
        return true;
    }

private:
    // task PATH [ARGS...]: a script task of this process.
    void startTask(const std::vector<std::string>& args) {
        if (args.empty()) return say("task needs a path");
        std::vector<std::string> rest(args.begin() + 1, args.end());
        int64_t tid = JSTaskSet::getInstance()->createTask("web", args[0].c_str(), rest, nullptr, nullptr, false, -1);
        if (tid >= 0) tasks_.push_back(tid);
        say("task " + std::to_string(tid));
    }

    // Slices running, the receiver's start and stop requests, busy clients.
    void state() {
        for (const SliceDef& d : kSlices)
            say(std::string("slice ") + d.name + " running " + std::to_string(int(slices_[d.name]->isRunning())));
        int starts = 0, stops = 0;
        for (const tune_request& r : radio_->takenRequests()) {
            starts += isStartRequest(&r);
            stops += isStopRequest(&r);
        }
        say("radio starts " + std::to_string(starts) + " stops " + std::to_string(stops));
        for (auto& f : factories_)
            if (f.second) say("busy " + f.first + " " + std::to_string(f.second->busyCount()));
        say("end");
    }

    // size NAME: blocks waiting in a named queue, -1 without the queue.
    void size(const std::string& name) {
        std::shared_ptr<IQQueue> q = IQQueues::getInstance()->getQueue(name, false);
        say("size " + name + " " + std::to_string(q ? int(q->getQueue()->size()) : -1));
    }

    void posted(const std::string& topic, bool ok) { say("posted " + topic + " " + std::to_string(int(ok))); }

    // post TOPIC text REST-OF-LINE | post TOPIC hex BYTES: a text or binary message.
    void post(const std::string& topic, const std::string& kind, const std::string& line) {
        WSData* m = nullptr;
        if (kind == "text") {
            const size_t at = line.find(" text ");
            const std::string text = at == std::string::npos ? std::string() : line.substr(at + 6);
            m = new WSData(WSData::Text, text);
        } else if (kind == "hex") {
            const size_t at = line.find(" hex ");
            std::vector<unsigned char> bytes;
            for (size_t i = at + 5; i + 1 < line.size(); i += 2)
                bytes.push_back(uint8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
            m = new WSData(WSData::Binary, bytes.data(), bytes.size());
        } else {
            return say("post needs text or hex");
        }
        posted(topic, WSDataStreamHandler::postData(topic.c_str(), m));
    }

    // audio TOPIC RATE [RE...]: one CF32 block of the real parts given.
    void audio(const std::vector<std::string>& args) {
        const int n = int(args.size()) - 2;
        CpxBlock* b = CpxBlockAlloc(n, 1, CF32);
        if (!b) return posted(args[0], false);
        b->length = uint32_t(n);
        b->samplerate = atol(args[1].c_str());
        auto* s = static_cast<TYPECPX*>(b->data);
        for (int i = 0; i < n; ++i) s[i] = TYPECPX{strtof(args[size_t(i) + 2].c_str(), nullptr), 0.5f};
        WSData* m = nullptr;
        try {
            m = new WSAudioData(b);
        } catch (const std::exception& e) {
            say(std::string("refused ") + e.what());
        }
        CpxBlockFree(b);
        posted(args[0], WSDataStreamHandler::postData(args[0].c_str(), m));
    }

    // spectrum TOPIC N RATE CENTRE: a spectrum of 2N samples 1 + 0i.
    void spectrum(const std::vector<std::string>& args) {
        const int n = atoi(args[1].c_str());
        CpxBlock* b = CpxBlockAlloc(2 * n, 1, CF32);
        if (!b) return posted(args[0], false);
        b->length = uint32_t(2 * n);
        b->samplerate = atol(args[2].c_str());
        b->center_freq = atol(args[3].c_str());
        auto* s = static_cast<TYPECPX*>(b->data);
        for (int i = 0; i < 2 * n; ++i) s[i] = TYPECPX{1.0f, 0.0f};
        WSData* m = nullptr;
        try {
            m = new WSSpectrumData(b, n, 0);
        } catch (const std::exception& e) {
            say(std::string("refused ") + e.what());
        }
        CpxBlockFree(b);
        posted(args[0], WSDataStreamHandler::postData(args[0].c_str(), m));
    }

    // levels TOPIC RATE CENTRE L...: a ready row of levels.
    void levels(const std::vector<std::string>& args) {
        std::vector<float> v;
        for (size_t i = 3; i < args.size(); ++i) v.push_back(strtof(args[i].c_str(), nullptr));
        WSData* m = new WSSpectrumData(v.data(), int(v.size()), strtoul(args[1].c_str(), nullptr, 10),
                                       atol(args[2].c_str()));
        posted(args[0], WSDataStreamHandler::postData(args[0].c_str(), m));
    }

    void maxClients(const std::string& n) {
        WSDataStreamHandler::setMaxClients(atoi(n.c_str()));
        say("maxclients " + n);
    }

    // drop URI: the stream goes while its clients are served.
    void drop(const std::string& uri, bool report) {
        auto it = factories_.find(uri);
        if (it == factories_.end() || !it->second) {
            if (report) say("no stream " + uri);
            return;
        }
        it->second->shutdown();
        server_.removeHandler(uri);
        it->second.reset();
        if (report) say("dropped " + uri);
    }

    // The channelizer's input at its sample rate, in real time.
    void feedSlicer() {
        auto next = std::chrono::steady_clock::now();
        float phase = 0;
        while (feeding_) {
            CpxBlock* b = CpxBlockAlloc(kSlicerBlock, 1, CF32);
            b->length = kSlicerBlock;
            b->samplerate = int64_t(kSlicerRate);
            auto* s = static_cast<TYPECPX*>(b->data);
            for (int i = 0; i < kSlicerBlock; ++i, phase += 0.01f) s[i] = TYPECPX{phase, -phase};
            if (!slicerInput_.addTimed(b, 50)) CpxBlockFree(b);
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    }

    CivetServer server_;
    std::shared_ptr<NullRadio> radio_;
    std::unique_ptr<StreamHub> hub_;
    CpxSampleQueue slicerInput_;
    std::unique_ptr<StreamSlicer> slicer_;
    std::map<std::string, std::shared_ptr<SliceOuputQueue>> slices_;
    std::atomic<bool> feeding_{true};
    std::thread feeder_;
    std::map<std::string, std::unique_ptr<StreamHandlerFactory>> factories_;
    std::map<std::string, std::unique_ptr<IQUploadHandler>> uploads_;
    std::vector<std::unique_ptr<WSDataStreamHandler>> topics_;
    std::vector<int64_t> tasks_;
};

} // namespace

int main(int argc, char** argv) {
    const long hubRate = argc == 3 ? atol(argv[2]) : 1000000;
    if (argc < 2 || argc > 3 || hubRate < 100 || hubRate > 100000000) {
        fprintf(stderr, "usage: %s DOCUMENT_ROOT [HUB_SAMPLE_RATE]\n", argv[0]);
        return 2;
    }
    // Whole lines to the test reading them, whichever thread prints.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // As the program does.
    tuneAllocatorForSampleBlocks();
    installObjectBindings();
    {
        std::unique_ptr<Harness> h;
        try {
            h = std::make_unique<Harness>(argv[1], hubRate);
        } catch (const std::exception& e) {
            fprintf(stderr, "harness: %s\n", e.what());
            return 1;
        }
        for (std::string line; std::getline(std::cin, line);)
            if (!h->command(line)) break;
    }
    say("bye");
    return 0;
}
