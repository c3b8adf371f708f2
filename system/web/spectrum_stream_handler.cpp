/*
 * Streams spectra of a hub's signal over HTTP, with one hub port and one worker thread per GET.
 * The worker takes the port's sample blocks, cuts them into slices and queues each slice's levels
 * as a binary frame; the request's own thread in handleGet pops the frames and writes them to the
 * client. Both threads use the frame queue and the stop signal on handleGet's stack, so the worker
 * is joined before that function returns.
 */
#include "system/web/spectrum_stream_handler.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/kill_signal.h"
#include "base/sample_queue.h"
#include "base/stop_query.h"
#include "dsp/waterfall_rows.h"
#include "radio/iq_queue.h"
#include "radio/streamhub.h"
#include "system/web/waterfall_handler.h"

namespace {

using Frame = std::vector<uint8_t>;
using FrameQueue = ConsumerProducerQueue<Frame*>;

// Offset 2 of a frame is not aligned for an int64_t, so the bytes are copied rather than stored
// through a cast pointer.
template <typename T>
void putLE(uint8_t* p, T v) {
    memcpy(p, &v, sizeof v);  // the machines this runs on are little-endian
}

// Turns the port's blocks into frames; a full result queue drops slices
// untransformed, so a slow client never has more than its capacity waiting.
void spectrumWorker(int n, int perSecond, CpxSampleQueue* input, FrameQueue* out, KillSignal* stop,
                    std::atomic<int>* mostWaiting) {
    try {
        SpectrumSlices slices(n, perSecond, GifWaterfallHandler::maxWindowSamples());
        SpectrumLevels levels(n);
        SignalStop query(stop);
        std::vector<float> row(static_cast<size_t>(n));
        while (!stop->killed()) {
            CpxBlock* b = popOrStop(input, &query);
            if (!b) break;
            slices.append(b);
            CpxBlockFree(b);
            while (CpxBlock* s = slices.pop()) {
                // This thread is the queue's only producer, so room seen here is still there at
                // tryAdd.
                if (int(out->size()) >= out->maxSize()) {
                    CpxBlockFree(s);
                    continue;
                }
                // The head is 2 + 8 + 8 = 18 bytes; with n = 1024 the frame has 18 + 2048 = 2066.
                // N is sent as 16 bits, hence the constructor's limit of 65535.
                auto* f = new Frame(size_t(SpectrumHandler::kHeadBytes) + 2 * size_t(n));
                uint8_t* p = f->data();
                putLE<uint16_t>(p, uint16_t(n));
                putLE<int64_t>(p + 2, s->center_freq);
                putLE<int64_t>(p + 10, s->samplerate);
                levels.compute(s, row.data());
                CpxBlockFree(s);
                for (int i = 0; i < n; i++) putLE<int16_t>(p + 18 + 2 * i, centiDb(row[size_t(i)]));
                if (!out->tryAdd(f)) delete f;
                const int now = int(out->size());
                // Concurrent streams share this maximum. A failed exchange reloads seen: with now
                // 7, if another stream has stored 9, the loop ends and 9 stays.
                int seen = mostWaiting->load();
                while (now > seen && !mostWaiting->compare_exchange_weak(seen, now)) {
                }
            }
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "spectrum stream: %s\n", e.what());
    }
}

} // namespace

SpectrumHandler::SpectrumHandler(StreamHub* hub, int fftLength, int fftPerSecond)
    : hub_(hub), n_(fftLength), per_second_(fftPerSecond) {
    if (fftLength < 2 || fftLength > 65535) throw std::invalid_argument("FFT length out of range 2..65535");
    if (fftPerSecond < 1) throw std::invalid_argument("spectra per second below 1");
}

bool SpectrumHandler::handleGet(CivetRequest& request) {
    mg_connection* conn = request.conn();
    if (shutdown_ || !hub_) return true;
    if (!holdWorkerOrRefuse(request, CivetServer::Lasting::kStream)) return true;
    StreamHubPort* port = hub_->addPort(-1);
    if (!port) return true;  // closed without a reply
    // Whatever ends the stream (the client, the shutdown, a failure to
    // start the worker), the port, the worker and the frames go back.
    FrameQueue frames(per_second_);
    KillSignal stop;
    std::thread worker;
    struct Taken {
        SpectrumHandler* h;
        StreamHubPort* port;
        FrameQueue& frames;
        KillSignal& stop;
        std::thread& worker;
        ~Taken() {
            // The order matters: the worker reads the port's queue and adds to frames until
            // joined, so the port is deleted and the frames are emptied only afterwards.
            stop.kill();
            port->sendStopCommand();
            if (worker.joinable()) worker.join();
            h->hub_->unplug(port->getUUID());
            delete port;
            while (Frame* f = frames.tryPop()) delete f;
            h->active_--;
        }
    };
    // Counted before taken exists, since its destructor takes one off even when starting the
    // thread throws.
    active_++;
    Taken taken{this, port, frames, stop, worker};
    worker = std::thread(spectrumWorker, n_, per_second_, port->getOutput(), &frames, &stop, &most_waiting_);
    mg_printf(conn,
              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
              "Cache-Control: no-cache, no-store, must-revalidate\r\nStream-Format: fftdata/raw\r\n"
              "Connection: close\r\n\r\n");
    port->sendStartCommand(0, 0, false);
    for (;;) {
        if (shutdown_) break;
        Frame* f = frames.popTimed(100);
        if (!f) continue;
        const bool ok = mg_write(conn, f->data(), f->size()) > 0;
        // Freed before the test, because a popped frame is no longer in the queue that Taken
        // empties.
        delete f;
        if (!ok) break;
    }
    return true;
}
