/*
 * Exercises the sample ring first on one thread, by the counts its calls return, and then between
 * two threads. Writes and reads may be partial, so each call's return value says how many samples
 * really moved, and the fill level must agree with it. The last test relies on those counts: its
 * writer advances by what was accepted, and its reader checks that the samples come out in the
 * order they went in.
 */
#include "engine/persona/persona_ring.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace persona_ring_test {

TEST(PersonaRing, CapacityIsThePowerOfTwoAtOrAboveTheRequest) {
    struct Case {
        uint64_t requested, capacity;
    };
    // 96000 lies between 65536 and 131072, so it goes up to the latter. 4 is already a power of
    // two and stays as it is, and 0 stays 0 instead of becoming 1.
    for (const Case& c : {Case{96000, 131072}, Case{0, 0}, Case{1, 1}, Case{4, 4}, Case{5, 8}}) {
        PersonaRing ring(c.requested);
        EXPECT_EQ(ring.capacity(), c.capacity) << c.requested;
    }
}

TEST(PersonaRing, StoresOnlyWhatFitsAndDeliversOnlyWhatIsThere) {
    PersonaRing ring(8);
    const float in[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    float out[10] = {};
    EXPECT_EQ(ring.read(out, 4), 0u);
    EXPECT_EQ(ring.write(in, 4), 4u);
    EXPECT_EQ(ring.write(in, 10), 4u);  // 4 free slots
    EXPECT_EQ(ring.fill(), 8u);
    EXPECT_EQ(ring.read(out, 10), 8u);
    const float expected[8] = {1, 2, 3, 4, 1, 2, 3, 4};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], expected[i]);
    // Positions run on past the capacity: the slots wrap, the order holds.
    EXPECT_EQ(ring.write(in + 4, 6), 6u);
    // Takes 5, 6 and 7 and leaves 8, 9 and 10, so the five samples written next exactly fill the
    // eight slots.
    EXPECT_EQ(ring.read(out, 3), 3u);
    EXPECT_EQ(ring.write(in, 5), 5u);
    EXPECT_EQ(ring.read(out, 8), 8u);
    const float wrapped[8] = {8, 9, 10, 1, 2, 3, 4, 5};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], wrapped[i]);
}

TEST(PersonaRing, AnEmptyRingTakesAndGivesNothing) {
    PersonaRing ring(0);
    const float in[3] = {1, 2, 3};
    float out[3] = {};
    EXPECT_EQ(ring.write(in, 3), 0u);
    EXPECT_EQ(ring.read(out, 3), 0u);
    EXPECT_EQ(ring.fill(), 0u);
}

TEST(PersonaRing, DiscardAllEmptiesTheRing) {
    PersonaRing ring(16);
    const float in[5] = {1, 2, 3, 4, 5};
    ring.write(in, 5);
    ring.discardAll();
    EXPECT_EQ(ring.fill(), 0u);
    EXPECT_EQ(ring.write(in, 5), 5u);
    EXPECT_EQ(ring.fill(), 5u);
}

TEST(PersonaRing, OneWriterAndOneReaderPassEverySampleInOrder) {
    // 64 slots against 200000 samples: the positions go round the slots 3125 times while both
    // threads are running.
    PersonaRing ring(64);
    constexpr int kTotal = 200000;
    std::thread writer([&] {
        float next = 0;
        while (next < kTotal) {
            float chunk[7];
            int n = 0;
            for (; n < 7 && next + n < kTotal; ++n) chunk[n] = next + float(n);
            // A full ring accepts fewer than n samples, or none. Advancing by the accepted count
            // makes the next chunk start with the first sample refused.
            next += float(ring.write(chunk, uint64_t(n)));
        }
    });
    int expected = 0;
    bool inOrder = true;
    while (expected < kTotal) {
        float chunk[5];
        const uint64_t got = ring.read(chunk, 5);
        for (uint64_t i = 0; i < got; ++i) inOrder = inOrder && chunk[i] == float(expected++);
    }
    writer.join();
    EXPECT_TRUE(inOrder);
}

}  // namespace persona_ring_test
