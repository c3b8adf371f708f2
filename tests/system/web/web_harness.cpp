// A loopback web server for black-box tests: the script web server's
// options on an ephemeral port, with the endpoints of kEndpoints over named
// queues, a hub of a null receiver, two slices of one channelizer and
// websocket topics; waterfalls of named queues and spectrum streams of tone
// receivers are made by commands.
// Prints "harness: port N" once every endpoint is registered, then reads one
// command per line from standard input (see kCommands); end of input quits.
//
//   tavex_web_harness DOCUMENT_ROOT [HUB_SAMPLE_RATE]
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <cstdint>

#include "base/cpxblock.h"
#include "objects/object_bindings.h"
#include "js/taskset.h"
#include "radio/iq_queue.h"
#include "radio/nullradio.h"
#include "radio/stream_slicer.h"
#include "radio/streamhub.h"
#include "system/civetserver.h"
#include "js/bytecode.h"
#include "js/sourceloader.h"
#include "system/web/iq_upload_handler.h"
#include "system/web/page_handler.h"
#include "system/web/stream_handler.h"
#include "system/web/template_handler.h"
#include "system/web/template_render.h"
#include "system/web/spectrum_stream_handler.h"
#include "system/web/stream_remote_control.h"
#include "objects/ddcbank.h"
#include "radio/soapy_radio.h"
#include "system/web/stream_handler.h"
#include "system/web/webengine.h"
#include "system/web/ws_topics.h"
#include "system/web/waterfall_handler.h"

