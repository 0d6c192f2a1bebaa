#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <vector>

#include "common/bus_protocol.h"
#include "engine/base/alloc_audit.h"
#include "platform/sim/virtual_driver.h"
#include "platform/win/clock.h"
#include "platform/win/device_io.h"
#include "tests/platform/sim_machine_fixture.h"
#include "tests/support/manual_clock.h"

namespace virtual_driver_test {

namespace {

HANDLE openControl() {
    return CreateFileW(VOCARI_CONTROL_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

struct ReadResult {
    bool ok;
    uint64_t position;
    std::vector<float> payload;
};

ReadResult readLane(HANDLE h, uint32_t source, uint32_t rate, uint32_t payloadBytes, uint64_t position) {
    std::vector<uint8_t> buf(sizeof(LaneReadRequest) + payloadBytes);
    LaneReadRequest req{source, rate, 2, 4, 0, payloadBytes, position};
    std::memcpy(buf.data(), &req, sizeof req);
    DWORD got = 0;
    BOOL ok = DeviceIoControl(h, READ_LANE, buf.data(), DWORD(buf.size()), buf.data(), DWORD(buf.size()), &got, nullptr);
    ReadResult r{ok != 0, 0, {}};
    std::memcpy(&req, buf.data(), sizeof req);
    r.position = req.position;
    r.payload.resize(payloadBytes / 4);
    std::memcpy(r.payload.data(), buf.data() + sizeof req, payloadBytes);
    return r;
}

struct WriteResult {
    BOOL ok;
    DWORD error;
    DWORD returned;
    // The reply is packed; aligned here, its 64-bit fields sit on their own
    // boundaries, so the references the assertions bind to them are valid.
    alignas(8) BusWriteReply reply;
};

WriteResult writeV2(HANDLE h, uint32_t bus, const std::vector<float>& frames, bool stamped, uint64_t due,
                    uint32_t rate = 48000) {
    uint32_t payload = uint32_t(frames.size() * 4);
    std::vector<uint8_t> buf(sizeof(BusWriteRequest) + payload);
    BusWriteRequest req{2, bus, rate, 2, 4, stamped ? 1u : 0u, payload / 8, payload, stamped ? due : 0};
    std::memcpy(buf.data(), &req, sizeof req);
    if (payload) std::memcpy(buf.data() + sizeof req, frames.data(), payload);
    WriteResult w{};
    w.reply.status = 0xFFFFFFFF;
    SetLastError(0);
    w.ok = DeviceIoControl(h, WRITE_BUS_V2, buf.data(), DWORD(buf.size()), &w.reply, sizeof w.reply, &w.returned, nullptr);
    w.error = GetLastError();
    return w;
}

BOOL writeV1(HANDLE h, uint32_t bus, const std::vector<float>& frames) {
    uint32_t payload = uint32_t(frames.size() * 4);
    std::vector<uint8_t> buf(sizeof(BusWriteRequestV1) + payload);
    BusWriteRequestV1 req{bus, 48000, 2, 4, 0, payload};
    std::memcpy(buf.data(), &req, sizeof req);
    std::memcpy(buf.data() + sizeof req, frames.data(), payload);
    DWORD got = 0;
    return DeviceIoControl(h, WRITE_BUS, buf.data(), DWORD(buf.size()), nullptr, 0, &got, nullptr);
}

std::vector<float> ramp(uint32_t frames, float start) {
    std::vector<float> v(frames * 2);
    for (uint32_t i = 0; i < frames; ++i) v[2 * i] = v[2 * i + 1] = start + float(i);
    return v;
}

constexpr int64_t kMs = kQpcFrequency / 1000;

}  // namespace

using VirtualDriverTest = SimMachineTest;

TEST_F(VirtualDriverTest, ControlDeviceOpensOnlyWhileInstalled) {
    removeDriver();
    HANDLE h = openControl();
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    installDriver();
    h = openControl();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(readLane(h, 0, 48000, 8, kLaneWritePosition).ok);

    // A handle outliving the driver's removal stops working.
    removeDriver();
    SetLastError(0);
    EXPECT_FALSE(readLane(h, 0, 48000, 8, kLaneWritePosition).ok);
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    CloseHandle(h);
}

TEST_F(VirtualDriverTest, ReadLanePositions) {
    HANDLE h = openControl();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Source 1 holds a ramp; then the driver clock is stopped (-10^6 ppm) so
    // every position below is exact.
    ASSERT_TRUE(appendDriverLane(LaneKind::Source, 1, ramp(4800, 1.0f).data(), 4800));
    Sleep(150);
    setDriverClockPpmSetting(-1e6);
    const uint64_t w = readLane(h, 1, 48000, 8, kLaneWritePosition).position;
    ASSERT_GT(w, 3u * 384000u);
    ASSERT_EQ(w % 8, 0u);
    LaneStatus st;
    ASSERT_TRUE(driverLaneStatus(LaneKind::Source, 1, st));
    const uint64_t rampStart = st.writeEnd - 4800 * 8;

    struct Case {
        const char* name;
        uint32_t rate;
        uint32_t payload;
        uint64_t asked;
        uint64_t returned;
        float firstSample;  // of the payload
    };
    const Case cases[] = {
        {"unchanged position: nothing new", 48000, 3840, w, w, 0.0f},
        {"-1: the write position", 48000, 8, kLaneWritePosition, w, 0.0f},
        {"3 s behind: skipped to the retained window", 48000, 3840, w - 3 * 384000, w - 768000 + 3840, 0.0f},
        {"reads the ramp", 48000, 3840, rampStart + 80, rampStart + 80 + 3840, 11.0f},
        {"short of data: what is there", 48000, 3840, w - 800, w, 0.0f},
        {"ahead of the writer: unchanged", 48000, 3840, w + 800, w + 800, 0.0f},
        {"44100: 441 frames advance 480 lane frames", 44100, 441 * 8, rampStart, rampStart + 480 * 8, 1.0f},
        {"engine anchor from 0 with 2 s: the newest position", 48000, 768000, 0, w, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadResult r = readLane(h, 1, c.rate, c.payload, c.asked);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.position, c.returned);
        EXPECT_FLOAT_EQ(r.payload[0], c.firstSample);
    }
    LaneQuery q{};
    q.source = 1;
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(h, QUERY_LANE, &q, sizeof q, &q, sizeof q, &got, nullptr));
    EXPECT_EQ(got, 64u);
    EXPECT_EQ(q.writePosition, w);
    EXPECT_EQ(q.retainedBytes, 768000u);

    // A reader that reads on at 44100 Hz keeps its fractional phase: two reads
    // of 441 frames land where one read of 882 does.
    ReadResult a = readLane(h, 1, 44100, 441 * 8, rampStart);
    ReadResult b = readLane(h, 1, 44100, 441 * 8, a.position);
    EXPECT_EQ(b.position, rampStart + 960 * 8);
    EXPECT_NEAR(b.payload[0], 1.0 + 441 * 48000.0 / 44100.0, 1e-3);
    EXPECT_NEAR(b.payload[2 * 100] - b.payload[0], 100 * 48000.0 / 44100.0, 1e-3);
    CloseHandle(h);
}

TEST_F(VirtualDriverTest, LegacyModeAndHorizon) {
    HANDLE h = openControl();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    setDriverLegacyMode(true);
    WriteResult w = writeV2(h, 0, ramp(480, 0), false, 0);
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.error, ERROR_INVALID_FUNCTION);
    EXPECT_TRUE(writeV1(h, 0, ramp(480, 0)));
    LaneStatus st;
    ASSERT_TRUE(driverLaneStatus(LaneKind::Bus, 0, st));
    EXPECT_EQ(st.bytesPlaced, 3840u);

