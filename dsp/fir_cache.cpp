/*
 * Keeps filter coefficients in a map under a text key. store fills a new entry before taking the
 * mutex and then puts its pointer in place, so get returns the old set or the new one, never a
 * half-written one.
 */
#include "dsp/fir_cache.h"

#include <climits>
#include <cmath>

std::string FirCoeffCache::keyOf(float bandwidth, int length) {
    const float scaled = bandwidth * 1000.0f;
    // Converting an out-of-range float to int is undefined; such a key is refused.
    if (!std::isfinite(scaled) || scaled >= 2147483648.0f || scaled <= -2147483649.0f) return std::string();
    // 12.5 with length 101 gives "12500:101"; the fraction is cut off, so 12.5004 shares that key.
    return std::to_string(int(scaled)) + ":" + std::to_string(length);
}

std::shared_ptr<const FIRCacheEntry> FirCoeffCache::get(float bandwidth, int length) {
    const std::string key = keyOf(bandwidth, length);
    if (key.empty()) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_[key];
}

bool FirCoeffCache::store(float bandwidth, int length, int count, const double* coefficients) {
    if (count < 1 || !coefficients) return false;
    const std::string key = keyOf(bandwidth, length);
    if (key.empty()) return false;
    auto entry = std::make_shared<FIRCacheEntry>();
    entry->bandwidth = bandwidth;
    entry->count = count;
    entry->coefficients.assign(coefficients, coefficients + count);
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[key] = std::move(entry);
    return true;
}
