/*
 * Runs the engine program as a plugin child process and drives it from the other side of the
 * shared link, checking exit codes, processed samples and the answers to orders. Blocks go through
 * slots picked by the low two bits of a sequence number, and the child publishes the number it has
 * served in outputSeq. State and prepare orders work alike: the fields are stored first, the
 * order's number last, and the child echoes that number as its acknowledgement. Tests that send
 * blocks or orders wait for the plugin to load first. Stop, or the end of the process named in
 * parentPid, makes the child leave.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <signal.h>
#include <sys/wait.h>

#include "tests/plugins/link_harness.h"

namespace plugin_child_test {

namespace {

// Unset, the plugin toolkit would try the default display, which another
// test may have left on this machine.
const std::map<std::string, std::string> kNoDisplay = {{"DISPLAY", "unix:65535"}};

// Interleaves the two channels, so frame i sits at 2i and 2i + 1. With 480 frames the last right
// sample is at index 959.
std::vector<float> stereo(uint32_t frames, float left, float right) {
    std::vector<float> block(frames * 2);
    for (uint32_t i = 0; i < frames; ++i) {
        block[2 * i] = left;
        block[2 * i + 1] = right;
    }
    return block;
}

// Whether the child has ended, leaving it to be reaped by its own wait.
bool hasEnded(const ChildProcess& child) {
    // Zeroed first because with WNOHANG waitid also returns 0 when the child is still running;
    // only a filled-in si_pid tells the two apart.
    siginfo_t info{};
    return waitid(P_PID, id_t(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child.pid();
}

// A child still running after 40 seconds gives -1, which equals none of the exit codes expected
// here.
int exitCodeOf(ChildProcess& child) {
    return child.wait(std::chrono::seconds(40)) ? child.exitCode() : -1;
}

}  // namespace

TEST(PluginChild, SetUpFailuresEndWithTheirExitCodes) {
    const std::string engine = builtProgram("vocari-engine");
    {
        // Neither the map nor the event of these names exists, and the child ends with 2.
        ChildProcess child({engine, "--run-plugin", "R", "NoSuchMap", "NoSuchEvt"}, kNoDisplay);
        EXPECT_EQ(exitCodeOf(child), 2);
    }
    {
        LinkHarness harness;
        // The version is changed before the child starts, so the child meets the mismatch as it
        // attaches.
        harness.link.header->version = 15;
        harness.startPlugin(fixturePlugin("VocariFixtureGain"), kNoDisplay);
        EXPECT_EQ(exitCodeOf(*harness.child), 4);
    }
    {
        LinkHarness harness;
        // The map and the plugin are both good here, which leaves the missing event as the only
        // cause of exit code 5.
        ChildProcess child({engine, "--run-plugin", fixturePlugin("VocariFixtureGain"), harness.link.mainName,
                            "NoSuchEvt"},
                           kNoDisplay);
        EXPECT_EQ(exitCodeOf(child), 5);
    }
    {
        LinkHarness harness;
        harness.startPlugin("/no/such/plugin.vst3", kNoDisplay);
        EXPECT_EQ(exitCodeOf(*harness.child), 6);
    }
}

TEST(PluginChild, APluginThatNeverFinishesLoadingEndsWithSixOnceStopIsSet) {
    LinkHarness harness;
    harness.startPlugin(fixturePlugin("VocariFixtureHang"), kNoDisplay);
    // Gives the child time to get into the hanging load, so that the probe below does not merely
    // catch it starting up.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(kill(harness.child->pid(), 0), 0);  // still loading
    // Only the flag is stored and no event is set: the child has to notice it while the load is
    // still stuck. It then ends with the same code as for a plugin that cannot be loaded.
    linkStore(harness.link.header->stop, 1u);
    ASSERT_TRUE(harness.child->wait(std::chrono::seconds(5)));
    EXPECT_EQ(harness.child->exitCode(), 6);
}

TEST(PluginChild, ServesBlocksThroughTheGainPluginInSequence) {
    LinkHarness harness;
    harness.startPlugin(fixturePlugin("VocariFixtureGain"), kNoDisplay);
    ASSERT_TRUE(harness.waitLoaded()) << harness.child->err();
    LinkHeader& h = *harness.link.header;
    EXPECT_EQ(linkLoad(h.latency), 64u);
    EXPECT_EQ(linkLoad(h.hasEditor), 1u);
    EXPECT_EQ(linkLoad(h.unpreparedCount), 0u);
    EXPECT_EQ(linkLoad(h.notPrepared), 0u);
    EXPECT_NE(linkLoad(h.childThreadId), 0u);
    // Six blocks are more than the four slots, so slots are reused within the loop. The plugin
    // halves each sample: 0.8 becomes 0.4 and -0.4 becomes -0.2.
    for (int block = 0; block < 6; ++block) {
        std::vector<float> out;
        ASSERT_TRUE(harness.roundTrip(stereo(480, 0.8f, -0.4f), 480, 2, out));
        EXPECT_EQ(linkLoad(h.outputSeq), harness.seq);
        ASSERT_EQ(out.size(), 960u);
        EXPECT_FLOAT_EQ(out[0], 0.4f);
        EXPECT_FLOAT_EQ(out[959], -0.2f);
    }
    // Frames and channels out of range are replaced by the current size.
    LinkHeader* header = &h;
    std::vector<float> out;
    // Written by hand instead of through roundTrip, because the sizes announced must differ from
    // the samples really copied.
    const uint64_t s = ++harness.seq;
    std::memcpy(linkInputSlot(header, s), stereo(480, 1.0f, 1.0f).data(), 480 * 2 * sizeof(float));
    linkStore(h.inFrames[s & 3], 5000u);
    linkStore(h.inChannels[s & 3], 9u);
    // Stored after the samples and sizes, so a child that sees the new number finds the whole
    // block in its slot. Sequence 7, for example, uses slot 7 & 3 = 3.
    linkStore(h.inputSeq, s);
    SetEvent(harness.link.event);
    ASSERT_TRUE(waitUntil([&] { return linkLoad(h.outputSeq) >= s; }));
    // The announced 5000 frames and 9 channels come back as 480 and 2, and the samples are still
    // processed: 1.0 becomes 0.5.
    EXPECT_EQ(linkLoad(h.outFrames[s & 3]), 480u);
    EXPECT_EQ(linkLoad(h.outChannels[s & 3]), 2u);
    EXPECT_FLOAT_EQ(linkOutputSlot(header, s)[0], 0.5f);
    EXPECT_EQ(harness.stop(), 0);
    EXPECT_EQ(linkLoad(h.loaded), 0u);
}

TEST(PluginChild, AMonoInputPluginHearsBothChannelsMixed) {
    LinkHarness harness;
    harness.startPlugin(fixturePlugin("VocariFixtureMono"), kNoDisplay);
    ASSERT_TRUE(harness.waitLoaded()) << harness.child->err();
    EXPECT_EQ(linkLoad(harness.link.header->monoFlags) & 1u, 1u);
    std::vector<float> out;
    ASSERT_TRUE(harness.roundTrip(stereo(480, 0.2f, 0.6f), 480, 2, out));
    // Both outputs carry the mean of the inputs, (0.2 + 0.6) / 2 = 0.4.
    EXPECT_FLOAT_EQ(out[0], 0.4f);
    EXPECT_FLOAT_EQ(out[1], 0.4f);
    // A block wider than the prepared layout passes unprocessed and is marked.
    LinkHarness mono(480, 1);
    mono.startPlugin(fixturePlugin("VocariFixtureMono"), kNoDisplay);
    ASSERT_TRUE(mono.waitLoaded());
    ASSERT_TRUE(mono.roundTrip(stereo(480, 0.2f, 0.6f), 480, 2, out));
    // Input values come back untouched, where a mixed block would read 0.4 on both sides. The mark
    // is kept per slot, so it is read at the slot of the block just sent.
    EXPECT_FLOAT_EQ(out[0], 0.2f);
    EXPECT_FLOAT_EQ(out[1], 0.6f);
    EXPECT_EQ(linkLoad(mono.link.header->outRefused[mono.seq & 3]), 1u);
}

TEST(PluginChild, StateOrdersReadWriteAndRefuseAnEmptyState) {
    LinkHarness harness;
    harness.startPlugin(fixturePlugin("VocariFixtureGain"), kNoDisplay);
    ASSERT_TRUE(harness.waitLoaded());
    LinkHeader& h = *harness.link.header;
    // Sends one state order and waits for its acknowledgement. The number goes last because it is
    // what announces the order; the result is cleared beforehand so that an earlier refusal cannot
    // be mistaken for this answer.
    auto order = [&](uint32_t seq, uint32_t op, uint32_t size) {
        linkStore(h.stateSize, size);
        linkStore(h.stateResult, 0u);
        linkStore(h.stateOp, op);
        linkStore(h.stateSeq, seq);
        return waitUntil([&] { return linkLoad(h.stateAck) == seq; });
    };
    // Operation 1 reads: the child fills the state area and stores the length in stateSize,
    // replacing the 0 sent with the order.
    ASSERT_TRUE(order(1, 1, 0));
    EXPECT_EQ(linkLoad(h.stateResult), 0u);
    const uint32_t size = linkLoad(h.stateSize);
    ASSERT_GT(size, 0u);
    // Copied out because the state area belongs to the link and is used again by later orders.
    const std::vector<uint8_t> saved(harness.link.state, harness.link.state + size);

    // Operation 2 writes. Size 0 is refused with result 2, and so is 1048577 below, one byte more
    // than 1 << 20. Refused orders are acknowledged too, so the sender does not wait in vain.
    ASSERT_TRUE(order(2, 2, 0));
    EXPECT_EQ(linkLoad(h.stateResult), 2u);
    ASSERT_TRUE(order(3, 2, (1u << 20) + 1));
    EXPECT_EQ(linkLoad(h.stateResult), 2u);

    // Writing back what was read is served while blocks keep flowing.
    std::memcpy(harness.link.state, saved.data(), saved.size());
    // The number jumps from 3 to 5: the child answers a number that has changed, not just the next
    // in line.
    ASSERT_TRUE(order(5, 2, size));
    EXPECT_EQ(linkLoad(h.stateResult), 0u);
    std::vector<float> out;
    ASSERT_TRUE(harness.roundTrip(stereo(480, 1.0f, 1.0f), 480, 2, out));
    EXPECT_FLOAT_EQ(out[0], 0.5f);

    // An operation that is neither read nor write is still acknowledged, and the result stays at
    // the 0 stored before the order.
    ASSERT_TRUE(order(6, 9, 0));
    EXPECT_EQ(linkLoad(h.stateResult), 0u);
}

TEST(PluginChild, PrepareOrdersAreRefusedOutOfRangeAndTakenOtherwise) {
    LinkHarness harness;
    harness.startPlugin(fixturePlugin("VocariFixtureGain"), kNoDisplay);
    ASSERT_TRUE(harness.waitLoaded());
    LinkHeader& h = *harness.link.header;
    // Same pattern as the state orders: result and sizes first, number last, then a wait for the
    // echo in prepareAck.
    auto order = [&](uint32_t seq, uint32_t block, uint32_t channels) {
        linkStore(h.prepareResult, 0u);
        linkStore(h.prepareBlock, block);
        linkStore(h.prepareChannels, channels);
        linkStore(h.prepareSeq, seq);
        return waitUntil([&] { return linkLoad(h.prepareAck) == seq; });
    };
    // Three channels are refused with result 1.
    ASSERT_TRUE(order(1, 480, 3));
    EXPECT_EQ(linkLoad(h.prepareResult), 1u);
    EXPECT_EQ(linkLoad(h.prepareSeq), 1u);  // never taken

    ASSERT_TRUE(order(2, 256, 1));
    EXPECT_EQ(linkLoad(h.prepareResult), 0u);
    // An order that is taken gets its top bit set in prepareSeq, so 2 reads 0x80000002, while the
    // acknowledgement carries the plain 2. A sender can thus tell a taken order from a refused
    // one.
    EXPECT_EQ(linkLoad(h.prepareSeq), 2u | 0x80000000u);
    std::vector<float> out;
    ASSERT_TRUE(harness.roundTrip(std::vector<float>(256, 0.6f), 256, 1, out));
    ASSERT_EQ(out.size(), 256u);
    EXPECT_FLOAT_EQ(out[255], 0.3f);
    // Now prepared for one channel: a stereo block passes unprocessed.
    ASSERT_TRUE(harness.roundTrip(stereo(256, 0.6f, 0.6f), 256, 2, out));
    EXPECT_FLOAT_EQ(out[0], 0.6f);
    EXPECT_EQ(linkLoad(h.outRefused[harness.seq & 3]), 1u);
}

TEST(PluginChild, LeavesWithZeroSoonAfterItsParentEnds) {
    ChildProcess parent({"/bin/sleep", "60"});
    LinkHarness harness;
    // Names the sleeping process as the parent, so the test can end the parent without ending
    // itself.
    harness.link.header->parentPid = static_cast<uint32_t>(parent.pid());
    harness.startPlugin(fixturePlugin("VocariFixtureGain"), kNoDisplay);
    ASSERT_TRUE(harness.waitLoaded());
    parent.signal(SIGKILL);
    // Reaping is needed: until then the killed process keeps its pid as a zombie.
    ASSERT_TRUE(parent.wait());
    ASSERT_TRUE(harness.child->wait(std::chrono::seconds(5)));
    EXPECT_EQ(harness.child->exitCode(), 0);
    // Stop was never set, so the child left because its parent had ended.
    EXPECT_EQ(linkLoad(harness.link.header->stop), 0u);
}

// At the engine's steady pace the child serves blocks on a timer instead of
// the event. A pause it takes for a state write, stop and its parent's end
// have to be seen between those timed wakes too.
TEST(PluginChild, ServesAPacedStreamAcrossAPauseAndLeavesWhileBlocksFlow) {
    for (const bool parentEnds : {false, true}) {
        SCOPED_TRACE(parentEnds ? "parent ends" : "stop");
        ChildProcess parent({"/bin/sleep", "60"});
        LinkHarness harness;
        harness.link.header->parentPid = static_cast<uint32_t>(parent.pid());
        harness.startPlugin(fixturePlugin("VocariFixtureGain"), kNoDisplay);
        ASSERT_TRUE(harness.waitLoaded()) << harness.child->err();
        LinkHeader& h = *harness.link.header;
        // Reads the state once, leaving its bytes and size in the link for the write sent at block
        // 30.
        linkStore(h.stateOp, 1u);
        linkStore(h.stateSeq, 1u);
        ASSERT_TRUE(waitUntil([&] { return linkLoad(h.stateAck) == 1u; }));
        // Wake times are counted from one fixed start, so a late wake does not push back the later
        // ones. 480 frames every 10 ms make 48000 a second.
        auto next = std::chrono::steady_clock::now();
        std::vector<float> out;
        for (int block = 0; block < 60; ++block) {
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
            ASSERT_TRUE(harness.roundTrip(stereo(480, 0.8f, -0.4f), 480, 2, out)) << "block " << block;
            EXPECT_FLOAT_EQ(out[0], 0.4f);
            EXPECT_FLOAT_EQ(out[959], -0.2f);
            if (block == 30) {
                // Writing back the state read above: the audio thread pauses for it.
                linkStore(h.stateOp, 2u);
                linkStore(h.stateSeq, 2u);
            }
        }
        // Not waited for: the write has to be done by the time the remaining 29 blocks have been
        // served.
        EXPECT_EQ(linkLoad(h.stateAck), 2u);
        EXPECT_EQ(linkLoad(h.stateResult), 0u);
        EXPECT_GE(linkLoad(h.wakeCount), 60u);
        if (parentEnds) {
            parent.signal(SIGKILL);
            ASSERT_TRUE(parent.wait());
        } else {
            linkStore(h.stop, 1u);
            SetEvent(harness.link.event);
        }
        // Blocks keep coming, four ahead at most, until the child has gone.
        for (int round = 0; round < 500 && !hasEnded(*harness.child); ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Four unserved blocks fill the four slots. With 60 served and 64 sent, block 65 would
            // land in slot 1, where block 61 still waits.
            if (harness.seq >= linkLoad(h.outputSeq) + 4) continue;
            const uint64_t s = ++harness.seq;
            // Only the sizes are stored, since nobody checks what these blocks sound like.
            linkStore(h.inFrames[s & 3], 480u);
            linkStore(h.inChannels[s & 3], 2u);
            linkStore(h.inputSeq, s);
            SetEvent(harness.link.event);
        }
        // Reaps the child that hasEnded left in place, and fails if it outlived the roughly five
        // seconds of blocks by five more.
        ASSERT_TRUE(harness.child->wait(std::chrono::seconds(5)));
        EXPECT_EQ(harness.child->exitCode(), 0);
    }
}

}  // namespace plugin_child_test
