/*
 * Drives runDspNode and runNodeList with signals whose value is known at each frame, then compares
 * the output with the input delayed, undelayed or processed. TestNode delays its input by its
 * second constructor argument and adds 1.0, so that offset tells processed sound from dry sound.
 * Its third argument is the ring capacity in frames. The lock tests depend on call order: a
 * request made before the first run acts at once, while one made later waits for a following
 * chunk, and a node with latency then crossfades.
 */
#include "engine/dsp/node_runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/base/alloc_audit.h"
#include "engine/dsp/node_factory.h"
#include "tests/dsp/test_node.h"

namespace node_runner_test {

namespace {

constexpr int kRate = 48000;

// Stereo ramp: frame n holds n + 1 on the left and -(n + 1) on the right.
float rampL(long n) { return n < 0 ? 0.0f : float(n + 1); }
// The right channel is negated so that swapped or duplicated channels show up.
float rampR(long n) { return -rampL(n); }

// The start is an absolute frame number: callers pass their running position so the ramp continues
// across blocks. Frames before 0 read as 0, which is what an unfilled delay gives.
void fillRamp(std::vector<float>& block, long start, int frames) {
    block.resize(size_t(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        block[2 * i] = rampL(start + i);
        block[2 * i + 1] = rampR(start + i);
    }
}

// A loud stereo signal with a known value at every frame.
float loud(long n) { return 0.5f * std::sin(0.01f * float(n)) + (n % 2 ? 0.25f : -0.25f); }

// At scale 1 the peak stays within 0.75, the sine's 0.5 plus the alternating 0.25. That
// alternation moves neighbouring frames about 0.5 apart, so a delay wrong by one frame cannot
// pass.
void fillLoud(std::vector<float>& block, long start, int frames, float scale = 1.0f) {
    block.resize(size_t(frames) * 2);
    for (int i = 0; i < frames; ++i) block[2 * i] = block[2 * i + 1] = scale * loud(start + i);
}

}  // namespace

TEST(NodeRunner, BypassedNodeOutputsItsInputLateByItsLatencyAndUnbypassKeepsTheTiming) {
    TestNode node(1, 100, 16384);
    sized(node);
    node.bypassed = 1;
    std::vector<float> block;
    long pos = 0;
    for (int b = 0; b < 5; ++b, pos += 480) {
        fillRamp(block, pos, 480);
        runDspNode(node, block.data(), 480, 2, kRate);
        for (int i = 0; i < 480; ++i) {
            // Frames 0 to 99 must be 0, and frame 100 must be 1, the first input value.
            ASSERT_EQ(block[2 * i], rampL(pos + i - 100)) << "frame " << pos + i;
            ASSERT_EQ(block[2 * i + 1], rampR(pos + i - 100)) << "frame " << pos + i;
        }
    }
    EXPECT_EQ(node.calls, 5) << "a bypassed node keeps running";

    node.bypassed = 0;
    // The added 1.0 shows that processed sound is back from the first frame: frame 2400 must be
    // rampL(2300) + 1 = 2302.
    fillRamp(block, pos, 480);
    runDspNode(node, block.data(), 480, 2, kRate);
    for (int i = 0; i < 480; ++i) ASSERT_EQ(block[2 * i], rampL(pos + i - 100) + 1.0f) << "no crossfade, same delay";
}

TEST(NodeRunner, FourChannelBypassDelaysTheFirstTwoAndLeavesTheRestProcessed) {
    TestNode node(1, 100, 16384);
    sized(node);
    node.bypassed = 1;
    std::vector<float> block(480 * 4);
    // Channel c holds (c + 1) * 1000 + i, so channel ranges do not overlap: 1000 to 1479, 2000 to
    // 2479 and so on.
    for (int i = 0; i < 480; ++i)
        for (int c = 0; c < 4; ++c) block[4 * i + c] = float((c + 1) * 1000 + i);
    runDspNode(node, block.data(), 480, 4, kRate);
    for (int i = 0; i < 480; ++i) {
        for (int c = 0; c < 2; ++c)
            ASSERT_EQ(block[4 * i + c], i < 100 ? 0.0f : float((c + 1) * 1000 + i - 100)) << i << "/" << c;
        // Channels 2 and 3 keep the node's own output, so they carry both its delay and its added
        // 1.0: channel 2 at frame 100 is 3001.
        for (int c = 2; c < 4; ++c)
            ASSERT_EQ(block[4 * i + c], (i < 100 ? 0.0f : float((c + 1) * 1000 + i - 100)) + 1.0f) << i << "/" << c;
    }
}

TEST(NodeRunner, LargeBlocksAreCutIntoTheNodesLargestBlock) {
    struct Case {
        int maxBlock;
        std::vector<int> chunks;
    };
    // A largest block of 0, below 0 or above 8192 acts as 8192, and smaller values are used as
    // given. For 7000, two full chunks leave 20000 - 14000 = 6000.
    const Case cases[] = {
        {8192, {8192, 8192, 3616}}, {0, {8192, 8192, 3616}},   {-1, {8192, 8192, 3616}},
        {9000, {8192, 8192, 3616}}, {8191, {8191, 8191, 3618}}, {7000, {7000, 7000, 6000}},
    };
    for (const Case& c : cases) {
        TestNode node(1, 0, 100);
        sized(node);
        node.maxBlock = c.maxBlock;
        std::vector<float> block(20000 * 2, 0.25f);
        runDspNode(node, block.data(), 20000, 2, kRate);
        EXPECT_EQ(node.chunks, c.chunks) << "largest block " << c.maxBlock;
    }
    // Mono is cut the same way: three chunks of 256 cover 768 frames and the last takes 232.
    TestNode small(1, 0, 100);
    sized(small);
    small.maxBlock = 256;
    std::vector<float> block(1000, 0.0f);
    runDspNode(small, block.data(), 1000, 1, kRate);
    EXPECT_EQ(small.chunks, (std::vector<int>{256, 256, 256, 232}));
}

TEST(NodeRunner, ScrubZeroesAndCountsUntrustworthySamplesOnly) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float value;
        bool zeroed;
    };
    // The limit itself is kept: 1e6 passes, while the next float above it is zeroed.
    const Case cases[] = {
        {2e6f, true},   {-2e6f, true},  {inf, true},    {-inf, true},   {nan, true},
        {std::nextafter(1e6f, inf), true}, {1e6f, false}, {-1e6f, false}, {0.5f, false}, {-0.0f, false},
    };
    // Short blocks take the one-at-a-time check, long ones the eight-wide one;
    // put the value at the first, a middle and the last position.
    for (const Case& c : cases) {
        // A count of 3 cannot fill a group of eight, 8 fills exactly one, and 20 leaves four
        // samples over after two groups.
        for (int count : {1, 3, 8, 20}) {
            for (int at : {0, count / 2, count - 1}) {
                // Type 0 passes audio bit for bit, so any change comes from the scrub. A new node
                // per position starts the counter at 0 again.
                auto node = makeDspNode(0, 1);
                std::vector<float> block(size_t(count), 0.25f);
                block[size_t(at)] = c.value;
                runDspNode(*node, block.data(), count, 1, kRate);
                if (c.zeroed) {
                    EXPECT_EQ(block[size_t(at)], 0.0f) << c.value << " in " << count;
                    EXPECT_EQ(node->scrubbedSamples, 1u) << c.value << " in " << count;
                } else {
                    // Comparing bytes also proves that -0.0f keeps its sign.
                    EXPECT_EQ(std::memcmp(&block[size_t(at)], &c.value, 4), 0) << c.value;
                    EXPECT_EQ(node->scrubbedSamples, 0u) << c.value;
                }
                for (int k = 0; k < count; ++k) {
                    if (k != at) {
                        ASSERT_EQ(block[size_t(k)], 0.25f);
                    }
                }
            }
        }
    }
}

