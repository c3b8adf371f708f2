// How the places of websockets and of request bodies are shared among the
// client addresses that ask for them: one address, or two, never take every
// place; an address that holds none still finds one while any is free.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/civet_workers.h"

namespace {

using Refusal = CivetAddressShares::Refusal;

struct Asks {
    const char* address;
    int times;
    int granted;  // of those
};

struct Case {
    int places;
    std::vector<Asks> asks;  // in this order
};

TEST(CivetAddressShares, EachAddressGetsItsShareAndNewcomersFindAPlace) {
    const Case cases[] = {
        // The fifteen workers of the web server: nine websocket places, twelve for bodies.
        {9, {{"a", 12, 5}, {"b", 12, 2}, {"c", 3, 1}, {"d", 3, 1}, {"e", 1, 0}}},
        {12, {{"a", 12, 6}, {"b", 12, 3}, {"c", 2, 1}, {"d", 2, 1}, {"e", 2, 1}, {"f", 1, 0}}},
        // An address that came first with one keeps room for a big one after it.
        {9, {{"b", 1, 1}, {"a", 12, 5}, {"c", 3, 1}, {"d", 2, 1}, {"e", 2, 1}, {"f", 1, 0}}},
        // The remote-control server's ten workers: four websocket places, seven for bodies.
        {4, {{"a", 4, 2}, {"b", 4, 1}, {"c", 4, 1}, {"d", 1, 0}}},
        {7, {{"a", 7, 4}, {"b", 7, 2}, {"c", 7, 1}, {"d", 1, 0}}},
        {2, {{"a", 2, 1}, {"b", 2, 1}, {"c", 1, 0}}},
        {1, {{"a", 2, 1}, {"b", 1, 0}}},
        {0, {{"a", 1, 0}}},
    };
    for (const Case& c : cases) {
        CivetAddressShares shares(c.places);
        int taken = 0;
        for (const Asks& a : c.asks) {
            SCOPED_TRACE(std::to_string(c.places) + " places, address " + a.address);
            int granted = 0;
            for (int i = 0; i < a.times; i++) {
                Refusal why = Refusal::kNone;
                int holds = -1;
                const bool ok = shares.take(a.address, &why, &holds);
                EXPECT_EQ(holds, granted);
                if (ok) {
                    EXPECT_EQ(why, Refusal::kNone);
                    ++granted;
                } else {
                    // Refused for want of places only when there are none.
                    EXPECT_EQ(why, taken + granted >= c.places ? Refusal::kFull : Refusal::kShare);
                }
            }
            EXPECT_EQ(granted, a.granted);
            EXPECT_EQ(shares.takenBy(a.address), a.granted);
            taken += granted;
        }
        EXPECT_EQ(shares.taken(), taken);
        EXPECT_EQ(taken, c.places);
    }
}

TEST(CivetAddressShares, PlacesGivenBackAreFreeAgain) {
    CivetAddressShares shares(9);
    for (int i = 0; i < 5; i++) ASSERT_TRUE(shares.take("a"));
    for (int i = 0; i < 2; i++) ASSERT_TRUE(shares.take("b"));
    ASSERT_TRUE(shares.take("c"));
    ASSERT_TRUE(shares.take("d"));
    Refusal why = Refusal::kNone;
    EXPECT_FALSE(shares.take("e", &why));
    EXPECT_EQ(why, Refusal::kFull);
    // A place the biggest holder gives back goes to a newcomer, not back to it.
    shares.give("a");
    EXPECT_FALSE(shares.take("a", &why));
    EXPECT_EQ(why, Refusal::kShare);
    EXPECT_TRUE(shares.take("e"));
    // Everything given back: each address starts again from none.
    for (const char* address : {"a", "a", "a", "a", "b", "b", "c", "d", "e"}) shares.give(address);
    EXPECT_EQ(shares.taken(), 0);
    EXPECT_EQ(shares.takenBy("a"), 0);
    // A give of an address that holds nothing changes nothing.
    shares.give("z");
    EXPECT_EQ(shares.taken(), 0);
    int granted = 0;
    while (shares.take("b")) ++granted;
    EXPECT_EQ(granted, 5);
}

}  // namespace
