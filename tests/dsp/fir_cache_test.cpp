#include "dsp/fir_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

TEST(FirCoeffCache, StoreThenGetReturnsACopy) {
    FirCoeffCache cache;
    EXPECT_EQ(cache.get(12.5f, 101), nullptr);
    std::vector<double> h(101);
    for (int i = 0; i < 101; i++) h[i] = std::sin(0.1 * i);
    ASSERT_TRUE(cache.store(12.5f, 101, 101, h.data()));
    h[0] = 42.0;  // the cache keeps its own copy
    auto e = cache.get(12.5f, 101);
    ASSERT_NE(e, nullptr);
    EXPECT_FLOAT_EQ(e->bandwidth, 12.5f);
    EXPECT_EQ(e->count, 101);
    ASSERT_EQ(e->coefficients.size(), 101u);
    EXPECT_DOUBLE_EQ(e->coefficients[0], 0.0);
    EXPECT_DOUBLE_EQ(e->coefficients[100], std::sin(10.0));
    // Another length is another key.
    EXPECT_EQ(cache.get(12.5f, 102), nullptr);
}

TEST(FirCoeffCache, Keys) {
    struct Case {
        float bandwidth;
        int length;
        const char* key;
    } cases[] = {
        {12.5f, 101, "12500:101"},
        {0.0123f, 7, "12:7"},
        {0.01239f, 7, "12:7"},
        {0.0f, 3, "0:3"},
        {-1.5f, 3, "-1500:3"},
    };
    for (const Case& c : cases) EXPECT_EQ(FirCoeffCache::keyOf(c.bandwidth, c.length), c.key) << c.bandwidth;
    // No key (and no undefined conversion) beyond the int range or for NaN.
    EXPECT_EQ(FirCoeffCache::keyOf(1e10f, 3), "");
    EXPECT_EQ(FirCoeffCache::keyOf(NAN, 3), "");
}

TEST(FirCoeffCache, SharedKeyAndReplacement) {
    FirCoeffCache cache;
    const double a[2] = {1.0, 2.0}, b[3] = {3.0, 4.0, 5.0};
    ASSERT_TRUE(cache.store(0.0123f, 7, 2, a));
    auto first = cache.get(0.01239f, 7);  // same key
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->count, 2);
    ASSERT_TRUE(cache.store(0.01239f, 7, 3, b));
    auto second = cache.get(0.0123f, 7);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->count, 3);
    EXPECT_FLOAT_EQ(second->bandwidth, 0.01239f);
    // The replaced entry is still whole for whoever holds it.
    EXPECT_EQ(first->coefficients, std::vector<double>({1.0, 2.0}));
}

TEST(FirCoeffCache, Config) {
    FirCoeffCache cache;
    const double h[1] = {1.0};
    EXPECT_FALSE(cache.store(1.0f, 1, 0, h));
    EXPECT_FALSE(cache.store(1.0f, 1, -5, h));
    EXPECT_FALSE(cache.store(1.0f, 1, 1, nullptr));
    EXPECT_FALSE(cache.store(INFINITY, 1, 1, h));
    EXPECT_EQ(cache.get(1.0f, 1), nullptr);
    EXPECT_EQ(cache.get(INFINITY, 1), nullptr);
}

// Readers keep using entries while writers replace them (run under TSan).
TEST(FirCoeffCache, ConcurrentStoreAndGet) {
    FirCoeffCache cache;
    std::atomic<bool> stop{false};
    std::atomic<long> checked{0};
    auto writer = [&](int seed) {
        std::vector<double> h(64);
        for (int round = 0; round < 2000; round++) {
            for (int i = 0; i < 64; i++) h[i] = seed * 1000 + round;
            cache.store(1.0f + float(round % 4), 64, 64, h.data());
        }
    };
    auto reader = [&] {
        long mine = 0;
        // Runs until the writers are done and it has seen entries itself.
        while (!stop.load() || mine == 0) {
            for (int k = 0; k < 4; k++) {
                auto e = cache.get(1.0f + float(k), 64);
                if (!e) continue;
                // Every coefficient of one entry comes from one store.
                for (double v : e->coefficients) ASSERT_EQ(v, e->coefficients[0]);
                checked++;
                mine++;
            }
        }
    };
    std::thread r1(reader), r2(reader);
    std::thread w1(writer, 1), w2(writer, 2);
    w1.join();
    w2.join();
    stop = true;
    r1.join();
    r2.join();
    EXPECT_GT(checked.load(), 0);
}
