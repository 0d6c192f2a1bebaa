#include <gtest/gtest.h>

#include <signal.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cmath>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/base/alloc_audit.h"
#include "engine/plugins/worker_process_link.h"
#include "tests/plugins/hosting_children.h"
#include "tests/plugins/link_harness.h"
#include "tests/support/address_space_cap.h"
#include "tests/support/child_process.h"

namespace worker_process_link_test {

namespace {

constexpr int kEngineBlock = 480;

std::vector<float> tone(int frames, int startFrame) {
    std::vector<float> block(size_t(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        const float v = 0.5f * std::sin(2.0f * float(M_PI) * 1000.0f * float(startFrame + i) / 48000.0f);
        block[size_t(i) * 2] = block[size_t(i) * 2 + 1] = v;
    }
    return block;
}

double rms(const std::vector<float>& block) {
    double sum = 0;
    for (float v : block) sum += double(v) * v;
    return std::sqrt(sum / double(block.size()));
}

// A gain child on a link of 240-frame pieces, exchanged one 480-frame engine
// block at a time; each exchange waits until the child has answered it, so
// the next one always finds its output.
class GainLink : public testing::Test {
protected:
    void SetUp() override {
        hideDisplayFromChildren();
        ASSERT_TRUE(link.launchPlugin(builtProgram("vocari-engine"), fixturePlugin("VocariFixtureGain"), 240, 2, 48000));
        ASSERT_TRUE(waitUntil([&] { return link.isLoaded(); }, std::chrono::seconds(30)));
    }

    // The mix thread's call alone is audited: it must neither allocate nor free.
    void exchange(std::vector<float>& block) {
        {
            AllocAuditScope scope(&audit);
            link.process(block.data(), int(block.size() / 2), 2);
        }
        sent += (block.size() / 2 + 239) / 240;
        ASSERT_TRUE(waitUntil([&] { return link.childOutputSeq() >= sent; }));
    }

    void TearDown() override { EXPECT_EQ(audit.events.load(), 0u) << "the exchange allocated or freed"; }

    WorkerProcessLink link;
    uint64_t sent = 0;
    AllocAuditTarget audit;
};

}  // namespace

TEST_F(GainLink, PlaysTheChildsOutputOneEngineBlockLateAtMinusSixDecibels) {
    std::vector<float> impulse(kEngineBlock * 2, 0.0f);
    impulse[20] = impulse[21] = 1.0f;
    std::vector<float> block = impulse;
    exchange(block);
    EXPECT_EQ(block, impulse) << "the first block passes dry";
    EXPECT_EQ(link.missedBlocks, 0u);
    EXPECT_EQ(link.servedBlocks, 0u);

    block = tone(kEngineBlock, kEngineBlock);
    exchange(block);
    std::vector<float> expected(kEngineBlock * 2, 0.0f);
    expected[20] = expected[21] = 0.5f;
    EXPECT_EQ(block, expected) << "the impulse comes back one engine block later, halved";

    const std::vector<float> sentTone = tone(kEngineBlock, kEngineBlock);
    block = tone(kEngineBlock, 2 * kEngineBlock);
    exchange(block);
    EXPECT_NEAR(20.0 * std::log10(rms(block) / rms(sentTone)), -6.02, 0.05);
    EXPECT_EQ(link.servedBlocks, 2u);
    EXPECT_EQ(link.latencySamples(), 64 + kEngineBlock);
}

TEST_F(GainLink, ServesTwoPiecesButRefusesFiveAndDropsWhatWasQueued) {
    std::vector<float> block = tone(kEngineBlock, 0);
    exchange(block);
    block = tone(kEngineBlock, kEngineBlock);
    exchange(block);
    ASSERT_EQ(link.servedBlocks, 1u);

    std::vector<float> tooLong = tone(5 * 240, 0);
    const std::vector<float> before = tooLong;
    link.process(tooLong.data(), 5 * 240, 2);
    EXPECT_EQ(tooLong, before);
    EXPECT_EQ(link.refusedBlocks, 1u);
    // What the child answered before the refusal is never played out of place.
    block = tone(kEngineBlock, 0);
    const std::vector<float> dry = block;
    exchange(block);
    EXPECT_EQ(block, dry);
    EXPECT_EQ(link.discardedSamples, uint64_t(kEngineBlock) * 2);
    EXPECT_EQ(link.servedBlocks, 1u);
}

TEST_F(GainLink, AKilledChildPassesDryAndCountsOneUnexpectedExit) {
    std::vector<float> block = tone(kEngineBlock, 0);
    exchange(block);
    ASSERT_EQ(kill(link.childPid(), SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !link.isLoaded(); }));
    for (int i = 0; i < 3; ++i) {
        block = tone(kEngineBlock, kEngineBlock * (i + 1));
        const std::vector<float> dry = block;
        {
            AllocAuditScope scope(&audit);
            link.process(block.data(), kEngineBlock, 2);
        }
        if (i > 0) {
            EXPECT_EQ(block, dry);
        }
    }
    EXPECT_EQ(link.unexpectedExits, 1u);
    EXPECT_GE(link.dryBlocks, 2u);
    // Ended from outside, as an ended process is here; one that left on its own would give 0.
    EXPECT_EQ(link.childExitCode(), 1u);
}

TEST_F(GainLink, AChildToldToStopLeavesWithoutCountingAnExit) {
    const pid_t pid = link.childPid();
    link.requestStop();
    ASSERT_TRUE(waitUntil([&] { return !link.isLoaded(); }));
    std::vector<float> block = tone(kEngineBlock, 0);
    link.process(block.data(), kEngineBlock, 2);
    EXPECT_EQ(link.unexpectedExits, 0u);
    ASSERT_TRUE(waitUntil([&] { return link.childExitCode() != 259u; }));
    EXPECT_EQ(link.childExitCode(), 0u);
    link.teardown();
    EXPECT_NE(kill(pid, 0), 0) << "the child is gone once the link is torn down";
    EXPECT_FALSE(link.hasHeader());
}

TEST_F(GainLink, APrepareAtTheCurrentSizeSendsNoOrderAndANewSizeIsAdopted) {
    EXPECT_TRUE(link.prepare(240, 2));
    EXPECT_EQ(link.unpreparedSequence(), 0u) << "no order was sent";
    EXPECT_TRUE(link.prepare(120, 2));
    EXPECT_EQ(link.preparedBlock(), 120u);
    EXPECT_NE(link.unpreparedSequence(), 0u);
    std::vector<float> block = tone(kEngineBlock, 0);
    link.process(block.data(), kEngineBlock, 2);  // four pieces of 120
    EXPECT_EQ(link.refusedBlocks, 0u);
}

TEST_F(GainLink, PluginStateRoundTripsThroughTheChild) {
    std::vector<uint8_t> state;
    uint32_t sequence = 0;
    ASSERT_TRUE(link.fetchPluginState(state, sequence));
    ASSERT_FALSE(state.empty());
    ASSERT_TRUE(link.postPluginState(state.data(), state.size()));
    ASSERT_TRUE(waitUntil([&] { return link.stateOrderStatus() >= 2; }));
    EXPECT_EQ(link.stateOrderStatus(), 2);
}

// A child that has not answered yet must not seem to have answered with
// what the order before left in the header: every order clears size and
// result before it is published.
TEST_F(GainLink, AStateOrderClearsTheSizeAndResultTheLastOneLeft) {
    constexpr int kStateSize = 92, kStateResult = 96;
    std::vector<uint8_t> state;
    uint32_t sequence = 0;
    ASSERT_TRUE(link.fetchPluginState(state, sequence));
    ASSERT_EQ(link.headerWord(kStateSize), uint32_t(state.size()));
    ASSERT_EQ(kill(link.childPid(), SIGSTOP), 0);
    EXPECT_FALSE(link.fetchPluginState(state, sequence)) << "the stopped child cannot answer";
    EXPECT_EQ(link.headerWord(kStateSize), 0u);
    EXPECT_EQ(link.headerWord(kStateResult), 0u);
    ASSERT_EQ(kill(link.childPid(), SIGCONT), 0);
}

// Threads asking one run's child for its nodes' states at once (two
// clients' reads, or a read beside a rack's snapshot) take turns on the
// link: an order written over another's was answered for the wrong node, or
// not at all.
TEST(WorkerProcessLinkStates, ReadsOfTwoNodesOfOneRunFromTwoThreadsEachGetTheirOwnNodesState) {
    hideDisplayFromChildren();
    WorkerProcessLink link;
    ASSERT_TRUE(link.launchSegment(builtProgram("vocari-engine"),
                                   {{1, 41, false, fixturePlugin("VocariFixtureGain"), false},
                                    {2, 41, false, "/usr/lib/vst3/ZamComp.vst3", false}},
                                   240, 2, 48000));
    ASSERT_TRUE(waitUntil([&] { return link.isLoaded() && link.segmentCount() == 2; }, std::chrono::seconds(30)));
    std::vector<uint8_t> states[2];
    uint32_t sequence = 0;
    ASSERT_TRUE(link.fetchSegmentState(1, states[0], sequence));
    ASSERT_TRUE(link.fetchSegmentState(2, states[1], sequence));
    ASSERT_NE(states[0], states[1]) << "two plugins' states tell the nodes apart";
    constexpr int kReads = 100;
    int wrong[2] = {0, 0};
    const auto reader = [&](uint32_t node) {
        for (int i = 0; i < kReads; ++i) {
            std::vector<uint8_t> state;
            uint32_t readSequence = 0;
            if (!link.fetchSegmentState(node, state, readSequence) || state != states[node - 1]) ++wrong[node - 1];
        }
    };
    std::thread first(reader, 1u), second(reader, 2u);
    first.join();
    second.join();
    EXPECT_EQ(wrong[0], 0) << "reads of node 1 that were not its state";
    EXPECT_EQ(wrong[1], 0) << "reads of node 2 that were not its state";
}

TEST(WorkerProcessLinkLaunch, RefusesSizesTheChildCannotTake) {
    WorkerProcessLink link;
    const std::string engine = builtProgram("vocari-engine");
    EXPECT_FALSE(link.launchPlugin(engine, fixturePlugin("VocariFixtureGain"), 0, 2, 48000));
    EXPECT_FALSE(link.launchPlugin(engine, fixturePlugin("VocariFixtureGain"), 4097, 2, 48000));
    EXPECT_FALSE(link.launchPlugin(engine, fixturePlugin("VocariFixtureGain"), 240, 3, 48000));
    EXPECT_FALSE(link.launchSegment(engine, {}, 240, 2, 48000));
    EXPECT_FALSE(link.launchSegment(engine, {{5, 41, false, std::string(512, 'x'), false}}, 240, 2, 48000));
    EXPECT_FALSE(link.hasHeader());
    std::vector<float> block(960, 0.25f);
    link.process(block.data(), 480, 2);
    EXPECT_EQ(link.dryBlocks, 1u);
}

// The engine keeps a watch on each hosted child for the child's whole life; a
// watch that looked every millisecond made 64 children cost half a core of two.
TEST(WorkerProcessLinkLaunch, AWatchedChildCostsItsWatchNoSteadyWakeUps) {
    constexpr long kLinks = 8;
    const auto voluntarySwitches = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_nvcsw;
    };
    std::vector<std::unique_ptr<WorkerProcessLink>> links;
    for (long i = 0; i < kLinks; ++i) {
        links.push_back(std::make_unique<WorkerProcessLink>());
        ASSERT_TRUE(links.back()->launchPlugin(builtProgram("vocari-worker-probe"), "never|leaves", 240, 2, 48000));
    }
    const long before = voluntarySwitches();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(voluntarySwitches() - before, 25 * kLinks) << "wake-ups of this process in one second";