    setDriverLegacyMode(false);
    ASSERT_TRUE(driverLaneStatus(LaneKind::Bus, 3, st));
    w = writeV2(h, 3, ramp(480, 0), true, uint64_t(qpcNow() + 2000 * kMs));
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.returned, 72u);
    EXPECT_EQ(w.reply.version, 2u);
    EXPECT_EQ(w.reply.status, BUS_STATUS_AHEAD_OF_HORIZON);
    EXPECT_EQ(w.reply.queuedBytes, 0u);
    LaneStatus after;
    ASSERT_TRUE(driverLaneStatus(LaneKind::Bus, 3, after));
    EXPECT_EQ(after.bytesPlaced, st.bytesPlaced);
    CloseHandle(h);
}

TEST_F(VirtualDriverTest, StampedPlacementFlags) {
    // The counter stands still between the writes: a machine that held this
    // thread up for over 100 ms still moved the slowed clock by a lane ms.
    ManualClock clock;
    HANDLE h = openControl();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The driver clock at 1% speed (480 lane frames a second): 100 counter ms
    // are 1 lane ms.
    setDriverClockPpmSetting(-990000);
    // Placement is measured against the due time itself, without the driver's own delay.
    setDriverPresentationDelayMs(0);
    constexpr int64_t kLaneMs = 100 * kMs;  // one lane millisecond in real time
    int64_t now = qpcNow();
    // First write on an idle bus: starved, placed by its due time.
    WriteResult a = writeV2(h, 1, ramp(480, 0), true, uint64_t(now + 20 * kLaneMs));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.reply.status, 0u);
    EXPECT_TRUE(a.reply.flags & BUS_REPLY_STARVED);
    EXPECT_TRUE(a.reply.flags & BUS_REPLY_DUE_APPLIED);
    // 20 ms of lead and the 10 ms block.
    EXPECT_NEAR(a.reply.queuedBytes, 30 * 384, 384);
    // The next block, due where the first ends: continues it.
    WriteResult b = writeV2(h, 1, ramp(480, 0), true, uint64_t(now + 30 * kLaneMs));
    EXPECT_EQ(b.reply.flags & (BUS_REPLY_NOT_ANCHOR_MASK), 0u);
    EXPECT_TRUE(b.reply.flags & BUS_REPLY_DUE_APPLIED);
    EXPECT_LE(std::llabs(b.reply.dueErrorBytes), 8);
    EXPECT_NEAR(b.reply.queuedBytes, 40 * 384, 384);
    // Due inside the queued audio, far from its end: spliced there.
    WriteResult c = writeV2(h, 1, ramp(480, 0), true, uint64_t(now + 22 * kLaneMs));
    EXPECT_TRUE(c.reply.flags & BUS_REPLY_SPLICED);
    EXPECT_EQ(c.reply.reanchors, 1u);
    EXPECT_NEAR(c.reply.queuedBytes, 32 * 384, 384);
    // Due beyond the queued audio: the gap is filled with silence.
    WriteResult g = writeV2(h, 1, ramp(480, 0), true, uint64_t(now + 50 * kLaneMs));
    EXPECT_TRUE(g.reply.flags & BUS_REPLY_DUE_APPLIED);
    EXPECT_NEAR(double(g.reply.gapBytes), (20 + 18) * 384, 384);
    // Due in the past: late, the late part dropped.
    WriteResult d = writeV2(h, 1, ramp(480, 0), true, uint64_t(now - 500 * kLaneMs));
    EXPECT_TRUE(d.reply.flags & BUS_REPLY_LATE);
    EXPECT_EQ(d.reply.lateDropBytes, 3840u);
    // Counters restarted by the driver are flagged once per connection.
    restartBusCounters(1);
    WriteResult e = writeV2(h, 1, {}, false, 0);
    EXPECT_TRUE(e.reply.flags & BUS_REPLY_RESTARTED);
    EXPECT_EQ(e.reply.lateDropBytes, 0u);
    EXPECT_FALSE(writeV2(h, 1, {}, false, 0).reply.flags & BUS_REPLY_RESTARTED);
    CloseHandle(h);
}

