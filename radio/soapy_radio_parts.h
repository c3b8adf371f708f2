// What the source files of the SoapySDR driver share; nothing outside them
// includes this.
#pragma once

#include <SoapySDR/Device.h>

#include <chrono>
#include <cstdlib>

#include "base/cpxblock.h"

namespace soapy_parts {

using Clock = std::chrono::steady_clock;

constexpr int kSetterLockMs = 3000;  // longest wait of a setter or capture for the device
constexpr int kRequestPollMs = 100;         // every wait on a request queue

// SoapySDR's last error text, never null.
inline const char* lastError() {
    const char* e = SoapySDRDevice_lastError();
    return e ? e : "";
}

// Frees a CS16 record and its samples; null is fine.
inline void freeRecord(CS16Block* r) {
    if (!r) return;
    free(r->data);
    free(r);
}

}  // namespace soapy_parts
