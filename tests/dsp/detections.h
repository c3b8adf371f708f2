// What the change-detector tests share: the detectors' records, owned and
// freed with free(), and CF32 blocks made from test samples.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dsp/change_detector.h"
#include "base/cpxblock.h"

namespace detections {

struct Freer {
    void operator()(DetectedActivity* d) const { free(d); }
};
using Record = std::unique_ptr<DetectedActivity, Freer>;

// Every record the detector holds, oldest first.
inline std::vector<Record> popAll(ChangeDetector& d) {
    std::vector<Record> out;
    while (DetectedActivity* r = d.popDetection()) out.emplace_back(r);
    return out;
}

// The one record the detector holds; null, and a test failure, for none or more.
inline Record onlyRecord(ChangeDetector& d) {
    std::vector<Record> all = popAll(d);
    EXPECT_EQ(all.size(), 1u);
    return all.size() == 1 ? std::move(all[0]) : nullptr;
}

// A CF32 block holding a copy of x; the stream flag stays as allocated.
inline CpxBlock* cf32Block(const std::vector<TYPECPX>& x, int64_t rate, int64_t centre, int64_t ts) {
    CpxBlock* b = CpxBlockAlloc(int(x.size()), 1, CF32);
    memcpy(b->data, x.data(), x.size() * sizeof(TYPECPX));
    b->length = uint32_t(x.size());
    b->samplerate = rate;
    b->center_freq = centre;
    b->timestamp = ts;
    return b;
}

}  // namespace detections