TEST(NodeRunner, LockUnderContinuousLoudInputSwitchesAfterExactly144000Frames) {
    TestNode node(1, 100, 16384);
    sized(node);
    std::vector<float> block;
    long pos = 0;
    // The node has to run before the request, since a lock requested on a node that has not
    // started takes effect immediately.
    for (int b = 0; b < 4; ++b, pos += 480) {
        fillLoud(block, pos, 480);
        runDspNode(node, block.data(), 480, 2, kRate);
    }
    requestNodeLock(node, true);
    const long requestedAt = pos;
    // At 48000 Hz this is three seconds, or 300 blocks, of input that is never quiet enough to
    // switch early.
    while (pos - requestedAt < 144000) {
        fillLoud(block, pos, 480);
        runDspNode(node, block.data(), 480, 2, kRate);
        ASSERT_EQ(node.lockSwitch.effectiveLock, 0) << "switched early at " << pos - requestedAt;
        // Until the switch the output stays processed and delayed, hence the added 1.0.
        ASSERT_FLOAT_EQ(block[0], loud(pos - 100) + 1.0f);
        pos += 480;
    }
    // The chunk starting 144000 frames after the request switches, blending
    // from the 100-frame-delayed input to the undelayed input over 960 frames.
    for (int b = 0; b < 3; ++b, pos += 480) {
        fillLoud(block, pos, 480);
        runDspNode(node, block.data(), 480, 2, kRate);
        ASSERT_EQ(node.lockSwitch.effectiveLock, 1);
        for (int i = 0; i < 480; ++i) {
            const long k = pos - requestedAt - 144000 + i;  // frames since the switch
            // The weight falls linearly from 1 at k = 0 through 0.5 at k = 480 to 0 at k = 960, so
            // the third block is plain undelayed input. Neither side of this blend carries the
            // processed 1.0.
            const float w = k < 960 ? float(960 - k) / 960.0f : 0.0f;
            const float expected = w * loud(pos + i - 100) + (1.0f - w) * loud(pos + i);
            ASSERT_NEAR(block[2 * i], expected, 1e-5f) << "frame " << k << " after the switch";
            ASSERT_NEAR(block[2 * i + 1], expected, 1e-5f);
        }
    }
    EXPECT_EQ(node.lockSwitch.crossfadeRemaining, 0);
}

