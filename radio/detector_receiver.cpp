#include "radio/detector_receiver.h"

#include <chrono>
#include <cstdint>
#include <thread>

#include "radio/streamhub.h"
#include "radio/streamhubs.h"

// ---------------------------------------------------------------------------
// Set-up and release

RadioDetectorReceiver::RadioDetectorReceiver(std::shared_ptr<RadioDevice> radio) : radio_(std::move(radio)) {}

void RadioDetectorReceiver::setReader(StreamReader who) {
    reader_ = std::move(who);
    reader_.port = getPortUUID();
}

RadioDetectorReceiver::~RadioDetectorReceiver() {
    if (!port_) return;
    // A port unplugged while it still accepts data never gets its stop to the
    // receiver, which would then stream on for ports that no longer want data.
    if (port_->acceptsData()) {
        port_->sendStopCommand();
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopHandOverMs);
        while (port_->hasCommand() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    hub_->unplug(port_->getUUID());
    delete port_;
}

std::string RadioDetectorReceiver::getPortUUID() const { return port_ ? port_->getUUID() : std::string(); }

// ---------------------------------------------------------------------------
// The receiver

bool RadioDetectorReceiver::isValid() { return radio_ && radio_->isValid(); }

int RadioDetectorReceiver::getState() { return radio_ ? int(radio_->getState()) : 0; }

int64_t RadioDetectorReceiver::getRxSampleRate() { return radio_ ? int64_t(radio_->getRxSampleRate()) : 0; }

int RadioDetectorReceiver::setRxCenterFreq(int64_t center_hz) {
    return radio_ ? setSharedRxCenterFreq(reader_, radio_, center_hz) : RADIO_FAILED;
}

CpxBlock* RadioDetectorReceiver::capture(unsigned samples) { return radio_ ? radio_->capture(samples) : nullptr; }

// ---------------------------------------------------------------------------
// The hub port

CpxSampleQueue* RadioDetectorReceiver::portOutput() {
    if (port_) return port_->getOutput();
    if (!hub_) hub_ = StreamHubs::getInstance()->getDeviceFor(radio_);
    if (!hub_) return nullptr;
    port_ = hub_->addPort(-1);
    if (!port_) return nullptr;
    reader_.port = port_->getUUID();
    return port_->getOutput();
}

void RadioDetectorReceiver::sendStartCommand(uint64_t center_hz, unsigned rate_hz, bool all_channels) {
    if (!port_) return;
    // The start's centre retunes a stream that runs for others.
    const SharedStream shared = center_hz != 0 ? sharedStream(reader_, radio_) : SharedStream();
    const bool retunes = startRetunes(*radio_, shared, center_hz);
    port_->sendStartCommand(center_hz, rate_hz, all_channels);
    if (retunes) tellSharedRetune(reader_, *radio_, shared, int64_t(center_hz));
}

void RadioDetectorReceiver::sendStopCommand() {
    if (port_) port_->sendStopCommand();
}

// ---------------------------------------------------------------------------
// The detectors' receiver attachment

namespace {

// The hub and the port come with the receiver, as a capture needs them.
std::shared_ptr<DetectorReceiver> attach(std::shared_ptr<RadioDevice> radio) {
    auto rx = std::make_shared<RadioDetectorReceiver>(std::move(radio));
    rx->portOutput();
    return rx;
}

}  // namespace

void setRadioDevice(ChangeDetector& detector, std::shared_ptr<RadioDevice> radio) {
    if (!radio || detector.hasReceiver()) return;
    detector.setReceiver(attach(std::move(radio)));
}