// A player's device thread that comes to its first period after that
// period's due time: the frames start at the driver's clock, none dropped as
// late, where a stamped bus write would drop what is late.
TEST_F(VirtualDriverTest, PlayerPlacedLateStartsAtTheClockLosingNothing) {
    setDriverClockPpmSetting(-1e6);  // stopped: the positions below are exact
    setDriverPresentationDelayMs(0);
    LaneStatus before;
    ASSERT_TRUE(driverLaneStatus(LaneKind::Source, 3, before));
    ASSERT_TRUE(placeDriverLane(LaneKind::Source, 3, ramp(480, 1.0f).data(), 480, qpcNow() - 20 * kMs));
    LaneStatus after;
    ASSERT_TRUE(driverLaneStatus(LaneKind::Source, 3, after));
    EXPECT_EQ(after.lateDropBytes, before.lateDropBytes);
    EXPECT_EQ(after.writeEnd, after.writePosition + 480 * 8);
}

TEST_F(VirtualDriverTest, InjectedRepliesRefusalsAndSlots) {
    HANDLE h = openControl();
    HANDLE other = openControl();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    injectShortReply(64);
    EXPECT_EQ(writeV2(h, 0, ramp(48, 0), false, 0).returned, 64u);
    injectShortReply(0);
    injectReplyVersion(1);
    EXPECT_EQ(writeV2(h, 0, ramp(48, 0), false, 0).reply.version, 1u);
    injectReplyVersion(0);

    injectBusRefusal(4, 9);
    EXPECT_EQ(writeV2(h, 4, ramp(48, 0), false, 0).reply.status, 9u);
    EXPECT_EQ(writeV2(h, 5, ramp(48, 0), false, 0).reply.status, 0u);
    injectBusRefusal(4, 0);

    // The zero-payload probe finds no slot once the bus's slots are taken.
    setBusSlots(2, 1);
    EXPECT_EQ(writeV2(h, 2, {}, false, 0).reply.status, 0u);
    EXPECT_EQ(writeV2(other, 2, {}, false, 0).reply.status, kBusStatusNoSlot);
    CloseHandle(h);  // closing frees the slot
    EXPECT_EQ(writeV2(other, 2, {}, false, 0).reply.status, 0u);

    injectRequestError(READ_LANE, 31);
    SetLastError(0);
    EXPECT_FALSE(readLane(other, 0, 48000, 8, 0).ok);
    EXPECT_EQ(GetLastError(), 31u);
    CloseHandle(other);
}

