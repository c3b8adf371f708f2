// Checks the stream hub and receiver tests share: the test receiver's ramp
// samples and the requests it took.
#pragma once

#include <cstdint>
#include <vector>

#include "base/cpxblock.h"

// Index of ramp sample k of a CF32 ramp block.
inline uint64_t rampAt(const CpxBlock* b, size_t k) {
    const TYPECPX* s = static_cast<const TYPECPX*>(b->data);
    return uint64_t(s[k].re) + (uint64_t(s[k].im) << 24);
}

// How many requests of `type` the log holds.
inline int countTypes(const std::vector<tune_request>& log, uint16_t type) {
    int n = 0;
    for (const tune_request& r : log) n += r.type == type;
    return n;
}
