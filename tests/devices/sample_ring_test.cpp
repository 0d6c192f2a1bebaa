#include "engine/devices/sample_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace sample_ring_test {

namespace {

std::vector<float> ramp(uint64_t start, uint64_t count) {
    std::vector<float> v(count);
    for (uint64_t i = 0; i < count; ++i) v[i] = static_cast<float>(start + i);
    return v;
}

TEST(SampleRing, WrapsAroundAndKeepsOrder) {
    SampleRing ring;
    ring.reset(1000, false, 0);  // rounded up to 1024
    EXPECT_EQ(ring.capacity(), 1024u);
    std::vector<float> out(700);
    uint64_t next = 0, expected = 0;
    for (int round = 0; round < 10; ++round) {
        const auto packet = ramp(next, 700);
        ASSERT_TRUE(ring.write(packet.data(), packet.size(), 2).stored);
        next += 700;
        ASSERT_EQ(ring.read(out.data(), out.size()), 700u);
        for (float s : out) ASSERT_EQ(s, static_cast<float>(expected++));
    }
    EXPECT_EQ(ring.read(out.data(), out.size()), 0u);
}

TEST(SampleRing, WithoutOverwriteAFullRingDropsTheNewPacket) {
    SampleRing ring;
    ring.reset(8, false, 0);
    const auto first = ramp(0, 6);
    const auto second = ramp(6, 4);
    EXPECT_TRUE(ring.write(first.data(), 6, 2).stored);
    const RingWriteResult r = ring.write(second.data(), 4, 2);
    EXPECT_FALSE(r.stored);
    EXPECT_EQ(r.droppedFrames, 2u);
    std::vector<float> out(8);
    ASSERT_EQ(ring.read(out.data(), 8), 6u);
    EXPECT_EQ(out[5], 5.0f);
}

TEST(SampleRing, PacketsLargerThanTheRingOrAnEmptyRingDropEverything) {
    SampleRing empty;
    empty.reset(0, true, 0);
    const auto packet = ramp(0, 16);
    EXPECT_EQ(empty.write(packet.data(), 16, 2).droppedFrames, 8u);
    SampleRing small;
    small.reset(8, true, 0);
    const RingWriteResult r = small.write(packet.data(), 16, 2);
    EXPECT_FALSE(r.stored);
    EXPECT_EQ(r.droppedFrames, 8u);
    EXPECT_EQ(small.overwrittenSamples(), 0u);
}

// A stereo capture ring of 4096 frames with no reader: once full, each
// 480-frame packet pushes out 960 old samples and the newest audio stays.
TEST(SampleRing, OverwriteKeepsTheNewestAudio) {
    SampleRing ring;
    ring.reset(4096 * 2, true, 960);
    uint64_t next = 0;
    uint64_t droppedTotal = 0;
    for (int i = 0; i < 40; ++i) {
        const auto packet = ramp(next, 960);
        const RingWriteResult r = ring.write(packet.data(), 960, 2);
        ASSERT_TRUE(r.stored);
        droppedTotal += r.droppedFrames;
        next += 960;
        if (next > 8192) {
            EXPECT_EQ(r.droppedFrames, next - 960 < 8192 ? (next - 8192) / 2 : 480u);
        }
    }
    EXPECT_EQ(ring.overwrittenSamples(), next - 8192);
    EXPECT_EQ(droppedTotal, (next - 8192) / 2);
    std::vector<float> out(8192);
    ASSERT_EQ(ring.read(out.data(), out.size()), 8192u);
    EXPECT_EQ(out.front(), static_cast<float>(next - 8192));
    EXPECT_EQ(out.back(), static_cast<float>(next - 1));
}

// A drain-thread writer and a mix-thread reader on an overwrite ring: the
// reader may lose samples to overwrites, skips and collisions, but never sees
// one out of order, and every loss is counted.
TEST(SampleRing, ConcurrentReaderSeesAnIncreasingSequence) {
    SampleRing ring;
    ring.reset(1024, true, 64);
    std::atomic<bool> done{false};
    constexpr uint64_t kPackets = 60000;
    std::thread writer([&] {
        std::vector<float> packet(64);
        for (uint64_t p = 0; p < kPackets; ++p) {
            for (uint64_t i = 0; i < 64; ++i) packet[i] = static_cast<float>(p * 64 + i);
            ring.write(packet.data(), packet.size(), 2);
        }
        done = true;
    });
    std::vector<float> out(300);
    float last = -1.0f;
    uint64_t received = 0;
    bool ordered = true;
    while (!done.load() || ring.available() > 0) {
        const uint64_t k = ring.read(out.data(), out.size());
        for (uint64_t i = 0; i < k; ++i) {
            if (!(out[i] > last)) ordered = false;
            last = out[i];
        }
        received += k;
        std::this_thread::sleep_for(std::chrono::microseconds(20));  // a paced reader, not a spinning one
    }
    writer.join();
    EXPECT_TRUE(ordered);
    EXPECT_GT(received, 0u);
    // Every written sample was read, overwritten, skipped, or its packet was
    // dropped in a collision; nothing vanished unaccounted.
    const uint64_t total = kPackets * 64;
    const uint64_t collided = ring.collisionCount() * 64;
    EXPECT_LE(received + collided, total);
    EXPECT_LE(ring.overwrittenSamples(), total);
    EXPECT_GE(received + collided + ring.overwrittenSamples() + ring.readerSkippedSamples(), total);
}

}  // namespace

}  // namespace sample_ring_test