TEST(NodeRunner, LockUnderQuietInputSwitchesAtTheFirstChunkAfterEnoughQuietFrames) {
    TestNode node(1, 100, 16384);
    sized(node);
    std::vector<float> block;
    long pos = 0;
    for (int b = 0; b < 3; ++b, pos += 480) {
        fillLoud(block, pos, 480);
        runDspNode(node, block.data(), 480, 2, kRate);
    }
    requestNodeLock(node, true);
    // These five loud chunks must not switch, although their 2400 frames follow the request.
    for (int b = 0; b < 5; ++b, pos += 480) {
        fillLoud(block, pos, 480);
        runDspNode(node, block.data(), 480, 2, kRate);
    }
    ASSERT_EQ(node.lockSwitch.effectiveLock, 0);
    // Peak 0.003 is quiet. 2500 quiet frames (latency 100 + 2400) are needed
    // before a quiet chunk switches: the seventh 480-frame chunk is the first.
    for (int q = 1; q <= 7; ++q, pos += 480) {
        // Scaling by 0.003 / 0.75 brings the 0.75 peak down to 0.003. Before chunk 6 only 5 * 480
        // = 2400 quiet frames have passed, too few; before chunk 7 there are 2880.
        fillLoud(block, pos, 480, 0.003f / 0.75f);
        runDspNode(node, block.data(), 480, 2, kRate);
        EXPECT_EQ(node.lockSwitch.effectiveLock, q == 7 ? 1 : 0) << "quiet chunk " << q;
    }
    // The switching chunk already plays the first 480 frames of the fade.
    EXPECT_EQ(node.lockSwitch.crossfadeRemaining, 960 - 480);

    // Leaving the lock blends from the undelayed input back to the processed,
    // delayed output.
    for (int q = 0; q < 10; ++q, pos += 480) {
        fillLoud(block, pos, 480, 0.003f / 0.75f);
        runDspNode(node, block.data(), 480, 2, kRate);
    }
    requestNodeLock(node, false);
    const float scale = 0.003f / 0.75f;
    // Plenty of quiet frames came before this request, yet seven chunks are needed again: the
    // quiet count starts over with the request.
    for (int q = 1; q <= 7; ++q, pos += 480) {
        fillLoud(block, pos, 480, scale);
        runDspNode(node, block.data(), 480, 2, kRate);
        ASSERT_EQ(node.lockSwitch.effectiveLock, q == 7 ? 0 : 1) << "quiet chunk " << q;
    }
    // The loop has already advanced pos past the seventh chunk, so one block is taken off to reach
    // the frame where the switch began.
    const long switchedAt = pos - 480;
    for (int i = 0; i < 480; ++i) {
        const float w = float(960 - i) / 960.0f;
        const long n = switchedAt + i;
        // Only the delayed side carries the added 1.0, because unlocking fades towards processed
        // output. At i = 0 the result is purely the undelayed input, and at i = 479 the weight is
        // still 481 / 960.
        const float expected = w * scale * loud(n) + (1.0f - w) * (scale * loud(n - 100) + 1.0f);
        ASSERT_NEAR(block[2 * i], expected, 1e-5f) << "frame " << i << " after unlocking";
    }
}

