#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <regex>
#include <thread>

#include "asio_bridge/time_base.h"
#include "engine/base/alloc_audit.h"
#include "platform/win/clock.h"
#include "platform/win/device_io.h"
#include "tests/asio_bridge/bridge_fixture.h"

namespace streaming_test {

namespace {

// What the host's callbacks see; sized before the run so the callbacks never allocate.
struct HostRecord {
    IASIO* driver = nullptr;
    ASIOBufferInfo infos[4]{};
    int inputPairs = 0;
    long frames = 128;
    std::vector<float> left, right;
    std::atomic<size_t> recorded{0};
    // Per recorded block: the bridge told the host of an overload (a short read) before it.
    std::vector<char> overloadBefore;
    std::vector<int64_t> switchQpc;  // per recorded block
    bool overloadPending = false;
    std::vector<uint64_t> positions;
    std::atomic<size_t> switches{0};
    long blockAtSwitch = -1;  // the switch that stalls, -1 for none
    int stallMs = 0;
    std::atomic<int> overloads{0};
    std::atomic<int> resetRequests{0};
    double sineHz = 0;
    // A counting scope held open across switches, so it covers the bridge's
    // own work between them on its timing thread.
    AllocAuditTarget* audit = nullptr;
    alignas(AllocAuditScope) unsigned char scopeStorage[sizeof(AllocAuditScope)];
};
HostRecord* g_host = nullptr;

void onSwitch(long half, ASIOBool) {
    HostRecord& h = *g_host;
    size_t n = h.switches.load();
    ASIOSamples position{};
    h.driver->getSamplePosition(&position, nullptr);
    if (n < h.positions.size()) h.positions[n] = (uint64_t(position.hi) << 32) | position.lo;
    if (h.inputPairs > 0) {
        size_t at = h.recorded.load();
        if (at / size_t(h.frames) < h.overloadBefore.size()) {
            h.overloadBefore[at / size_t(h.frames)] = h.overloadPending;
            h.switchQpc[at / size_t(h.frames)] = qpcNow();
        }
        h.overloadPending = false;
        auto* l = static_cast<const float*>(h.infos[0].buffers[half]);
        auto* r = static_cast<const float*>(h.infos[1].buffers[half]);
        for (long i = 0; i < h.frames && at < h.left.size(); ++i, ++at) {
            h.left[at] = l[i];
            h.right[at] = r[i];
        }
        h.recorded.store(at);
    }
    for (const ASIOBufferInfo& info : h.infos) {
        if (info.isInput || !info.buffers[half] || h.sineHz == 0) continue;
        auto* out = static_cast<float*>(info.buffers[half]);
        for (long i = 0; i < h.frames; ++i)
            out[i] = 0.5f * float(std::sin(2 * M_PI * h.sineHz * double(n * h.frames + i) / 48000));
    }
    if (h.audit && n == 20) new (h.scopeStorage) AllocAuditScope(h.audit);
    if (h.audit && n == 120) reinterpret_cast<AllocAuditScope*>(h.scopeStorage)->~AllocAuditScope();
    if (long(n) == h.blockAtSwitch) std::this_thread::sleep_for(std::chrono::milliseconds(h.stallMs));
    h.switches.store(n + 1);
}

long onMessage(long selector, long value, void*, double*) {
    if (selector == kAsioSelectorSupported) return value == kAsioOverload || value == kAsioResetRequest ? 1 : 0;
    if (selector == kAsioOverload) {
        g_host->overloads.fetch_add(1);
        g_host->overloadPending = true;  // the bridge's timing thread calls this just before the switch it concerns
    }
    if (selector == kAsioResetRequest) g_host->resetRequests.fetch_add(1);
    return 0;
}

ASIOCallbacks g_callbacks{onSwitch, nullptr, onMessage, nullptr};

// A player feeding a source lane 10 ms at a time, kept 100 ms ahead of real time
// until it is destroyed.
class LanePlayer {
public:
    LanePlayer(uint32_t source, double hz) {
        worker = std::thread([=, this] {
            std::vector<float> block(2 * 480);
            int64_t start = qpcNow();
            for (size_t n = 0; !quit.load(); ++n) {
                for (size_t i = 0; i < 480; ++i)
                    block[2 * i] = block[2 * i + 1] = 0.5f * float(std::sin(2 * M_PI * hz * double(n * 480 + i) / 48000));
                // The append lands between these two readings of the clock,
                // however long this thread is kept off the processor around it.
                const int64_t before = qpcNow();
                appendDriverLane(LaneKind::Source, source, block.data(), 480);
                LaneStatus lane{};
                if (driverLaneStatus(LaneKind::Source, source, lane)) {
                    uint64_t from = lane.writeEnd - 480 * 8;
                    if (n == 0) firstFrame.store(from);
                    // Starved past the driver clock, the block lands at the clock: the lane
                    // got silence before it.
                    if (n > 0 && from > lastEnd) {
                        std::lock_guard<std::mutex> guard(lock);
                        gaps.push_back(
                            {before, qpcNow(), countsForFrames((from - lastEnd) / 8, 48000, kQpcFrequency)});
                    }
                    lastEnd = lane.writeEnd;
                }
                appended.fetch_add(1);
                int64_t next = start + int64_t(n + 1) * kQpcFrequency / 100 - kQpcFrequency / 10;
                while (qpcNow() < next && !quit.load()) Sleep(2);
            }
        });
    }
    // The lane position of the sine's first frame, once it is written.
    std::atomic<uint64_t> firstFrame{UINT64_MAX};
    // Performance-counter ticks: the silence ran for `length` up to the
    // append, which came between `appending` and `noticed`.
    struct Gap {
        int64_t appending, noticed, length;
    };
    std::vector<Gap> starvedGaps() {
        std::lock_guard<std::mutex> guard(lock);
        return gaps;
    }
    // Returns once the player has written two more blocks: a gap it was
    // starved into before the call is then on its list.
    void catchUp() {
        const size_t seen = appended.load();
        while (appended.load() < seen + 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~LanePlayer() {
        quit.store(true);
        worker.join();
    }

private:
    uint64_t lastEnd = 0;
    std::mutex lock;
    std::vector<Gap> gaps;
    std::atomic<bool> quit{false};
    std::atomic<size_t> appended{0};
    std::thread worker;
};

void waitForSwitches(const HostRecord& h, size_t count) {
    while (h.switches.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The switches (of the first `count`) whose sample position does not follow on
// from the one before: where the bridge re-anchored its schedule.
std::vector<size_t> positionJumps(const HostRecord& h, size_t count) {
    std::vector<size_t> jumps;
    for (size_t n = 1; n < count && n < h.positions.size(); ++n)
        if (h.positions[n] != h.positions[n - 1] + uint64_t(h.frames)) jumps.push_back(n);
    return jumps;
}

const std::regex kBehindLine(R"(\[VocariAsioBridge\] (\d+) ms behind schedule: dropped (\d+) blocks and )"
                             R"(re-anchored \(logged once; m_reanchorCount counts them\)\.)");

}  // namespace

class BridgeStreamingTest : public BridgeTest {
protected:
    void SetUp() override {
        BridgeTest::SetUp();
        g_host = &host;
        host.positions.assign(4096, ~0ull);
        ASSERT_NE(load(), nullptr);
        host.driver = driver;
    }
    void TearDown() override {
        if (driver) driver->disposeBuffers();
        BridgeTest::TearDown();
        g_host = nullptr;
    }
    ASIOError create(std::initializer_list<ASIOBufferInfo> infos) {
        int i = 0;
        for (const ASIOBufferInfo& info : infos) host.infos[i++] = info;
        return driver->createBuffers(host.infos, i, host.frames, &g_callbacks);
    }
    // A fresh driver object for another run, with a host record to match.
    void reload() {
        driver->disposeBuffers();
        driver->Release();
        driver = nullptr;
        ASSERT_NE(load(), nullptr);
        host.driver = driver;
        host.switches.store(0);
        host.positions.assign(host.positions.size(), ~0ull);
    }
    // The bridge's debugger lines logged after the first `from`, but those of
    // re-anchoring: a loaded machine may make the bridge re-anchor in any run.
    static std::vector<std::string> bridgeLinesSince(size_t from) {
        std::vector<std::string> lines = debugOutputLines(), found;
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].rfind("[VocariAsioBridge] ", 0) == 0) found.push_back(lines[i]);
        return found;
    }
    static std::vector<std::string> bridgeLinesBesideReanchors(size_t from = 0) {
        std::vector<std::string> lines = debugOutputLines(), found;
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].rfind("[VocariAsioBridge] ", 0) == 0 && !std::regex_match(lines[i], kBehindLine))
                found.push_back(lines[i]);
        return found;
    }
    std::vector<DriverRequestRecord> ownRequests(uint32_t code) {
        std::vector<DriverRequestRecord> found;
        for (const DriverRequestRecord& r : driverRequestLog())
            if (r.code == code && r.pid == uint32_t(getpid())) found.push_back(r);
        return found;
    }
    HostRecord host;
};

TEST_F(BridgeStreamingTest, RecordsASineFromALaneWithoutGaps) {
    constexpr size_t kJudged = 5 * 48000;
    // After a short read the bridge gives silence while the lane refills, for
    // at most 50 ms and a block: the block it reported and those after it are lost.
    constexpr size_t kLostBlocks = 1 + (2400 + 128 + 127) / 128;
    host.inputPairs = 1;
    host.left.assign(4 * kJudged, 0.0f);
    host.right.assign(4 * kJudged, 0.0f);
    host.overloadBefore.assign(host.left.size() / 128, 0);
    host.switchQpc.assign(host.left.size() / 128, 0);
    // Priming backs off from the driver clock's position: the start waits until
    // the clock has passed the sine's first frame by that much.
    LanePlayer player(0, 1000);
    const uint64_t kLaneAge = laneBackoffTarget(128, 48000);
    LaneStatus lane{};
    for (int tries = 0; tries < 2000; ++tries) {
        ASSERT_TRUE(driverLaneStatus(LaneKind::Source, 0, lane));
        if (player.firstFrame.load() != UINT64_MAX && lane.writePosition >= player.firstFrame.load() + kLaneAge) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(player.firstFrame.load(), UINT64_MAX);
    ASSERT_GE(lane.writePosition, player.firstFrame.load() + kLaneAge);
    ASSERT_EQ(create({{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}}), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    // A gap the starved player left in the lane reaches the host while the
    // bridge reads behind the clock: up to its back-off and 50 ms of lateness.
    const auto excusedFrom = [](const LanePlayer::Gap& gap) {
        return gap.appending - gap.length - kQpcFrequency / 100;
    };
    const auto excusedTo = [](const LanePlayer::Gap& gap) { return gap.noticed + kQpcFrequency * 150 / 1000; };
    const auto excusedBlocks = [&](const LanePlayer::Gap& gap) {
        return size_t((excusedTo(gap) - excusedFrom(gap)) * 48000 / kQpcFrequency) / 128 + 2;
    };
    // A loaded machine can starve the player; what the bridge reported lost,
    // and what each gap takes out of the judging, is recorded again on top.
    auto wanted = [&] {
        size_t extraBlocks = size_t(host.overloads.load()) * kLostBlocks;
        for (const LanePlayer::Gap& gap : player.starvedGaps()) extraBlocks += excusedBlocks(gap);
        return std::min(host.left.size(), kJudged + extraBlocks * 128);
    };
    // A starved player notices its gap only when it writes again: the
    // recording ends once every gap before its end is on the list.
    for (;;) {
        while (host.recorded.load() < wanted()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        player.catchUp();
        if (host.recorded.load() >= wanted()) break;
    }
    ASSERT_EQ(driver->stop(), ASE_OK);
    player.catchUp();

    std::vector<char> lost(host.overloadBefore.size(), 0);
    for (size_t b = 0; b < lost.size(); ++b)
        if (host.overloadBefore[b])
            for (size_t k = b; k < std::min(lost.size(), b + kLostBlocks); ++k) lost[k] = 1;
    for (const LanePlayer::Gap& gap : player.starvedGaps())
        for (size_t b = 0; b < lost.size(); ++b)
            if (host.switchQpc[b] >= excusedFrom(gap) && host.switchQpc[b] <= excusedTo(gap)) lost[b] = 1;
    // What a failure shows: the block's switch time against every gap the player noticed.
    const auto around = [&](size_t at) {
        std::string text = " (block " + std::to_string(at / 128) + ", switched at " +
                           std::to_string(host.switchQpc[at / 128]) + ", " +
                           std::to_string(host.overloads.load()) + " overloads; starved gaps appended from-to/length:";
        for (const LanePlayer::Gap& gap : player.starvedGaps())
            text += " " + std::to_string(gap.appending) + "-" + std::to_string(gap.noticed) + "/" +
                    std::to_string(gap.length);
        return text + ")";
    };
    // Every 1 ms period carries the sine's peak on both sides, from the first block on.
    size_t judged = 0;
    for (size_t at = 0; at + 48 <= host.recorded.load(); at += 48) {
        if (lost[at / 128] || lost[(at + 47) / 128]) continue;
        float peakL = 0, peakR = 0;
        for (size_t i = at; i < at + 48; ++i) {
            peakL = std::max(peakL, std::fabs(host.left[i]));
            peakR = std::max(peakR, std::fabs(host.right[i]));
        }
        ASSERT_GT(peakL, 0.45f) << "gap at frame " << at << around(at);
        ASSERT_GT(peakR, 0.45f) << "gap at frame " << at << around(at);
        judged += 48;
    }
    EXPECT_GE(judged, kJudged) << host.overloads.load() << " overloads, " << player.starvedGaps().size()
                               << " starved gaps, " << host.recorded.load() << " frames recorded";
    // A short read is logged only along with the overload the host was told of.
    EXPECT_EQ(linesStartingWith("[VocariAsioBridge] source").size(), host.overloads.load() > 0 ? 1u : 0u);
}

// The clock stops with the back-off still to read: 96-frame blocks use it up
// exactly, so the next read returns where it started. The lane is merely
// empty, nothing was lost: no short read, no overload, no line.
TEST_F(BridgeStreamingTest, AReadThatReturnsItsStartWaitsForFillWithoutAShortRead) {
    host.frames = 96;
    const uint64_t backoff = laneBackoffTarget(96, 48000);
    ASSERT_EQ(backoff % (96 * 8), 0u);
    LaneStatus lane{};
    for (;;) {
        ASSERT_TRUE(driverLaneStatus(LaneKind::Source, 0, lane));
        if (lane.writePosition >= backoff + 96 * 8) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    setDriverClockPpmSetting(-1e6);
    ASSERT_EQ(create({{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}}), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    const size_t blocksOfBackoff = size_t(backoff / (96 * 8));
    waitForSwitches(host, blocksOfBackoff + 20);
    ASSERT_EQ(driver->stop(), ASE_OK);
    const std::vector<DriverRequestRecord> reads = ownRequests(READ_LANE);
    size_t emptyReads = 0;
    for (const DriverRequestRecord& r : reads)
        if (r.payloadBytes == 96 * 8 && r.returnedPosition == r.position) ++emptyReads;
    EXPECT_EQ(emptyReads, 1u) << "one read finds the lane empty; the wait for fill sends no more";
    EXPECT_EQ(host.overloads.load(), 0);
    EXPECT_TRUE(linesStartingWith("[VocariAsioBridge] source").empty());
}

TEST_F(BridgeStreamingTest, OutputsReachTheBusAsContiguousStampedBlocks) {
    host.sineHz = 1000;
    ASSERT_EQ(create({{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}}), ASE_OK);
    int64_t before = qpcNow();
    ASSERT_EQ(driver->start(), ASE_OK);
    int64_t after = qpcNow();
    waitForSwitches(host, 150);
    driver->stop();

    std::vector<DriverRequestRecord> writes;
    for (const DriverRequestRecord& r : ownRequests(WRITE_BUS_V2))
        if (r.stamped == 1) writes.push_back(r);
    ASSERT_GE(writes.size(), 100u);
    int64_t lead = 24 * kQpcFrequency / 1000;
    EXPECT_GE(int64_t(writes[0].dueQpc) - lead, before);
    EXPECT_LE(int64_t(writes[0].dueQpc) - lead, after);
    int64_t startQpc = int64_t(writes[0].dueQpc) - lead;
    // Each block is due at its own place in the schedule; the schedule moves
    // on without a gap unless the bridge re-anchored it, and said so.
    ASSERT_LE(writes.size(), host.switches.load());
    for (size_t k = 0; k < writes.size(); ++k) {
        ASSERT_EQ(writes[k].lane, 0u);
        ASSERT_EQ(writes[k].frames, 128u);
        ASSERT_EQ(writes[k].payloadBytes, 1024u);
        ASSERT_EQ(writes[k].status, 0u) << "block " << k;
        ASSERT_EQ(int64_t(writes[k].dueQpc), startQpc + countsForFrames(host.positions[k], 48000, kQpcFrequency) + lead)
            << "block " << k;
    }
    std::vector<size_t> jumps = positionJumps(host, writes.size());
    std::vector<std::string> behind = linesStartingWith("[VocariAsioBridge] ");
    EXPECT_EQ(behind.size(), jumps.empty() ? 0u : 1u);
    if (!jumps.empty()) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(behind[0], m, kBehindLine)) << behind[0];
        EXPECT_EQ(host.positions[jumps[0]] - host.positions[jumps[0] - 1], (std::stoull(m[2]) + 1) * 128);
    }
    // Writes the machine delayed past their due time are dropped by the driver, and counted.
    LaneStatus bus{};
    ASSERT_TRUE(driverLaneStatus(LaneKind::Bus, 0, bus));
    EXPECT_GE(bus.bytesPlaced + bus.lateDropBytes, writes.size() * 1024);
}

TEST_F(BridgeStreamingTest, ADriverWithoutStampedWritesGetsPlainWritesOnThatHandle) {
    setDriverLegacyMode(true);
    host.sineHz = 1000;
    ASSERT_EQ(create({{ASIOFalse, 4, {}}, {ASIOFalse, 5, {}}}), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    waitForSwitches(host, 20);
    driver->stop();
    // A second run on the same handle knows already and says nothing more.
    ASSERT_EQ(driver->start(), ASE_OK);
    waitForSwitches(host, 40);
    driver->stop();

    EXPECT_EQ(bridgeLinesBesideReanchors(),
              std::vector<std::string>({"[VocariAsioBridge] the driver does not dispatch WRITE_BUS_V2 (0x808): writing "
                                        "WRITE_BUS (0x801), unstamped, on this handle."}));
    EXPECT_EQ(ownRequests(WRITE_BUS_V2).size(), 1u) << "only the start probe tries the stamped request";
    std::vector<DriverRequestRecord> plain = ownRequests(WRITE_BUS);
    ASSERT_GE(plain.size(), 39u);
    for (const DriverRequestRecord& r : plain) {
        ASSERT_EQ(r.lane, 2u);
        ASSERT_EQ(r.error, 0u);
    }
}

TEST_F(BridgeStreamingTest, ABusWithoutASlotRefusesTheStart) {
    injectBusRefusal(2, kBusStatusNoSlot);
    ASSERT_EQ(create({{ASIOFalse, 0, {}}, {ASIOFalse, 4, {}}, {ASIOFalse, 5, {}}}), ASE_OK);
    EXPECT_EQ(driver->start(), ASE_HWMalfunction);
    EXPECT_EQ(linesStartingWith("[VocariAsioBridge] "),
              std::vector<std::string>({"[VocariAsioBridge] start() refused: bus 3 has no slot for this connection "
                                        "(refusal 0x80000003)."}));
    EXPECT_EQ(host.switches.load(), 0u);
    // The refusal closed the device; once the bus has room the next start opens it again.
    injectBusRefusal(2, 0);
    EXPECT_EQ(driver->start(), ASE_OK);
    waitForSwitches(host, 5);
    driver->stop();
}

TEST_F(BridgeStreamingTest, AStalledHostSkipsTheMissedBlocksOnce) {
    host.blockAtSwitch = 20;
    host.stallMs = 200;
    // A driver logs only its first re-anchoring: a run that a loaded machine
    // also re-anchored elsewhere (its positions show where) cannot show the
    // stall's line, so the stall is run again on a fresh driver.
    for (int run = 0; run < 8; ++run) {
        if (run > 0) reload();
        size_t linesBefore = debugOutputLines().size();
        ASSERT_EQ(create({{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}}), ASE_OK);
        ASSERT_EQ(driver->start(), ASE_OK);
        waitForSwitches(host, 60);
        driver->stop();
        if (positionJumps(host, 60) != std::vector<size_t>{21}) continue;

        std::vector<std::string> behind = bridgeLinesSince(linesBefore);
        ASSERT_EQ(behind.size(), 1u);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(behind[0], m, kBehindLine)) << behind[0];
        uint64_t behindMs = std::stoull(m[1]), dropped = std::stoull(m[2]);
        // The host slept 200 ms in switch 20, at most one block before switch 21 was due.
        EXPECT_GE(behindMs, 197u);
        // Every whole block the schedule fell behind is dropped, no more.
        EXPECT_LE(dropped * 128 * 1000 / 48000, behindMs);
        EXPECT_GT((dropped + 1) * 128 * 1000 / 48000 + 1, behindMs);
        for (size_t n = 0; n < 60; ++n) {
            uint64_t expected = n <= 20 ? n * 128 : (n + dropped) * 128;
            ASSERT_EQ(host.positions[n], expected) << "switch " << n;
        }
        return;
    }
    FAIL() << "every run re-anchored elsewhere than after the stall";
}

TEST_F(BridgeStreamingTest, RefusedRequestsAskTheHostForOneResetPerEpisode) {
    ASSERT_EQ(create({{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}}), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    // Each stage lasts ten switches from the moment it is set up: counted
    // from fixed switch numbers, a test thread that wakes late would find the
    // next stage's number already passed and skip the stage.
    auto tenMoreSwitches = [&] { waitForSwitches(host, host.switches.load() + 10); };
    waitForSwitches(host, 5);
    injectRequestError(READ_LANE, ERROR_GEN_FAILURE);
    tenMoreSwitches();
    injectRequestError(READ_LANE, 0);
    tenMoreSwitches();
    EXPECT_EQ(host.resetRequests.load(), 1);
    injectRequestError(READ_LANE, ERROR_GEN_FAILURE);
    tenMoreSwitches();
    driver->stop();
    injectRequestError(READ_LANE, 0);

    EXPECT_EQ(host.resetRequests.load(), 2);
    EXPECT_EQ(linesStartingWith("[VocariAsioBridge] a request was refused"),
              std::vector<std::string>(2, "[VocariAsioBridge] a request was refused (0x0000001f): audio is being lost; "
                                          "asking the host to reset the driver (once per episode)."));
}

TEST_F(BridgeStreamingTest, TheTimingThreadDoesNotAllocateInSteadyState) {
    host.sineHz = 1000;
    std::vector<ASIOBufferInfo> all;
    for (long c = 0; c < 24; ++c) all.push_back(ASIOBufferInfo{ASIOBool(c < 12), c % 12, {}});
    // A run the loaded machine made re-anchor (and log) was not in steady
    // state; it is run again on a fresh driver.
    for (int run = 0; run < 8; ++run) {
        if (run > 0) reload();
        AllocAuditTarget audit;
        host.audit = &audit;
        ASSERT_EQ(driver->createBuffers(all.data(), 24, host.frames, &g_callbacks), ASE_OK);
        ASSERT_EQ(driver->start(), ASE_OK);
        waitForSwitches(host, 125);
        driver->stop();
        host.audit = nullptr;
        if (!positionJumps(host, 125).empty()) continue;
        EXPECT_EQ(audit.scopes.load(), 1u);
        EXPECT_EQ(audit.events.load(), 0u);
        return;
    }
    FAIL() << "every run re-anchored";
}

}  // namespace streaming_test
