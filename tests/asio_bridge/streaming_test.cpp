#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <regex>
#include <thread>

#include "asio_bridge/time_base.h"
#include "engine/base/alloc_audit.h"
#include "platform/win/clock.h"
#include "platform/win/device_io.h"
#include "tests/asio_bridge/bridge_fixture.h"

namespace {

// What the host's callbacks see; sized before the run so the callbacks never allocate.
struct HostRecord {
    IASIO* driver = nullptr;
    ASIOBufferInfo infos[4]{};
    int inputPairs = 0;
    long frames = 128;
    std::vector<float> left, right;
    std::atomic<size_t> recorded{0};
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
    if (selector == kAsioOverload) g_host->overloads.fetch_add(1);
    if (selector == kAsioResetRequest) g_host->resetRequests.fetch_add(1);
    return 0;
}

ASIOCallbacks g_callbacks{onSwitch, nullptr, onMessage, nullptr};

// A player feeding a source lane 10 ms at a time, kept 100 ms ahead of real time.
class LanePlayer {
public:
    LanePlayer(uint32_t source, double hz, double seconds) {
        worker = std::thread([=, this] {
            std::vector<float> block(2 * 480);
            int64_t start = qpcNow();
            for (size_t n = 0; n < size_t(seconds * 100) && !quit.load(); ++n) {
                for (size_t i = 0; i < 480; ++i)
                    block[2 * i] = block[2 * i + 1] = 0.5f * float(std::sin(2 * M_PI * hz * double(n * 480 + i) / 48000));
                appendDriverLane(LaneKind::Source, source, block.data(), 480);
                int64_t next = start + int64_t(n + 1) * kQpcFrequency / 100 - kQpcFrequency / 10;
                while (qpcNow() < next && !quit.load()) Sleep(2);
            }
        });
    }
    ~LanePlayer() {
        quit.store(true);
        worker.join();
    }

private:
    std::atomic<bool> quit{false};
    std::thread worker;
};

void waitForSwitches(const HostRecord& h, size_t count) {
    while (h.switches.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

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
    std::vector<DriverRequestRecord> ownRequests(uint32_t code) {
        std::vector<DriverRequestRecord> found;
        for (const DriverRequestRecord& r : driverRequestLog())
            if (r.code == code && r.pid == uint32_t(getpid())) found.push_back(r);
        return found;
    }
    HostRecord host;
};

TEST_F(BridgeStreamingTest, RecordsASineFromALaneWithoutGaps) {
    host.inputPairs = 1;
    host.left.assign(5 * 48000, 0.0f);
    host.right.assign(5 * 48000, 0.0f);
    LanePlayer player(0, 1000, 6.5);
    // Priming backs off 50 ms from the writer: the lane holds the sine that far back before the start.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(create({{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}}), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    while (host.recorded.load() < host.left.size()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(driver->stop(), ASE_OK);

    // Every 1 ms period carries the sine's peak on both sides, from the first block on.
    for (size_t at = 0; at + 48 <= host.left.size(); at += 48) {
        float peakL = 0, peakR = 0;
        for (size_t i = at; i < at + 48; ++i) {
            peakL = std::max(peakL, std::fabs(host.left[i]));
            peakR = std::max(peakR, std::fabs(host.right[i]));
        }
        ASSERT_GT(peakL, 0.45f) << "gap at frame " << at;
        ASSERT_GT(peakR, 0.45f) << "gap at frame " << at;
    }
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
    for (size_t k = 0; k < writes.size(); ++k) {
        ASSERT_EQ(writes[k].lane, 0u);
        ASSERT_EQ(writes[k].frames, 128u);
        ASSERT_EQ(writes[k].payloadBytes, 1024u);
        ASSERT_EQ(writes[k].status, 0u) << "block " << k;
        ASSERT_EQ(int64_t(writes[k].dueQpc), startQpc + countsForFrames(k * 128, 48000, kQpcFrequency) + lead)
            << "block " << k;
    }
    LaneStatus bus{};
    ASSERT_TRUE(driverLaneStatus(LaneKind::Bus, 0, bus));
    EXPECT_GE(bus.bytesPlaced, writes.size() * 1024);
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

    EXPECT_EQ(linesStartingWith("[VocariAsioBridge] "),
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
    ASSERT_EQ(create({{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}}), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    waitForSwitches(host, 60);
    driver->stop();

    std::vector<std::string> behind = linesStartingWith("[VocariAsioBridge] ");
    ASSERT_EQ(behind.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(behind[0], m,
                                 std::regex(R"(\[VocariAsioBridge\] (\d+) ms behind schedule: dropped (\d+) blocks and )"
                                            R"(re-anchored \(logged once; m_reanchorCount counts them\)\.)")))
        << behind[0];
    uint64_t dropped = std::stoull(m[2]);
    EXPECT_GE(std::stoul(m[1]), 150u);
    EXPECT_GE(dropped, 55u);  // 200 ms is 75 blocks of 128 frames
    EXPECT_LE(dropped, 80u);
    for (size_t n = 0; n < 60; ++n) {
        uint64_t expected = n <= 20 ? n * 128 : (n + dropped) * 128;
        ASSERT_EQ(host.positions[n], expected) << "switch " << n;
    }
}

TEST_F(BridgeStreamingTest, RefusedRequestsAskTheHostForOneResetPerEpisode) {
    ASSERT_EQ(create({{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}}), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    waitForSwitches(host, 5);
    injectRequestError(READ_LANE, ERROR_GEN_FAILURE);
    waitForSwitches(host, 15);
    injectRequestError(READ_LANE, 0);
    waitForSwitches(host, 25);
    EXPECT_EQ(host.resetRequests.load(), 1);
    injectRequestError(READ_LANE, ERROR_GEN_FAILURE);
    waitForSwitches(host, 35);
    driver->stop();
    injectRequestError(READ_LANE, 0);

    EXPECT_EQ(host.resetRequests.load(), 2);
    EXPECT_EQ(linesStartingWith("[VocariAsioBridge] a request was refused"),
              std::vector<std::string>(2, "[VocariAsioBridge] a request was refused (0x0000001f): audio is being lost; "
                                          "asking the host to reset the driver (once per episode)."));
}

TEST_F(BridgeStreamingTest, TheTimingThreadDoesNotAllocateInSteadyState) {
    AllocAuditTarget audit;
    host.audit = &audit;
    host.sineHz = 1000;
    std::vector<ASIOBufferInfo> all;
    for (long c = 0; c < 24; ++c) all.push_back(ASIOBufferInfo{ASIOBool(c < 12), c % 12, {}});
    ASSERT_EQ(driver->createBuffers(all.data(), 24, host.frames, &g_callbacks), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    waitForSwitches(host, 125);
    driver->stop();
    EXPECT_EQ(audit.scopes.load(), 1u);
    EXPECT_EQ(audit.events.load(), 0u);
}