TEST_F(VirtualDriverTest, FaultsFromTheMachineDescription) {
    std::ofstream(root.file("machine.json"))
        << R"({"driver": {"legacyMode": true, "busRefusals": {"1": 12}, "requestErrors": {"QUERY_LANE": 21}}})";
    HANDLE h = openControl();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    WriteResult w = writeV2(h, 1, ramp(48, 0), false, 0);
    EXPECT_EQ(w.error, ERROR_INVALID_FUNCTION);
    EXPECT_FALSE(writeV1(h, 1, ramp(48, 0)));  // the refused bus refuses WRITE_BUS too
    EXPECT_TRUE(writeV1(h, 0, ramp(48, 0)));
    LaneQuery q{};
    DWORD got = 0;
    EXPECT_FALSE(DeviceIoControl(h, QUERY_LANE, &q, sizeof q, &q, sizeof q, &got, nullptr));
    EXPECT_EQ(GetLastError(), 21u);
    CloseHandle(h);
}

TEST_F(VirtualDriverTest, RequestLogKeepsHeaders) {
    HANDLE h = openControl();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint64_t due = uint64_t(qpcNow() + 20 * kMs);
    writeV2(h, 2, ramp(480, 0), true, due);
    readLane(h, 3, 44100, 80, kLaneWritePosition);
    auto log = driverRequestLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].code, WRITE_BUS_V2);
    EXPECT_EQ(log[0].inBytes, 3880u);
    EXPECT_EQ(log[0].lane, 2u);
    EXPECT_EQ(log[0].dueQpc, due);
    EXPECT_EQ(log[0].returned, 72u);
    EXPECT_EQ(log[1].code, READ_LANE);
    EXPECT_EQ(log[1].rate, 44100u);
    EXPECT_EQ(log[1].position, kLaneWritePosition);
    EXPECT_NE(formatDriverRequest(log[0]).find("WRITE_BUS_V2"), std::string::npos);
    CloseHandle(h);
}

// The engine makes these requests from its mix thread.
TEST_F(VirtualDriverTest, RequestsAllocateNothing) {
    HANDLE h = openControl();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> write(sizeof(BusWriteRequest) + 3840), read(sizeof(LaneReadRequest) + 3840 * 5);
    BusWriteReply reply{};
    DWORD got = 0;
    auto cycle = [&] {
        BusWriteRequest w{2, 4, 48000, 2, 4, 1, 480, 3840, uint64_t(qpcNow() + 20 * kMs)};
        std::memcpy(write.data(), &w, sizeof w);
        DeviceIoControl(h, WRITE_BUS_V2, write.data(), DWORD(write.size()), &reply, sizeof reply, &got, nullptr);
        BusWriteRequestV1 v1{4, 48000, 2, 4, 0, 3840};
        std::memcpy(write.data() + kBusWriteV1HeaderOffset, &v1, sizeof v1);
        DeviceIoControl(h, WRITE_BUS, write.data() + kBusWriteV1HeaderOffset, 3864, nullptr, 0, &got, nullptr);
        LaneReadRequest r{0, 48000, 2, 4, 0, 3840 * 5, 0};
        std::memcpy(read.data(), &r, sizeof r);
        DeviceIoControl(h, READ_LANE, read.data(), DWORD(read.size()), read.data(), DWORD(read.size()), &got, nullptr);
    };
    cycle();
    AllocAuditTarget target;
    {
        AllocAuditScope scope(&target);
        for (int i = 0; i < 20; ++i) cycle();
    }
    EXPECT_EQ(target.events.load(), 0u);
    CloseHandle(h);
}

}  // namespace virtual_driver_test