    // A watch that sleeps still sees its child end at once.
    ASSERT_EQ(kill(links[0]->childPid(), SIGKILL), 0);
    EXPECT_TRUE(waitUntil([&] { return links[0]->childExitCode() != 259; }, std::chrono::milliseconds(500)));
    for (const auto& link : links) kill(link->childPid(), SIGKILL);
}

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
namespace {

// Runs in a child in which no thread can be started: every new thread's
// stack is larger than the address space it may still take.
int launchWithNoThreadToSpare() {
    hideDisplayFromChildren();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t(1) << 30);
    if (pthread_setattr_default_np(&attr) != 0) return 10;
    if (!capAddressSpaceAboveUse(rlim_t(256) << 20)) return 11;
    try {
        std::thread([] {}).join();
        return 12;  // a thread could still be started: the case is not made
    } catch (const std::system_error&) {
    }
    WorkerProcessLink link;
    if (link.launchPlugin(builtProgram("vocari-worker-probe"), "never|leaves", 240, 2, 48000)) return 1;
    if (link.childPid() != 0 || link.hasHeader()) return 2;
    return waitUntil([] { return childrenOfThisProcess().live == 0; }, std::chrono::seconds(5)) ? 0 : 3;
}

}  // namespace

// A child whose exit nothing could watch is ended, and its launch fails as
// one that could not be started does: the system's refusal of a thread may
// not leave the launch as an exception, which would end the thread making a
// channel's rack, and with it the engine.
TEST(WorkerProcessLinkLaunchDeathTest, AChildNoThreadCanWatchIsEndedAndItsLaunchFails) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(launchWithNoThreadToSpare()), testing::ExitedWithCode(0), "");
}
#endif

}  // namespace worker_process_link_test