TEST(NodeRunner, LockTakesEffectAtOnceBeforeTheFirstRunOrWithoutLatency) {
    TestNode fresh(1, 100, 16384);
    sized(fresh);
    requestNodeLock(fresh, true);
    EXPECT_EQ(fresh.lockSwitch.effectiveLock, 1);
    std::vector<float> block;
    fillLoud(block, 0, 480);
    const std::vector<float> input = block;
    runDspNode(fresh, block.data(), 480, 2, kRate);
    EXPECT_EQ(block, input) << "a locked node passes its input undelayed";

    TestNode noLatency(2, 0, 16384);
    sized(noLatency);
    runDspNode(noLatency, block.data(), 480, 2, kRate);
    requestNodeLock(noLatency, true);
    EXPECT_EQ(noLatency.lockSwitch.effectiveLock, 0) << "a node that has run waits for its next chunk";
    // The input is loud, yet the next chunk switches: without latency there is no wait for quiet.
    fillLoud(block, 480, 480);
    runDspNode(noLatency, block.data(), 480, 2, kRate);
    EXPECT_EQ(noLatency.lockSwitch.effectiveLock, 1);
    EXPECT_EQ(noLatency.lockSwitch.crossfadeRemaining, 0) << "no crossfade without latency";

    // With no latency and no ring capacity, a locked node must still leave the block alone and
    // skip processing.
    TestNode noRing(3, 0, 0);
    sized(noRing);
    requestNodeLock(noRing, true);
    fillLoud(block, 0, 480);
    const std::vector<float> before = block;
    runDspNode(noRing, block.data(), 480, 2, kRate);
    EXPECT_EQ(block, before);
    EXPECT_EQ(noRing.calls, 0);
}

TEST(NodeRunner, HeldAndRefusedNodesPassAlignedDryWithoutProcessing) {
    for (const bool refuse : {false, true}) {
        TestNode node(1, 100, 16384);
        sized(node);
        node.maxBlock = 256;  // ignored while held or refused
        (refuse ? node.refused : node.held) = 1;
        std::vector<float> block;
        fillRamp(block, 0, 1000);
        runDspNode(node, block.data(), 1000, 2, kRate);
        fillRamp(block, 1000, 1000);
        runDspNode(node, block.data(), 1000, 2, kRate);
        // The second block starts with the end of the first: its frame 0 must be rampL(900) = 901,
        // so held and refused nodes keep feeding the delay.
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(block[2 * i], rampL(1000 + i - 100));
        EXPECT_EQ(node.calls, 0);
        // Refusals count once per runDspNode call. Cutting 1000 frames into blocks of 256 would
        // have given four per call, eight in total.
        EXPECT_EQ(node.refusedBlocks, refuse ? 2u : 0u);
    }
}

TEST(NodeRunner, DryRequestOfADryFallbackClassPassesTheAlignedInput) {
    TestNode node(1, 100, 16384);
    sized(node);
    node.dryFallback = 1;
    node.askDry = true;
    std::vector<float> block;
    fillRamp(block, 0, 480);
    runDspNode(node, block.data(), 480, 2, kRate);
    EXPECT_EQ(node.passedDry, 1);
    for (int i = 0; i < 480; ++i) ASSERT_EQ(block[2 * i], rampL(i - 100));
    node.askDry = false;
    fillRamp(block, 480, 480);
    runDspNode(node, block.data(), 480, 2, kRate);
    EXPECT_EQ(node.passedDry, 0);
    // The delay kept filling during the dry block, so processing resumes on time with rampL(380) +
    // 1 = 382.
    EXPECT_EQ(block[0], rampL(480 - 100) + 1.0f);
}

