// The stream catalogue of the script web server with 100 published channel
// streams: building its JSON text in process, and (with --serve) a server
// for endpoints_wrk.py, which loads GET /api/endpoints with wrk beside a
// static file of the same size from the same server.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "js/vmsystem.h"
#include "radio/nullradio.h"
#include "radio/stream_slicer.h"
#include "system/web/webengine.h"

namespace {

constexpr int kStreams = 100;

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// 100 streams of channelizers on receivers, published on an engine of its own.
struct Published {
    explicit Published(const std::string& root) : engine(freePort()) {
        VMSystem::getInstance()->setWebRoot(root);
        for (int s = 0; s < kStreams / 50; s++) {
            radios.push_back(std::make_shared<NullRadio>(("bench-" + std::to_string(s)).c_str()));
            slicers.push_back(std::make_unique<StreamSlicer>(SliceUser{this, 1}, radios.back(), 50, 16384));
            for (int c = 0; c < 50; c++) {
                auto q = slicers.back()->addDDCQueue(12500, -300000 + 12000.0 * c, 1250);
                char uri[64];
                snprintf(uri, sizeof uri, "/streams/rx%d/ch%02d", s, c);
                engine.publishStream(uri, q, RawCF32, 10);
            }
        }
    }
    std::vector<std::shared_ptr<NullRadio>> radios;
    std::vector<std::unique_ptr<StreamSlicer>> slicers;
    WebEngine engine;
};

std::string tempDir() {
    char tmpl[] = "/tmp/tavex-bench-catalog-XXXXXX";
    return mkdtemp(tmpl) ? tmpl : "/tmp";
}

void BM_CatalogueJson(benchmark::State& state) {
    static std::string dir = tempDir();
    static Published* p = new Published(dir);  // the server runs to the end of the program
    size_t bytes = 0;
    for (auto _ : state) {
        std::string json = p->engine.catalogJSON();
        bytes = json.size();
        benchmark::DoNotOptimize(json.data());
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_CatalogueJson)->Unit(benchmark::kMicrosecond);

// Prints "ready <port> <static uri> <bytes>"; ends at "quit" or end of input.
int serve() {
    std::string dir = tempDir();
    auto* p = new Published(dir);
    std::string doc = p->engine.catalogJSON();
    std::ofstream(dir + "/static.json") << doc;
    printf("ready %d /static.json %zu\n", p->engine.getPort(), doc.size());
    fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    _exit(0);
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--serve") return serve();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    _exit(0);
}
