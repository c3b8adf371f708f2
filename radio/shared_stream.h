// A receiver stream that several readers share: who else reads it, and the
// one line a reader gets when it moves the stream under the others (a new
// centre, or a rate that a running stream keeps). Script tasks, change
// detectors and the web's remote control all say it here, a few lines per
// interval and receiver.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "radio/radiodevice.h"

class StreamHub;

// The reader that makes a change: its task (tid < 0: none), its own port on
// the hub (may be empty) and where its lines go (empty: standard error).
struct StreamReader {
    int64_t tid = -1;
    std::string port;
    std::function<void(const std::string&)> say;
};

// Who else reads a receiver's stream: its hub, and the readers besides the
// reader's task and its own port (0 without a hub).
struct SharedStream {
    StreamHub* hub = nullptr;
    int readers = 0;
};
SharedStream sharedStream(const StreamReader& who, const std::shared_ptr<RadioDevice>& radio);

// After who retuned radio, or asked it for another sample rate (applied:
// whether it took it; a running stream keeps its own): one line for who when
// shared has readers.
void tellSharedRetune(const StreamReader& who, RadioDevice& radio, const SharedStream& shared, int64_t center_hz);
void tellSharedRate(const StreamReader& who, RadioDevice& radio, const SharedStream& shared, uint64_t rate_hz,
                    uint64_t before_hz, bool applied);

// Whether a start request for center_hz (0: none), sent now through a port,
// moves the running stream of shared's readers to another centre.
bool startRetunes(RadioDevice& radio, const SharedStream& shared, uint64_t center_hz);

// radio->setRxCenterFreq(center_hz), said to who when it moves a stream that
// others read.
RadioResult setSharedRxCenterFreq(const StreamReader& who, const std::shared_ptr<RadioDevice>& radio,
                                  int64_t center_hz);
