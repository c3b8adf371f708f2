/*
 * Describes one channel as JSON and applies shift or tune requests to it. The request handlers
 * only translate between HTTP and two calls, state() and act(), which ask the lookup for the slice
 * once and hold that shared pointer until they return, so a call works on one slice from start to
 * end. The receiver is reached through the slice's owner; without one, the receiver fields are
 * zero, false or empty text.
 */
#include "system/web/stream_remote_control.h"

#include <cstdint>
#include <cstdlib>

#include "radio/shared_stream.h"
#include "radio/stream_slicer.h"
#include "system/web/endpoint_catalog.h"
#include "system/web/json_text.h"

namespace {

// The receiver behind a channel, null when its channelizer reads a queue.
std::shared_ptr<RadioDevice> receiverOf(const std::shared_ptr<SliceOuputQueue>& q) {
    // Null is accepted at both steps, so callers may pass the result of a failed lookup unchecked.
    StreamSlicer* owner = q ? q->getOwner() : nullptr;
    return owner && owner->hasDevice() ? owner->getDevice() : nullptr;
}

// Occurrence 0 is the first one when a parameter is repeated. The returned flag is what tells an
// absent parameter from an empty one.
bool param(CivetRequest& request, const char* name, std::string& out) {
    return request.getParam(name, out, 0);
}

} // namespace

std::string StreamRemoteControl::state() {
    // An empty std::function would throw when called, so it counts as a detached channel.
    std::shared_ptr<SliceOuputQueue> q = channel_ ? channel_() : nullptr;
    std::shared_ptr<RadioDevice> radio = receiverOf(q);
    std::string out = "{\"uuid\":";
    if (q) jsontext::appendString(out, q->getUUID());
    else out += "null";
    out += ",\"center\":";
    jsontext::appendInt(out, q ? q->getCenterFrequency() : 0);
    out += ",\"offset\":";
    // Rounded to single precision, the same precision act() hands to tune(): 16777217 would show
    // as 16777216.
    jsontext::appendDouble(out, q ? double(float(q->getOffset())) : 0.0);
    const int64_t rate = q ? int64_t(q->getSampleRate()) : 0;
    out += ",\"bandwidth\":";
    jsontext::appendInt(out, rate);
    out += ",\"samplerate\":";
    jsontext::appendInt(out, rate);
    out += ",\"streaming\":";
    jsontext::appendBool(out, q && q->isRunning());
    out += ",\"minrx\":";
    jsontext::appendInt(out, radio ? radio->getMinRx() : 0);
    out += ",\"maxrx\":";
    jsontext::appendInt(out, radio ? radio->getMaxRx() : 0);
    out += ",\"srrx\":";
    jsontext::appendUInt(out, radio ? radio->getRxSampleRate() : 0);
    out += ",\"physical_device\":";
    jsontext::appendBool(out, radio != nullptr);
    const char* name = radio ? radio->getHardwareName() : nullptr;
    const char* serial = radio ? radio->getSerialNumber() : nullptr;
    out += ",\"device_name\":";
    jsontext::appendString(out, name ? name : "");
    out += ",\"device_serial\":";
    jsontext::appendString(out, serial ? serial : "");
    out += '}';
    return out;
}

bool StreamRemoteControl::act(const std::string* action, const std::string* offset, const std::string* freq) {
    if (!action) return false;
    std::shared_ptr<SliceOuputQueue> q = channel_ ? channel_() : nullptr;
    if (*action == "shift") {
        if (!offset || !q) return false;
        // A refused offset answers false.
        return q->tune(float(strtod(offset->c_str(), nullptr)));
    }
    if (*action == "tune") {
        if (!freq || !q) return false;
        const int64_t hz = strtoll(freq->c_str(), nullptr, 10);
        q->tune(0.0f);  // the channel sits at the receiver's centre
        std::shared_ptr<RadioDevice> radio = receiverOf(q);
        // Both limits are exclusive: with a range of 100 to 200, the values 100 and 200 are
        // refused.
        if (!radio || !(radio->getMinRx() < hz && hz < radio->getMaxRx())) return false;
        // The stream may have readers besides this channel: said on standard error.
        StreamReader who;
        // A non-null radio was found through a non-null owner, hence no second test here.
        who.port = q->getOwner()->getPortUUID();
        return setSharedRxCenterFreq(who, radio, hz) == RADIO_DONE;
    }
    return false;
}

bool StreamRemoteControl::handleGet(CivetRequest& request) {
    mg_connection* conn = request.conn();
    writeJSONAndClose(conn, state());
    return true;
}

bool StreamRemoteControl::handlePost(CivetRequest& request) {
    mg_connection* conn = request.conn();
    std::string action, offset, freq;
    const bool has_action = param(request, "action", action);
    const bool has_offset = param(request, "offset", offset);
    const bool has_freq = param(request, "freq", freq);
    // Absent parameters become null pointers, which act() refuses where the action needs them.
    const bool ok = act(has_action ? &action : nullptr, has_offset ? &offset : nullptr, has_freq ? &freq : nullptr);
    writeJSONAndClose(conn, ok ? "{\"status\":true}" : "{\"status\":false}");
    return true;
}