TEST(NodeRunner, LatencyBeyondTheRingIsCappedAndCounted) {
    TestNode node(1, 300, 200);
    sized(node);
    node.bypassed = 1;
    std::vector<float> block;
    fillRamp(block, 0, 480);
    runDspNode(node, block.data(), 480, 2, kRate);
    EXPECT_EQ(node.shortDelayChunks, 1u);
    // With the delay capped at 200 frames, frame 250 holds rampL(50) = 51; the full 300 would
    // still give 0 here.
    EXPECT_EQ(block[2 * 250], rampL(250 - 200));
}

TEST(NodeRunner, TelemetryIsLiveWhileRunningAndCachedWhileBypassed) {
    TestNode node(7, 100, 16384);
    sized(node);
    NodeTelemetry out;
    node.bypassed = 1;
    EXPECT_FALSE(readNodeTelemetry(node, out)) << "nothing cached yet";
    node.bypassed = 0;
    ASSERT_TRUE(readNodeTelemetry(node, out));
    EXPECT_EQ(out.gateState, 0);
    // gateState goes from 0 to 1 between two live reads, which shows that the node was asked again
    // instead of answering from the cache.
    ASSERT_TRUE(readNodeTelemetry(node, out));
    EXPECT_EQ(out.gateState, 1);
    node.bypassed = 1;
    NodeTelemetry cached;
    ASSERT_TRUE(readNodeTelemetry(node, cached));
    // The cache must hold the latest live record, the one with gateState 1, down to the last byte.
    EXPECT_EQ(std::memcmp(&cached, &out, sizeof out), 0);
    EXPECT_EQ(node.snapshots, 2) << "a bypassed node is not asked";
}

TEST(NodeRunner, NodeListSkipsNullAndSkipNodesAndScrubsOnTheFirstNodeRun) {
    TestNode skip(2, 0, 0), third(3, 0, 0), fourth(4, 0, 0);
    DspNode* list[] = {nullptr, &skip, &third, &fourth};
    std::vector<float> block(8, 0.5f);
    block[3] = std::numeric_limits<float>::quiet_NaN();
    runNodeList(list, 4, &skip, block.data(), 4, 2, kRate);
    EXPECT_EQ(skip.calls, 0);
    EXPECT_EQ(third.calls, 1);
    EXPECT_EQ(fourth.calls, 1);
    EXPECT_EQ(third.scrubbedSamples, 1u);
    EXPECT_EQ(fourth.scrubbedSamples, 0u);
    // The NaN is zeroed before the third node, then two nodes add 1.0 each, giving 2.0. The
    // untouched 0.5 at the front becomes 2.5.
    EXPECT_EQ(block[3], 2.0f);
    EXPECT_EQ(block[0], 2.5f);
}

TEST(NodeRunner, RunningNodesAllocatesNothing) {
    std::vector<std::unique_ptr<DspNode>> chain;
    chain.push_back(makeDspNode(0, 1));
    chain.push_back(makeDspNode(41, 2));
    auto delayed = std::make_unique<TestNode>(3, 100, 16384);
    sized(*delayed);
    // Ownership moves into the chain, so this plain pointer is valid as long as the chain keeps
    // the node.
    TestNode* test = delayed.get();
    chain.push_back(std::move(delayed));
    std::vector<float> block;
    fillLoud(block, 0, 480);  // sized before the audit: refills reuse the storage

    AllocAuditTarget target;
    {
        AllocAuditScope scope(&target);
        // The lock is requested at frame 4800, so even continuous loud input switches by frame
        // 148800, in block 310. Running 400 blocks therefore puts the wait, the switch and the
        // 960-frame fade under the audit.
        for (int b = 0; b < 400; ++b) {
            fillLoud(block, b * 480L, 480);
            if (b == 10) requestNodeLock(*test, true);
            if (b == 20) chain[1]->bypassed = 1;
            runNodeList(chain, nullptr, block.data(), 480, 2, kRate);
            NodeTelemetry out;
            for (auto& node : chain) readNodeTelemetry(*node, out);
        }
    }
    EXPECT_EQ(test->lockSwitch.effectiveLock, 1);
    EXPECT_EQ(target.events.load(), 0u);
    // Confirms that the scope reported to this target, so the zero above is a real measurement.
    EXPECT_EQ(target.scopes.load(), 1u);
}

}  // namespace node_runner_test