namespace {

// Queue, Hub and Slice all become a StreamHandlerFactory and differ only in the source it gets.
// Upload and WS have handler classes of their own.
enum class Kind { Queue, Hub, Slice, Upload, WS };

// One row of the table the Harness constructor walks. The hub row has no source because there is a
// single hub. The type is read only for Queue, Hub and Slice; in Upload and WS rows it merely
// fills the field. /upload and /up-packets name the same queue, so what is uploaded at one can be
// read at the other.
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
// Page scripts, template pages and tasks are added by commands.

struct SliceDef {
    const char* name;
    double bandwidth, offset;
};
// The names must match the sources of the Slice endpoints, since the constructor looks the slices
// up by them.
const SliceDef kSlices[] = {{"a", 50000, 100000}, {"b", 50000, -100000}};
constexpr double kSlicerRate = 2400000;
// Has to stay a hundredth of kSlicerRate, because feedSlicer waits 10 ms per block: 24000 /
// 2400000 = 0.01 s.
constexpr int kSlicerBlock = 24000;  // every 10 ms

// The script web server's body time limit and reserve ("body_time_limit_s",
// "reserved_workers" of a configuration file beside the harness); any Host
// is served.
CivetLimits bodyLimits() {
    // Only these two limits are taken over; the other fields keep the defaults of CivetLimits.
    const CivetLimits web = WebEngine::serverLimits();
    CivetLimits limits;
    limits.body_time_limit_ms = web.body_time_limit_ms;
    limits.reserved_workers = web.reserved_workers;
    return limits;
}

// The flush matters because the test waits for a reply before it goes on, and the line must not
// sit in a buffer.
void say(const std::string& line) {
    printf("harness: %s\n", line.c_str());
    fflush(stdout);
}

// Owns the server and everything it serves. The server is given raw pointers while the maps below
// own the handlers, keyed by URI, so a handler must be removed from the server before it is freed.
// Commands run one at a time on the main thread, which is why the maps have no lock; the feeder
// thread touches only slicerInput_ and feeding_.
class Harness {
public:
    // Port 0 lets the system choose a free port, which is read back and printed at the end.
    Harness(const std::string& root, long hubRate, long blockMs)
        : server_(WebEngine::serverOptions("127.0.0.1:0", root), bodyLimits()),
          radio_(std::make_shared<NullRadio>("web-harness", NullRadio::RAMP, CF32)), slicerInput_(20, "web-slicer") {
        // Blocks of blockMs (10 ms unless asked), in real time.
        radio_->setRxSampleRate(hubRate);
        // For example 1000000 samples/s and 10 ms give blocks of 10000 samples.
        radio_->setBlockSamples(unsigned(hubRate * blockMs / 1000));
        hub_ = std::make_unique<StreamHub>(radio_);
        slicer_ = std::make_unique<StreamSlicer>(SliceUser{this, 1}, &slicerInput_, kSlicerRate, 3, 32768u);
        for (const SliceDef& d : kSlices) slices_[d.name] = slicer_->addDDCQueue(d.bandwidth, d.offset, 5000);
        // Started only once the channelizer and its slices exist, so its first block already finds
        // a consumer.
        feeder_ = std::thread([this] { feedSlicer(); });

        for (const Endpoint& e : kEndpoints) {
            if (e.kind == Kind::WS) {
                topics_.push_back(std::make_unique<WSDataStreamHandler>(e.source));
                // The vector may move its unique_ptrs as it grows, but the handlers stay where
                // they are, so the pointer given to the server stays valid.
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
        // Printed last, so a test that waits for this line can use every endpoint at once.
        say("port " + std::to_string(server_.getListeningPorts().at(0)));
    }

    // Takes things down from the outside in: scripts, then handlers, then the server, and only
    // then the feeder, the channelizer and the hub that the handlers drew from. Changing the order
    // could leave a request using an object already freed.
    ~Harness() {
        JSTaskSet* set = JSTaskSet::getInstance();
        for (int64_t tid : tasks_) set->kill(tid);
        // The deadline is set once and shared, so all tasks together get 10 seconds, not each of
        // them.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int64_t tid : tasks_)
            while (set->isRunning(tid) && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (auto& p : pages_) {
            p.second->stop();
            server_.removeHandler(p.first);
        }
        pages_.clear();
        for (auto& t : templates_) server_.removeHandler(t.first);
        // Drop empties the entry but does not erase it, so this loop's iterator stays valid.
        for (auto& f : factories_) drop(f.first, false);
        for (auto& w : waterfalls_) server_.removeHandler(w.first);
        for (auto& sp : spectra_) {
            sp.second.handler->shutdown();
            server_.removeHandler(sp.first);
        }
        for (auto& u : uploads_) server_.removeHandler(u.first);
        for (auto& c : controls_) server_.removeHandler(c.first);
        server_.close();
        // Goes before the channelizer, because controls made with "queue" hold slices of it.
        controls_.clear();
        // The feeder looks at the flag once per block, so the join waits for at most the block in
        // hand.
        feeding_ = false;
        feeder_.join();
        // With the feeder joined and the channelizer gone, nothing adds or takes blocks any more,
        // and the loop below can free what is left.
        slicer_.reset();
        while (CpxBlock* b = slicerInput_.tryPop()) CpxBlockFree(b);
        hub_.reset();
        waterfalls_.clear();
        spectra_.clear();
    }

    // One command line; false to quit.
    bool command(const std::string& line) {
        // The name and arguments are split at white space, and the argument count is part of each
        // match, so a known command with the wrong number of arguments is answered as unknown. The
        // post command also gets the raw line, because splitting loses the blanks inside a text.
        std::istringstream in(line);
        std::string name;
        in >> name;
        std::vector<std::string> args;
        for (std::string a; in >> a;) args.push_back(a);
        // A blank line is skipped without a reply.
        if (name.empty()) return true;
        if (name == "quit") return false;
        if (name == "task") startTask(args);
        else if (name == "state") state();
        else if (name == "drop" && args.size() == 1) drop(args[0], true);
        else if (name == "size" && args.size() == 1) size(args[0]);
        else if (name == "pages" && args.size() == 1) pagesFolder(args[0]);
        else if (name == "page" && (args.size() == 2 || args.size() == 3)) page(args);
        else if (name == "unpage" && args.size() == 1) unpage(args[0]);
        else if (name == "template" && args.size() == 2) templates(args[0], args[1]);
        else if (name == "timelimit" && args.size() == 1) timeLimit(args[0]);
        else if (name == "compile" && args.size() == 2) compile(args[0], args[1]);
        else if (name == "post" && args.size() >= 2) post(args[0], args[1], line);
        else if (name == "audio" && args.size() >= 2) audio(args);
        else if (name == "spectrum" && args.size() == 4) spectrum(args);
        else if (name == "levels" && args.size() >= 4) levels(args);
        else if (name == "tplmoves") say("tplmoves " + std::to_string(tpl::movedRenders()));
        else if (name == "wsclients") say("wsclients " + std::to_string(WSDataStreamHandler::clientCount()));
        else if (name == "maxclients" && args.size() == 1) maxClients(args[0]);
        else if (name == "held") say("held " + std::to_string(server_.heldWorkers()));
        else if (name == "waterfall" && args.size() >= 4) waterfall(args);
        else if (name == "unwaterfall" && args.size() == 1) unwaterfall(args[0]);
        else if (name == "tone" && args.size() >= 7) tone(args);
        else if (name == "fftstream" && args.size() == 6) fftStream(args);
        else if (name == "spectrumstate" && args.size() == 1) spectrumState(args[0]);
        else if (name == "control" && (args.size() == 2 || args.size() == 3)) control(args);
        else if (name == "channel" && args.size() == 2) channel(args[0], args[1]);
        else say("unknown command " + line);
        return true;
    }

private:
    // control URI queue | control URI soapy QUERY: a remote control of a new
    // channel (50 kHz at offset 0) of the queue-fed channelizer or of one
    // over a SoapySDR receiver, through a channel handle as scripts hold.
    void control(const std::vector<std::string>& a) {
        const std::string& uri = a[0];
        // A second control at one URI would replace, and so free, the handler the server still
        // points to.
        if (controls_.count(uri)) return say("control exists " + uri);
        Control c;
        if (a[1] == "soapy" && a.size() == 3) {
            c.radio = openSoapy(a[2].c_str(), nullptr, nullptr);
            if (!c.radio) return say("control refused " + uri);
            // This control has a channelizer of its own, kept in c beside the radio it reads from.
            c.slicer = std::make_unique<StreamSlicer>(SliceUser{this, 1}, c.radio, 2, 32768u);
            c.slice = c.slicer->addDDCQueue(50000, 0, 5000);
        } else if (a[1] == "queue") {
            c.slice = slicer_->addDDCQueue(50000, 0, 5000);
        }
        // The slice is also still null here when the second argument is neither form, such as
        // "soapy" without a query.
        if (!c.slice) return say("control refused " + uri);
        c.channel = std::make_shared<DDCBankChannel>(nullptr, nullptr);
        c.channel->configure(c.slice);
        // The lambda holds its own reference to the channel and calls attached() anew each time it
        // is asked, so the handler follows the channel's present state.
        std::shared_ptr<DDCBankChannel> ch = c.channel;
        c.handler = std::make_unique<StreamRemoteControl>([ch] { return ch->attached(); });
        server_.addHandler(uri, c.handler.get());
        // Moving c moves only the pointers; the handler the server knows stays at its address.
        controls_[uri] = std::move(c);
        say("control " + uri);
    }

    // channel URI start|stop|release|offset: the controlled channel.
    void channel(const std::string& uri, const std::string& what) {
        auto it = controls_.find(uri);
        if (it == controls_.end()) return say("no control " + uri);
        // Any other word, such as "offset", changes nothing and just gets the report. After
        // "release" the slice object still exists, since c.slice holds a reference, and the report
        // shows what the channel handle says then.
        Control& c = it->second;
        if (what == "start") c.slice->start();
        else if (what == "stop") c.slice->stop();
        else if (what == "release") SliceOuputQueueRepository::getInstance()->delQueue(c.slice->getUUID());
        say("channel " + uri + " offset " + std::to_string(c.channel->getOffset()) + " running " +
            std::to_string(int(c.channel->isRunning())) + " uuid " + c.channel->getUUID());
    }

    // task PATH [ARGS...]: a script task of this process.
    void startTask(const std::vector<std::string>& args) {
        if (args.empty()) return say("task needs a path");
        // The first argument is the path; the others are passed on as the script's own.
        std::vector<std::string> rest(args.begin() + 1, args.end());
        int64_t tid = JSTaskSet::getInstance()->createTask("web", args[0].c_str(), rest, nullptr, nullptr, false, -1);
        // A negative id means no task was started, so it is reported but not kept for the
        // destructor to kill.
        if (tid >= 0) tasks_.push_back(tid);
        say("task " + std::to_string(tid));
    }

    // Slices running, the receiver's start and stop requests, busy clients.
    void state() {
        // The reply takes several lines, and their number changes as streams are dropped, so a
        // closing "end" tells the reader where it stops.
        for (const SliceDef& d : kSlices)
            say(std::string("slice ") + d.name + " running " + std::to_string(int(slices_[d.name]->isRunning())));
        int starts = 0, stops = 0;
        for (const tune_request& r : radio_->takenRequests()) {
            starts += isStartRequest(&r);
            stops += isStopRequest(&r);
        }
        say("radio starts " + std::to_string(starts) + " stops " + std::to_string(stops));
        // Dropped streams keep an entry with a null pointer, which is passed over here.
        for (auto& f : factories_)
            if (f.second) say("busy " + f.first + " " + std::to_string(f.second->busyCount()));
        say("end");
    }

    // size NAME: blocks waiting in a named queue, -1 without the queue.
    void size(const std::string& name) {
        // With false the lookup does not create the queue, so asking for the size has no side
        // effect.
        std::shared_ptr<IQQueue> q = IQQueues::getInstance()->getQueue(name, false);
        // The cast to int keeps both branches signed; with an unsigned size the -1 would come out
        // as a huge number.
        say("size " + name + " " + std::to_string(q ? int(q->getQueue()->size()) : -1));
    }

    // pages DIR: page scripts and what they load resolve in DIR.
    void pagesFolder(const std::string& dir) {
        // Until this command has run loader_ is null, and page passes it on as it stands, so the
        // folder should be set first.
        auto loader = std::make_shared<LocalSourceLoader>(nullptr);
        loader->setBasePath(dir.c_str());
        loader_ = loader;
        say("pages " + dir);
    }

    // page URI SCRIPT [auth]: publishes a page script.
    void page(const std::vector<std::string>& args) {
        // Overwriting the entry would free a handler that the server still calls.
        if (pages_.count(args[0])) return say("page exists " + args[0]);
        // Any other third word is ignored, and the page is published without authentication.
        const bool auth = args.size() == 3 && args[2] == "auth";
        auto h = std::make_unique<JSTaskHandler>(loader_, args[1].c_str(), auth);
        server_.addHandler(args[0], h.get());
        pages_[args[0]] = std::move(h);
        say("page " + args[0]);
    }

    // unpage URI: unpublishes it; requests still running are stopped.
    void unpage(const std::string& uri) {
        auto it = pages_.find(uri);
        if (it == pages_.end()) return say("no page " + uri);
        // The time covers stopping, removal and destruction, so the reply shows how long running
        // requests held up the unpublishing.
        auto start = std::chrono::steady_clock::now();
        it->second->stop();
        server_.removeHandler(uri);
        pages_.erase(it);
        long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                           .count());
        say("unpaged " + uri + " " + std::to_string(ms));
    }

    // template URI DIR: pages rendered from DIR's templates.
    void templates(const std::string& uri, const std::string& dir) {
        // Refused for the same reason as in page: the old handler is still registered.
        if (templates_.count(uri)) return say("template exists " + uri);
        auto h = std::make_unique<TemplateHandler>(dir.c_str());
        server_.addHandler(uri, h.get());
        templates_[uri] = std::move(h);
        say("template " + uri);
    }

    // timelimit SECONDS: how long a page may run (0: the configured limit).
    void timeLimit(const std::string& seconds) {
        // Text that is no number becomes 0 and so selects the configured limit. The reply gives
        // the limit read back, not the argument.
        JSTaskHandler::setTimeLimitSeconds(atol(seconds.c_str()));
        say("timelimit " + std::to_string(JSTaskHandler::timeLimitSeconds()));
    }

    // compile SOURCE OUT: writes SOURCE as a precompiled script.
    void compile(const std::string& source, const std::string& out) {
        std::ifstream in(source, std::ios::binary);
        // The extra parentheses make this a variable; without them it could be parsed as a
        // function declaration. A source that cannot be opened gives an empty text.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), dump, error;
        if (!bytecode::compile(text, "input", &dump, &error)) return say("compile failed " + error);
        // Saved as this process's own: only such files and the trusted folder run.
        if (!bytecode::save(out, dump)) return say("compile failed to write " + out);
        say("compiled " + out);
    }

    // The shared last reply of post, audio, spectrum and levels: 1 when the message was accepted,
    // otherwise 0.
    void posted(const std::string& topic, bool ok) { say("posted " + topic + " " + std::to_string(int(ok))); }

    // post TOPIC text REST-OF-LINE | post TOPIC hex BYTES: a text or binary message.
    void post(const std::string& topic, const std::string& kind, const std::string& line) {
        WSData* m = nullptr;
        if (kind == "text") {
            // The text is cut from the raw line, 6 being the length of " text ", so "post t text a
            // b" keeps both blanks. With nothing after the word the search fails and the message
            // is empty.
            const size_t at = line.find(" text ");
            const std::string text = at == std::string::npos ? std::string() : line.substr(at + 6);
            m = new WSData(WSData::Text, text);
        } else if (kind == "hex") {
            const size_t at = line.find(" hex ");
            std::vector<unsigned char> bytes;
            // Two digits make one byte: "01ff" gives 1 and 255. A single digit left at the end is
            // ignored.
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
        // The topic and the rate are not samples: "audio t 8000 0.5 -0.5" gives n = 2.
        const int n = int(args.size()) - 2;
        CpxBlock* b = CpxBlockAlloc(n, 1, CF32);
        if (!b) return posted(args[0], false);
        b->length = uint32_t(n);
        b->samplerate = atol(args[1].c_str());
        auto* s = static_cast<TYPECPX*>(b->data);
        // The imaginary part is a fixed 0.5, so it can be told from the given real parts if it
        // turns up in the message.
        for (int i = 0; i < n; ++i) s[i] = TYPECPX{strtof(args[size_t(i) + 2].c_str(), nullptr), 0.5f};
        // Stays null when the constructor throws; the client of this command then reads a
        // "refused" line followed by the "posted" one.
        WSData* m = nullptr;
        try {
            m = new WSAudioData(b);
        } catch (const std::exception& e) {
            say(std::string("refused ") + e.what());
        }
        // Freed before the message is posted, whether or not it was built, so the message must not
        // depend on the block's samples.
        CpxBlockFree(b);
        posted(args[0], WSDataStreamHandler::postData(args[0].c_str(), m));
    }

    // spectrum TOPIC N RATE CENTRE: a spectrum of 2N samples 1 + 0i.
    void spectrum(const std::vector<std::string>& args) {
        const int n = atoi(args[1].c_str());
        CpxBlock* b = CpxBlockAlloc(2 * n, 1, CF32);
        if (!b) return posted(args[0], false);
        // Twice as many samples as n: 512 gives a block of 1024.
        b->length = uint32_t(2 * n);
        b->samplerate = atol(args[2].c_str());
        b->center_freq = atol(args[3].c_str());
        auto* s = static_cast<TYPECPX*>(b->data);
        // A constant is a tone at offset zero, so all its energy belongs at the centre frequency.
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
        // Levels start after topic, rate and centre. The command needs at least four arguments, so
        // the row has at least one level.
        for (size_t i = 3; i < args.size(); ++i) v.push_back(strtof(args[i].c_str(), nullptr));
        WSData* m = new WSSpectrumData(v.data(), int(v.size()), strtoul(args[1].c_str(), nullptr, 10),
                                       atol(args[2].c_str()));
        posted(args[0], WSDataStreamHandler::postData(args[0].c_str(), m));
    }

    void maxClients(const std::string& n) {
        WSDataStreamHandler::setMaxClients(atoi(n.c_str()));
        // Repeats the argument as typed, not the number parsed from it.
        say("maxclients " + n);
    }

    // Arguments with blanks and slashes travel %-encoded.
    static std::string decoded(const std::string& s) {
        // Decoding never lengthens the string, so its size plus one for the closing NUL is enough.
        // The final 0 means the text is not form data: "a%20b" becomes "a b", but a plus sign
        // stays a plus.
        std::vector<char> out(s.size() + 1);
        const int n = mg_url_decode(s.c_str(), int(s.size()), out.data(), int(out.size()), 0);
        return n < 0 ? s : std::string(out.data(), size_t(n));
    }

    // waterfall URI QUEUE N FPS [FOLDER|- [PREFIX|-]]: "-" for the default.
    void waterfall(const std::vector<std::string>& a) {
        const std::string queue = decoded(a[1]);
        // The dash is compared after decoding and becomes a null pointer in the constructor call,
        // which leaves the choice to the handler.
        const std::string folder = a.size() > 4 ? decoded(a[4]) : "-", prefix = a.size() > 5 ? decoded(a[5]) : "-";
        try {
            auto w = std::make_unique<GifWaterfallHandler>(queue.c_str(), atoi(a[2].c_str()), atoi(a[3].c_str()),
                                                           folder == "-" ? nullptr : folder.c_str(),
                                                           prefix == "-" ? nullptr : prefix.c_str());
            server_.addHandler(a[0], w.get());
            // Has to come before the move below, which leaves w empty.
            say("waterfall " + a[0] + " queue " + w->queueName() + " file " + w->fileName());
            waterfalls_[a[0]] = std::move(w);
        } catch (const std::invalid_argument& e) {
            say("waterfall " + a[0] + " refused " + e.what());
        }
    }

    // unwaterfall URI: the handler goes, its worker with it.
    void unwaterfall(const std::string& uri) {
        auto it = waterfalls_.find(uri);
        if (it == waterfalls_.end()) return say("no waterfall " + uri);
        // The server must let go of the handler before erase destroys it.
        server_.removeHandler(uri);
        waterfalls_.erase(it);
        say("unwaterfall " + uri);
    }

    // tone QUEUE cf32|cs16 RATE BLOCKS SAMPLES OFFSET AMP [OFFSET AMP...]:
    // blocks of a sum of tones, phase and time running on per queue.
    void tone(const std::vector<std::string>& a) {
        const std::string queue = decoded(a[0]);
        std::shared_ptr<IQQueue> q = IQQueues::getInstance()->getQueue(queue, true);
        const bool cs16 = a[1] == "cs16";
        const int64_t rate = atol(a[2].c_str());
        const int blocks = atoi(a[3].c_str()), n = atoi(a[4].c_str());
        std::vector<std::pair<double, double>> tones;
        // Offsets and amplitudes are read in pairs; an offset without an amplitude at the end is
        // ignored.
        for (size_t i = 5; i + 1 < a.size(); i += 2) tones.emplace_back(atof(a[i].c_str()), atof(a[i + 1].c_str()));
        // A reference into the map, so the count carries over to the next command for this queue;
        // a new queue starts at 0.
        uint64_t& at = toneSamples_[queue];
        int pushed = 0;
        // A rate or size that is zero, negative or no number makes no block, which also keeps the
        // divisions by rate valid. The reply then says 0.
        for (int k = 0; k < blocks && rate > 0 && n > 0; k++) {
            CpxBlock* b = CpxBlockAlloc(n, 1, cs16 ? CS16T : CF32);
            b->length = uint32_t(n);
            b->samplerate = rate;
            b->center_freq = 100000000;
            // Worked out from the total sample count, so rounding does not add up over blocks.
            // With 1600 samples at 48000 the blocks start at 0, 33, 66 and 100 ms.
            b->timestamp = kToneStart + int64_t(std::floor(double(at) * 1000.0 / double(rate)));
            for (int i = 0; i < n; i++) {
                double re = 0, im = 0;
                for (const auto& t : tones) {
                    // Reducing to a fraction of a turn keeps the phase exact however far the count
                    // has run.
                    const double ph = 2 * M_PI * std::fmod(t.first * double(at + uint64_t(i)) / double(rate), 1.0);
                    re += t.second * std::cos(ph);
                    im += t.second * std::sin(ph);
                }
                if (cs16) {
                    // Full scale is 1.0, so an amplitude of 0.5 peaks at 16384. The amplitudes of
                    // one command must not add up to more than 1 to fit 16 bits.
                    static_cast<int16_t*>(b->data)[2 * i] = int16_t(std::lround(re * 32767));
                    static_cast<int16_t*>(b->data)[2 * i + 1] = int16_t(std::lround(im * 32767));
                } else {
                    static_cast<TYPECPX*>(b->data)[i] = TYPECPX{float(re), float(im)};
                }
            }
            // Counted before the push, so a block the queue refuses still takes up its time, and
            // the next command starts after it.
            at += uint64_t(n);
            if (!q->getQueue()->addTimed(b, 10000)) {
                // A block that was not accepted still belongs to this method. The loop ends here,
                // so the reply can give fewer blocks than asked.
                CpxBlockFree(b);
                break;
            }
            pushed++;
        }
        say("tone " + a[0] + " " + std::to_string(pushed));
    }

    // fftstream URI N FPS RATE OFFSET AMP: frames of a null receiver playing a tone.
    void fftStream(const std::vector<std::string>& a) {
        SpectrumSource s;
        const long rate = atol(a[3].c_str());
        s.radio = std::make_shared<NullRadio>(("spectrum" + a[0]).c_str(), NullRadio::TONE, CF32);
        s.radio->setRxSampleRate(uint64_t(rate));
        // A hundredth of a second per block: 48000 samples/s give 480.
        s.radio->setBlockSamples(unsigned(rate / 100));
        s.radio->setTones({{atof(a[4].c_str()), float(atof(a[5].c_str()))}});
        // The handler is given a raw pointer to the hub, so the hub is made first and kept in the
        // same struct.
        s.hub = std::make_unique<StreamHub>(s.radio);
        try {
            s.handler = std::make_unique<SpectrumHandler>(s.hub.get(), atoi(a[1].c_str()), atoi(a[2].c_str()));
        } catch (const std::invalid_argument& e) {
            // Nothing has been registered yet, so s simply takes the hub and the receiver with it.
            return say("fftstream " + a[0] + " refused " + e.what());
        }
        server_.addHandler(a[0], s.handler.get());
        spectra_[a[0]] = std::move(s);
        say("fftstream " + a[0] + " 1");
    }

    // spectrumstate URI: the receiver's starts and stops, ports, streams, most frames waiting.
    void spectrumState(const std::string& uri) {
        auto it = spectra_.find(uri);
        if (it == spectra_.end()) return say("no spectrum " + uri);
        // Requests in the order they were made: "ST" is a start followed by a stop, and a dash
        // stands for none.
        std::string order;
        for (const tune_request& r : it->second.radio->takenRequests()) {
            if (isStartRequest(&r)) order += "S";
            else if (isStopRequest(&r)) order += "T";
        }
        const SpectrumSource& s = it->second;
        say("spectrumstate " + uri + " requests " + (order.empty() ? "-" : order) + " ports " +
            std::to_string(s.hub->getPortCount()) + " active " + std::to_string(s.handler->activeStreams()) +
            " most " + std::to_string(s.handler->mostWaiting()));
    }

    // drop URI: the stream goes while its clients are served.
    void drop(const std::string& uri, bool report) {
        auto it = factories_.find(uri);
        // An entry with a null pointer is a stream dropped earlier, so a second drop is answered
        // like an unknown URI.
        if (it == factories_.end() || !it->second) {
            if (report) say("no stream " + uri);
            return;
        }
        it->second->shutdown();
        server_.removeHandler(uri);
        // Empties the pointer but keeps the entry, because the destructor calls this while it
        // walks the map.
        it->second.reset();
        if (report) say("dropped " + uri);
    }

    // The channelizer's input at its sample rate, in real time.
    void feedSlicer() {
        // Each deadline is the last one plus 10 ms, so the time spent filling a block does not
        // slow the rate. After a delay sleep_until returns at once until the feeder has caught up.
        auto next = std::chrono::steady_clock::now();
        float phase = 0;
        while (feeding_) {
            CpxBlock* b = CpxBlockAlloc(kSlicerBlock, 1, CF32);
            b->length = kSlicerBlock;
            b->samplerate = int64_t(kSlicerRate);
            auto* s = static_cast<TYPECPX*>(b->data);
            // The ramp runs on from block to block, because phase is declared outside the loop.
            for (int i = 0; i < kSlicerBlock; ++i, phase += 0.01f) s[i] = TYPECPX{phase, -phase};
            // When the queue stays full the block is freed and lost, so the feeder never hangs and
            // gets back to checking feeding_.
            if (!slicerInput_.addTimed(b, 50)) CpxBlockFree(b);
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    }

    CivetServer server_;
    std::shared_ptr<NullRadio> radio_;
    std::unique_ptr<StreamHub> hub_;
    // Declared before slicer_, which holds a pointer to it and so must be destroyed first.
    CpxSampleQueue slicerInput_;
    std::unique_ptr<StreamSlicer> slicer_;
    std::map<std::string, std::shared_ptr<SliceOuputQueue>> slices_;
    // Declared before the thread that reads it, so it is set before the thread can start.
    std::atomic<bool> feeding_{true};
    std::thread feeder_;
    std::map<std::string, std::unique_ptr<StreamHandlerFactory>> factories_;
    std::map<std::string, std::unique_ptr<IQUploadHandler>> uploads_;
    std::vector<std::unique_ptr<WSDataStreamHandler>> topics_;
    std::vector<int64_t> tasks_;
    std::shared_ptr<SourceLoader> loader_;
    std::map<std::string, std::unique_ptr<JSTaskHandler>> pages_;
    std::map<std::string, std::unique_ptr<TemplateHandler>> templates_;
    static constexpr int64_t kToneStart = 1700000000000;
    // Samples made so far for each queue, from which tone derives phase and timestamps.
    std::map<std::string, uint64_t> toneSamples_;
    std::map<std::string, std::unique_ptr<GifWaterfallHandler>> waterfalls_;
    // Members are destroyed from the last to the first, so the handler goes before its hub and the
    // hub before its radio.
    struct SpectrumSource {
        std::shared_ptr<NullRadio> radio;
        std::unique_ptr<StreamHub> hub;
        std::unique_ptr<SpectrumHandler> handler;
    };
    std::map<std::string, SpectrumSource> spectra_;
    // The radio and slicer are set only for "soapy"; a "queue" control borrows a slice of slicer_.
    // The member order destroys the handler first and the radio last.
    struct Control {
        std::shared_ptr<RadioDevice> radio;
        std::unique_ptr<StreamSlicer> slicer;
        std::shared_ptr<SliceOuputQueue> slice;
        std::shared_ptr<DDCBankChannel> channel;
        std::unique_ptr<StreamRemoteControl> handler;
    };
    std::map<std::string, Control> controls_;
};

} // namespace

int main(int argc, char** argv) {
    const long hubRate = argc >= 3 ? atol(argv[2]) : 1000000;
    const long blockMs = argc == 4 ? atol(argv[3]) : 10;
    // Arguments that are not numbers parse as 0 and fall below the lower bounds. The smallest pair
    // allowed, 100 samples/s and 10 ms, still gives a block of one sample.
    if (argc < 2 || argc > 4 || hubRate < 100 || hubRate > 100000000 || blockMs < 10 || blockMs > 1000) {
        fprintf(stderr, "usage: %s DOCUMENT_ROOT [HUB_SAMPLE_RATE [HUB_BLOCK_MS]]\n", argv[0]);
        return 2;
    }
    // Whole lines to the test reading them, whichever thread prints.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // As the program does.
    tuneAllocatorForSampleBlocks();
    // Done before the Harness exists, and so before a command can start a script.
    installObjectBindings();
    {
        // The inner scope destroys the Harness before the last reply, so "bye" tells the test that
        // the shutdown is complete.
        std::unique_ptr<Harness> h;
        try {
            h = std::make_unique<Harness>(argv[1], hubRate, blockMs);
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
