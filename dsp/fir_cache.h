// Designed FIR coefficient arrays kept by bandwidth and length, so that a
// filter is not designed twice. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct FIRCacheEntry {
    float bandwidth;                 // as given to store()
    int count;                       // number of coefficients
    std::vector<double> coefficients;
};

class FirCoeffCache {
public:
    FirCoeffCache() = default;
    FirCoeffCache(const FirCoeffCache&) = delete;
    FirCoeffCache& operator=(const FirCoeffCache&) = delete;

    // The entry stored under (bandwidth, length), or null; a missing key gets an
    // empty slot for a later store(). The entry stays valid for as long as the
    // caller holds it, even when the key is stored again meanwhile.
    std::shared_ptr<const FIRCacheEntry> get(float bandwidth, int length);

    // Stores a copy of count coefficients under (bandwidth, length), replacing
    // what the key held. Refused (false) for count < 1, null coefficients, or a
    // bandwidth whose key cannot be formed (not finite, or beyond int range).
    bool store(float bandwidth, int length, int count, const double* coefficients);

    // Key text: (int)(bandwidth x 1000) in single precision, ':', length;
    // empty when the bandwidth cannot form a key.
    static std::string keyOf(float bandwidth, int length);

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const FIRCacheEntry>> entries_;
};
