// A live receiver as the change detectors see it: the receiver itself for
// direct captures, and one port of the receiver's stream hub for captures cut
// out of a stream that others may be using too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dsp/change_detector.h"
#include "radio/radiodevice.h"
#include "radio/shared_stream.h"

class StreamHub;
class StreamHubPort;

// Attaches a live receiver to a change detector once, through the detector's
// own port on the receiver's stream hub; later calls and an empty pointer do
// nothing.
void setRadioDevice(ChangeDetector& detector, std::shared_ptr<RadioDevice> radio);

class RadioDetectorReceiver : public DetectorReceiver {
public:
    // radio may be empty: the adapter then reports itself invalid and has no port.
    explicit RadioDetectorReceiver(std::shared_ptr<RadioDevice> radio);
    // Who captures through this port: told in one line when a capture or a
    // tuning moves a stream that others read (the port is filled in here).
    void setReader(StreamReader who);
    // Stops the port if it still accepts data, then unplugs and deletes it.
    ~RadioDetectorReceiver() override;

    RadioDetectorReceiver(const RadioDetectorReceiver&) = delete;
    RadioDetectorReceiver& operator=(const RadioDetectorReceiver&) = delete;

    bool isValid() override;
    int getState() override;
    int64_t getRxSampleRate() override;
    // Said to the reader when it moves a stream that others read.
    int setRxCenterFreq(int64_t center_hz) override;
    CpxBlock* capture(unsigned samples) override;
    // The port's output queue; the hub (made by the hub registry on its first
    // request) and the port (no owner task) come with the first call.
    CpxSampleQueue* portOutput() override;
    // A centre that moves a stream others read is said to the reader.
    void sendStartCommand(uint64_t center_hz, unsigned rate_hz, bool all_channels) override;
    void sendStopCommand() override;

    std::shared_ptr<RadioDevice> getRadioDevice() const { return radio_; }
    // Null until portOutput() made them.
    StreamHub* getHub() const { return hub_; }
    // Empty until the port exists.
    std::string getPortUUID() const;

    // Longest the destructor waits for the hub to take a last stop request.
    static constexpr int kStopHandOverMs = 1000;

private:
    std::shared_ptr<RadioDevice> radio_;
    StreamHub* hub_ = nullptr;       // lives until the process ends
    StreamHubPort* port_ = nullptr;  // ours
    StreamReader reader_;
};
