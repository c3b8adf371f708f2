/*
 * Counts who else reads a receiver's stream through its hub and writes one warning line to a
 * reader whose change affects the others. Callers take a SharedStream snapshot before the change
 * and pass it to a tell function afterwards, so the line gives the number of readers at the time
 * of asking. The hub limits these lines separately for each cause, and the note on what was held
 * back ends the next line.
 */
#include "radio/shared_stream.h"

#include <cstdio>

#include "base/log_limit.h"
#include "radio/streamhub.h"
#include "radio/streamhubs.h"

SharedStream sharedStream(const StreamReader& who, const std::shared_ptr<RadioDevice>& radio) {
    SharedStream shared;
    shared.hub = StreamHubs::getInstance()->findFor(radio);
    if (shared.hub) shared.readers = shared.hub->otherReaders(who.tid, who.port);
    return shared;
}

namespace {

// cause: what kind of change, counted on its own (retunes in a loop do not
// hide a refused rate).
void tellSharedChange(const StreamReader& who, RadioDevice& radio, const SharedStream& shared, const char* cause,
                      const std::string& change) {
    uint64_t held = 0;
    int64_t since = 0;
    // The hub and reader tests come first, so a change that affects nobody else is not put to the
    // hub's limit for that cause.
    if (!shared.hub || shared.readers == 0 || !shared.hub->admitSharedChange(cause, &held, &since)) return;
    const std::string line = "Warning : receiver " + radio.registryKey() + " " + change + ": its stream has " +
                             std::to_string(shared.readers) +
                             (shared.readers == 1 ? " other reader" : " other readers") + logHeldNote(held, since);
    if (who.say) {
        who.say(line);
    } else {
        fprintf(stderr, "%s\n", line.c_str());
        fflush(stderr);
    }
}

} // namespace

void tellSharedRetune(const StreamReader& who, RadioDevice& radio, const SharedStream& shared, int64_t center_hz) {
    char mhz[64];
    snprintf(mhz, sizeof mhz, "%.6f MHz", double(center_hz) / 1e6);
    tellSharedChange(who, radio, shared, "retune", std::string("retuned to ") + mhz);
}

void tellSharedRate(const StreamReader& who, RadioDevice& radio, const SharedStream& shared, uint64_t rate_hz,
                    uint64_t before_hz, bool applied) {
    if (applied)
        tellSharedChange(who, radio, shared, "rate set", "set to " + std::to_string(rate_hz) + " S/s");
    else
        tellSharedChange(who, radio, shared, "rate refused",
                         "stays at " + std::to_string(before_hz) + " S/s while it streams (" +
                             std::to_string(rate_hz) + " S/s refused)");
}

bool startRetunes(RadioDevice& radio, const SharedStream& shared, uint64_t center_hz) {
    // The receiver is only asked when others read: asking a driver may wait.
    return shared.readers > 0 && center_hz != 0 && center_hz <= uint64_t(INT64_MAX) &&
           int64_t(center_hz) != radio.getRxCenterFreq() && radio.validateRXFrequency(center_hz);
}

RadioResult setSharedRxCenterFreq(const StreamReader& who, const std::shared_ptr<RadioDevice>& radio,
                                  int64_t center_hz) {
    if (!radio) return RADIO_FAILED;
    const SharedStream shared = sharedStream(who, radio);
    if (shared.readers == 0) return radio->setRxCenterFreq(center_hz);
    // Read before the call, because the driver may report the new centre right after it; without
    // the old value a retune to the same centre would be announced too.
    const int64_t before = radio->getRxCenterFreq();
    const RadioResult result = radio->setRxCenterFreq(center_hz);
    // RADIO_DONE may only mean queued, as with a streaming SoapyRadio, so this line can come
    // before the receiver has moved.
    if (result == RADIO_DONE && center_hz != before) tellSharedRetune(who, *radio, shared, center_hz);
    return result;
}
