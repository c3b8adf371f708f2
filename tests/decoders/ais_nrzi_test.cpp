// NRZI line decoding of the HDLC deframer: the same step newBit takes.
#include <gtest/gtest.h>

#include <vector>

#include "decoders/ais_frame.h"

TEST(HDLCDeframer, NrziDecodeIsOneWithoutTransition) {
    struct Case {
        const char* what;
        std::vector<unsigned char> line;
        std::vector<int> decoded;
    } cases[] = {
        {"starts from line level 0", {0, 0, 1, 1, 0, 1}, {1, 1, 0, 1, 0, 0}},
        {"any non-zero is level 1", {7, 255, 0, 0}, {0, 1, 0, 1}},
        {"alternating line is all 0", {1, 0, 1, 0}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        HDLCDeframer d;
        std::vector<int> got;
        for (unsigned char b : c.line) got.push_back(d.nrzi_decode(b));
        EXPECT_EQ(got, c.decoded) << c.what;
    }
}

TEST(HDLCDeframer, NrziLevelIsSharedWithNewBitAndReset) {
    HDLCDeframer d;
    d.newBit(1, 0.0f); // a transition: the line is now at 1
    EXPECT_EQ(d.nrzi_decode(1), 1);
    d.reset();
    EXPECT_EQ(d.nrzi_decode(0), 1);
}
