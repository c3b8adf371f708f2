// The task-control listing of a system with 50 tasks, 10 named queues, 10
// mailboxes and 10 shared stores: the in-process cost of the document, and
// (with --serve) a server for tasks_api_wrk.py, which loads it with wrk
// beside a static file of the same size on the same server options while a
// script task posts to a mailbox in a loop.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/messaging/postmaster.h"
#include "base/shared_store.h"
#include "js/taskset.h"
#include "radio/iq_queue.h"
#include "system/web/remote_control.h"
#include "system/web/tasks_handler.h"

namespace {

constexpr int kTasks = 50;
constexpr int kQueues = 10;
constexpr int kBoxes = 9;   // and the poster's
constexpr int kStores = 9;  // and the poster's count

std::string g_dir;

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// The system of the measure; idempotent. With `poster`, the script task that
// posts and takes one message per round and stores its round count under
// "rounds" of store "poster" every 256 rounds.
void populate(bool poster) {
    static bool done = false;
    if (done) return;
    done = true;
    char tmpl[] = "/tmp/tavex-tasks-bench-XXXXXX";
    g_dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    std::string sleeper = g_dir + "/sleeper.js";
    writeFile(sleeper, "while (true) sleep(200);");
    JSTaskSet* set = JSTaskSet::getInstance();
    for (int i = 0; i < kTasks; ++i) set->createTask("worker-" + std::to_string(i), sleeper.c_str(), {}, nullptr, nullptr, false, 0);
    for (int i = 0; i < kQueues; ++i) IQQueues::getInstance()->getQueue("queue-" + std::to_string(i), true);
    PostMaster* pm = PostMaster::getInstance();
    for (int i = 0; i < kBoxes; ++i) {
        std::string name = "box-" + std::to_string(i);
        pm->createBox(0, name.c_str());
        pm->postMessage(name.c_str(), new Message(0, "message", 7));
    }
    for (int i = 0; i < kStores; ++i) {
        SharedObject* s = SharedStores::get(("store-" + std::to_string(i)).c_str(), true);
        for (int k = 0; k < 3; ++k)
            s->store(("key-" + std::to_string(k)).c_str(), "{\"value\":[1,2,3],\"text\":\"stored\"}");
    }
    SharedStores::get("poster", true)->store("rounds", "0");
    if (poster) {
        std::string p = g_dir + "/poster.js";
        writeFile(p,
                  "MBoxCreate('poster-box'); var m = new SharedMap('poster'); var n = 0;\n"
                  "while (true) { MBoxPost('poster-box', 'x'); MBoxPop('poster-box'); n++;\n"
                  "  if ((n & 255) == 0) m.store('rounds', n); }\n");
        set->createTask("poster", p.c_str(), {}, nullptr, nullptr, false, 0);
    } else {
        pm->createBox(0, "poster-box");
    }
}

void BM_StatusJson(benchmark::State& state) {
    populate(false);
    size_t bytes = 0;
    for (auto _ : state) {
        std::string doc = TasksHandler::statusJson();
        bytes = doc.size();
        benchmark::DoNotOptimize(doc.data());
    }
    state.counters["doc_bytes"] = double(bytes);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_StatusJson)->Unit(benchmark::kMicrosecond);

long rounds() {
    char* v = SharedStores::get("poster", true)->load("rounds");
    long n = v ? atol(v) : 0;
    free(v);
    return n;
}

// Prints "ready <port> <static uri> <bytes>", then answers each line "rounds"
// on standard input with the poster's count; ends at "quit" or end of input.
int serve() {
    populate(true);
    std::string doc = TasksHandler::statusJson();
    writeFile(g_dir + "/static.json", doc);
    RemoteControlSettings settings;
    settings.port = 0;  // any free port
    std::string error;
    std::vector<std::string> options = remoteControlOptions(settings, error);
    options.push_back("document_root");
    options.push_back(g_dir);
    CivetServer server(options);
    TasksHandler handler(g_dir.c_str());
    server.addHandler("/api/tasks", &handler);
    printf("ready %d /static.json %zu\n", server.getListeningPorts().at(0), doc.size());
    fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
        if (line == "rounds") printf("%ld\n", rounds());
        fflush(stdout);
    }
    server.close();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    _exit(0);  // the tasks loop for ever
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--serve") return serve();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
    _exit(0);
}
