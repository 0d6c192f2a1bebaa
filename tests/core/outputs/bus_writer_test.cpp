// The bus writer against a scripted control device: request layout, reply
// validation, the counters each reply moves, the latency figures and the
// WRITE_BUS fall-back keyed to the handle and its generation.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/bus_protocol.h"
#include "engine/core/audio_engine.h"
#include "engine/core/outputs/bus_writer.h"
#include "platform/win/clock.h"
#include "platform/win/device_io.h"

namespace bus_writer_test {

namespace {

// Sends single bus writes through the engine's real writer into a fake device that records each
// request and answers as told. A test sets the device's reply or error, calls write, writeAt or
// writeChunk, then reads the recorded bytes, the writer's per-bus state and the published
// counters. The writer remembers earlier replies, the last pass and whether V2 was refused, so the
// writes within a test build on each other and their order matters.
struct SeenRequest {
    uint32_t code;
    uint32_t inBytes;
    uint32_t outBytes;
    std::vector<uint8_t> in;
};

// Answers each request from its script: fail with an error, or reply with
// the given record and returned length.
class ScriptedDevice final : public DeviceObject {
public:
    // Fails requests of either code and takes precedence over failV2With.
    DWORD failWith = 0;
    // Fails V2 requests only, so a WRITE_BUS sent after the refusal still succeeds.
    DWORD failV2With = 0;
    BusWriteReply reply{kBusWriteVersion, 0, 0, 0, 0, 0, {}, 0, 0, 0, 0};
    // The length reported to the caller, set apart from the bytes really copied, so a test can
    // claim a short or long reply while the record itself stays well formed.
    DWORD returnedBytes = sizeof(BusWriteReply);
    // Points at the fixture's list, which outlives a change of device, so requests to an old and a
    // new device end up in one sequence.
    std::vector<SeenRequest>* seen = nullptr;

    BOOL ioControl(DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes, DWORD* returned) override {
        // The bytes are copied because the writer builds its requests in one shared buffer, and a
        // later request would overwrite what a test still wants to inspect.
        if (seen) seen->push_back({code, inBytes, outBytes, {static_cast<uint8_t*>(in), static_cast<uint8_t*>(in) + inBytes}});
        *returned = 0;
        DWORD error = failWith ? failWith : (code == WRITE_BUS_V2 ? failV2With : 0);
        if (error) {
            SetLastError(error);
            return FALSE;
        }
        if (code == WRITE_BUS_V2) {
            // The copy is bounded by the caller's buffer; a WRITE_BUS request gets no reply record
            // at all.
            std::memcpy(out, &reply, std::min<DWORD>(outBytes, sizeof reply));
            *returned = returnedBytes;
        }
        return TRUE;
    }
};

class BusWriterTest : public ::testing::Test {
protected:
    // Also called again from inside a test to start over, so it replaces the engine and empties
    // the request list instead of relying on a fresh fixture.
    void SetUp() override {
        engine = std::make_unique<AudioEngine>(std::vector<AsioDriverInfo>{}, std::vector<DeviceInfo>{},
                                               std::vector<DeviceInfo>{});
        seen.clear();
        engine->prepare(false);
        engine->mix.mixClock.qpcFrequency = kQpcFrequency;
        engine->mix.mixClock.passNumber = 10;
        useNewDevice();
        // 480 stereo frames of 4-byte floats, the 3840 payload bytes that writeAt passes.
        samples.assign(960, 0.25f);
    }
    // Installs a fresh device as the control handle after closing the one before it. The fixture
    // never deletes the device itself; it goes through CloseHandle.
    ScriptedDevice& useNewDevice() {
        if (engine->mix.controlHandle) CloseHandle(engine->mix.controlHandle);
        device = new ScriptedDevice;
        device->seen = &seen;
        engine->mix.controlHandle = device;
        // A new device may be allocated at the address of the closed one, so the pointer alone
        // can't tell them apart; the generation can.
        engine->mix.controlHandleGeneration.fetch_add(1);
        return *device;
    }
    // A 480-frame chunk of `bytes` payload bytes, written as the pass section would.
    bool writeChunk(uint32_t bus, const float* payload, uint32_t bytes, uint64_t staged, bool stamped, uint64_t dueQpc,
                    uint64_t nowQpc, uint64_t wakeQpc) {
        // The link is built anew for each write, so a handle, generation or pass number that a
        // test changed in between reaches the writer.
        BusWriteLink link{engine->mix.controlHandle,
                          engine->mix.controlHandleGeneration.load(),
                          engine->mix.busRequestBuffer,
                          engine->mix.busWriter,
                          engine->published.health.bus,
                          engine->mix.mixClock.qpcFrequency,
                          engine->mix.mixClock.passNumber};
        // The frame count stays 480 whatever the payload size, so only the byte count makes a
        // payload too large.
        return writeBusTimed(link, BusWrite{bus, payload, bytes, staged, 480, stamped, dueQpc, nowQpc, wakeQpc});
    }
    bool writeAt(uint32_t bus, bool stamped, uint64_t dueQpc, uint64_t nowQpc, uint64_t wakeQpc) {
        return writeChunk(bus, samples.data(), 3840, 960, stamped, dueQpc, nowQpc, wakeQpc);
    }
    // Writes with a due time slightly in the past. wakeAgoTicks puts the wake that far before the
    // write, which is part of the latency of an unstamped write.
    bool write(uint32_t bus, bool stamped, uint64_t wakeAgoTicks = 0) {
        const uint64_t now = uint64_t(qpcNow());
        return writeAt(bus, stamped, now - 100000, now, now - wakeAgoTicks);
    }

    std::unique_ptr<AudioEngine> engine;
    ScriptedDevice* device = nullptr;
    std::vector<SeenRequest> seen;
    std::vector<float> samples;
};

TEST_F(BusWriterTest, V2RequestIsBuiltInPlaceWithItsHeader) {
    const uint64_t now = uint64_t(qpcNow());
    ASSERT_TRUE(writeAt(2, true, 12345, now, now));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, 0x8000A020u);
    // 40 header bytes followed by 3840 payload bytes.
    EXPECT_EQ(seen[0].inBytes, 3880u);
    EXPECT_EQ(seen[0].outBytes, 72u);
    BusWriteRequest header;
    std::memcpy(&header, seen[0].in.data(), sizeof header);
    EXPECT_EQ(header.version, 2u);
    EXPECT_EQ(header.bus, 2u);
    EXPECT_EQ(header.rate, 48000u);
    EXPECT_EQ(header.channels, 2u);
    EXPECT_EQ(header.bytesPerSample, 4u);
    EXPECT_EQ(header.stamped, 1u);
    EXPECT_EQ(header.frames, 480u);
    EXPECT_EQ(header.payloadBytes, 3840u);
    EXPECT_EQ(header.dueQpc, 12345u);
    EXPECT_EQ(std::memcmp(seen[0].in.data() + 40, samples.data(), 3840), 0);
    // A V2 write leaves 0x808 here, while a write that fell back leaves 0x801.
    EXPECT_EQ(engine->mix.busWriter.buses[2].busPath, 0x808u);
    EXPECT_EQ(engine->published.health.bus[2].framesWritten.read(), 480u);

    ASSERT_TRUE(writeAt(2, false, 12345, now, now));
    std::memcpy(&header, seen[1].in.data(), sizeof header);
    EXPECT_EQ(header.stamped, 0u);
    EXPECT_EQ(header.dueQpc, 0u) << "an unstamped request carries no due time";
}

struct ReplyCase {
    const char* name;
    uint32_t status;
    uint32_t version;
    DWORD returned;
    DWORD failWith;
    bool ok, v2Ok, notOk, ahead, ioFail;
};

// A well-formed reply with a non-zero status is a refusal and counts in notOk, with status 7 also
// counted as ahead of the horizon. A wrong length in either direction, a wrong version or a failed
// request counts as an I/O failure instead. Both kinds add one to the write failures and no
// written frames.
TEST_F(BusWriterTest, RepliesCountWhereTheyBelong) {
    const ReplyCase cases[] = {
        {"accepted", 0, 2, 72, 0, true, true, false, false, false},
        {"ahead of horizon", 7, 2, 72, 0, false, false, true, true, false},
        {"other refusal", 3, 2, 72, 0, false, false, true, false, false},
        {"70-byte reply", 0, 2, 70, 0, false, false, false, false, true},
        {"80-byte reply", 0, 2, 80, 0, false, false, false, false, true},
        {"version 3", 0, 3, 72, 0, false, false, false, false, true},
        {"device gone", 0, 2, 72, ERROR_DEVICE_NOT_CONNECTED, false, false, false, false, true},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh engine per case puts the counters back to zero, so each expected value is 0 or 1
        // and not a running sum.
        SetUp();
        device->reply.status = c.status;
        device->reply.version = c.version;
        device->returnedBytes = c.returned;
        device->failWith = c.failWith;
        // A value that no reply here would produce, so a failed write that touched the latency
        // would show.
        engine->mix.busWriter.buses[1].busLatencyMs = 99.0f;
        EXPECT_EQ(write(1, true), c.ok);
        const BusHealth& h = engine->published.health.bus[1];
        EXPECT_EQ(h.v2Attempts.read(), 1u);
        EXPECT_EQ(h.v2Ok.read(), c.v2Ok ? 1u : 0u);
        EXPECT_EQ(h.notOk.read(), c.notOk ? 1u : 0u);
        EXPECT_EQ(h.aheadOfHorizon.read(), c.ahead ? 1u : 0u);
        EXPECT_EQ(h.v2IoFails.read(), c.ioFail ? 1u : 0u);
        EXPECT_EQ(h.writeFails.read(), c.ok ? 0u : 1u);
        EXPECT_EQ(engine->mix.busWriter.busWriteFailsTotal.load(), c.ok ? 0u : 1u);
        EXPECT_EQ(h.framesWritten.read(), c.ok ? 480u : 0u);
        if (!c.ok) {
            EXPECT_EQ(engine->mix.busWriter.buses[1].busLatencyMs, 99.0f) << "latency unchanged";
        }
        if (c.notOk) {
            EXPECT_EQ(engine->mix.busWriter.buses[1].lastRefusal, c.status);
        }
        EXPECT_EQ(engine->mix.busWriter.v2FallbackCount.load(), 0u);
        EXPECT_EQ(seen.size(), 1u) << "nothing is retried";
    }
}

// One millisecond of audio is 48 frames of 8 bytes, or 384 bytes. The due error of 1536 bytes is
// therefore 4 ms, and with the 38 ms delay gives 42. The 3072 queued bytes, worth 8 ms, don't
// enter the figure while an anchor is valid.
TEST_F(BusWriterTest, LatencyFromStampedAndUnstampedReplies) {
    device->reply.queuedBytes = 3072;
    device->reply.flags = BUS_REPLY_DUE_APPLIED;
    device->reply.dueErrorBytes = 1536;
    ASSERT_TRUE(write(0, true));
    const BusWriterBus& w = engine->mix.busWriter.buses[0];
    EXPECT_FLOAT_EQ(w.busLatencyMs, 42.0f) << "4 ms late plus the 38 ms presentation delay";
    EXPECT_TRUE(w.busLatencyKnown);
    EXPECT_TRUE(w.anchorValid);
    EXPECT_EQ(engine->published.health.bus[0].stampedOk.read(), 1u);
    EXPECT_EQ(engine->published.health.bus[0].dueApplied.read(), 1u);
    EXPECT_EQ(engine->published.health.bus[0].dueNotApplied.read(), 0u);
    EXPECT_EQ(w.dueErrorLast, 1536);

    // A stamped reply that may not anchor keeps the anchor; switching to
    // unstamped writes clears it.
    device->reply.flags = BUS_REPLY_DUE_APPLIED | BUS_REPLY_SPLICED;
    device->reply.dueErrorBytes = 9000;
    ASSERT_TRUE(write(0, true));
    // The spliced reply's 9000 bytes, about 23.4 ms, must not replace the 4 ms anchor.
    EXPECT_EQ(w.anchorDueErrorBytes, 1536);
    EXPECT_EQ(engine->published.health.bus[0].dueSplice.read(), 1u);

    device->reply.flags = 0;
    device->reply.queuedBytes = 0;
    // The figure grows with the real time spent in the call, so the upper bound is measured; a
    // fixed one would fail on a slow machine.
    const int64_t before = qpcNow();
    ASSERT_TRUE(write(0, false, 3 * kQpcFrequency / 1000));  // written 3 ms after the wake
    const double callMs = double(qpcNow() - before) * 1000.0 / double(kQpcFrequency);
    EXPECT_GE(w.busLatencyMs, 15.0f) << "2 + 10 + 3 ms";
    EXPECT_LE(w.busLatencyMs, 15.0 + callMs + 0.01) << "and the time the request itself took";
    EXPECT_FALSE(w.anchorValid);

    device->reply.flags = 0;
    ASSERT_TRUE(write(0, true));
    // The unstamped write before this also came back without the due flag, yet the count is 1:
    // only stamped writes are counted here.
    EXPECT_EQ(engine->published.health.bus[0].dueNotApplied.read(), 1u);
    EXPECT_FLOAT_EQ(w.busLatencyMs, 2.0f) << "stamped without an anchor: the queue and 2 ms";
}

// The driver reports running totals and the engine adds the increase since the last reply: late
// drops going from 100 to 150 add 50. A total that fell is taken whole, so the gap becomes 9000 +
// 100 = 9100. After a restart it is taken whole even if it rose: 300 gives 9400, where the plain
// difference would give 9300.
TEST_F(BusWriterTest, CumulativeFieldsAddTheirIncreases) {
    device->reply.gapBytes = 9000;
    device->reply.lateDropBytes = 100;
    device->reply.reanchors = 2;
    ASSERT_TRUE(write(3, true));
    device->reply.gapBytes = 100;  // went back without a restart: the driver's counter started again
    device->reply.lateDropBytes = 150;
    ASSERT_TRUE(write(3, true));
    const BusHealth& h = engine->published.health.bus[3];
    EXPECT_EQ(h.gapBytes.read(), 9100u);
    EXPECT_EQ(h.lateDropBytes.read(), 150u);
    EXPECT_EQ(h.reanchors.read(), 2u);

    device->reply.flags = BUS_REPLY_RESTARTED;
    device->reply.gapBytes = 300;  // higher than before, but counted whole after a restart
    device->reply.reanchors = 1;
    ASSERT_TRUE(write(3, true));
    EXPECT_EQ(h.gapBytes.read(), 9400u);
    EXPECT_EQ(h.reanchors.read(), 3u);
}

// The writer compares each write with the last one on the same bus. Starting at pass 10, the
// stamped write is followed by unstamped ones at passes 11, 12 and 17; only 12 follows an
// unstamped write of the pass just before it, so only that one counts as starved and late.
TEST_F(BusWriterTest, LateWrites) {
    // LATE always counts; STARVED counts for unstamped writes of consecutive passes.
    device->reply.flags = BUS_REPLY_LATE;
    ASSERT_TRUE(write(4, true));
    EXPECT_EQ(engine->published.health.bus[4].v2Late.read(), 1u);

    device->reply.flags = BUS_REPLY_STARVED;
    engine->mix.mixClock.passNumber += 1;
    ASSERT_TRUE(write(4, false));  // stamped before: not consecutive
    EXPECT_EQ(engine->published.health.bus[4].v2Late.read(), 1u);
    engine->mix.mixClock.passNumber += 1;
    ASSERT_TRUE(write(4, false));
    EXPECT_EQ(engine->published.health.bus[4].v2Late.read(), 2u);
    engine->mix.mixClock.passNumber += 5;
    ASSERT_TRUE(write(4, false));
    EXPECT_EQ(engine->published.health.bus[4].v2Late.read(), 2u) << "a gap of passes is not late";

    // Stamped and starved: late when the due time lies more than 38 ms behind.
    const uint64_t now = uint64_t(qpcNow());
    // 10 ms behind is within the 38 ms presentation delay and doesn't count; the 50 ms of the next
    // write does.
    ASSERT_TRUE(writeAt(4, true, now - 10 * kQpcFrequency / 1000, now, now));
    EXPECT_EQ(engine->published.health.bus[4].v2Late.read(), 2u);
    ASSERT_TRUE(writeAt(4, true, now - 50 * kQpcFrequency / 1000, now, now));
    EXPECT_EQ(engine->published.health.bus[4].v2Late.read(), 3u);
}

TEST_F(BusWriterTest, InvalidFunctionFallsBackForThatHandleAndGenerationOnly) {
    device->failV2With = ERROR_INVALID_FUNCTION;
    ASSERT_TRUE(write(2, true)) << "the same samples go out as WRITE_BUS in the same call";
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].code, 0x8000A004u);
    // 24 header bytes and the 3840 payload bytes. This request has no room for a reply, so it
    // can't supply latency or counters.
    EXPECT_EQ(seen[1].inBytes, 3864u);
    EXPECT_EQ(seen[1].outBytes, 0u);
    BusWriteRequestV1 v1;
    std::memcpy(&v1, seen[1].in.data(), sizeof v1);
    EXPECT_EQ(v1.bus, 2u);
    EXPECT_EQ(v1.rate, 48000u);
    EXPECT_EQ(v1.channels, 2u);
    EXPECT_EQ(v1.bytesPerSample, 4u);
    EXPECT_EQ(v1.reserved, 0u);
    EXPECT_EQ(v1.payloadBytes, 3840u);
    EXPECT_EQ(std::memcmp(seen[1].in.data() + 24, samples.data(), 3840), 0);
    EXPECT_EQ(engine->mix.busWriter.v2FallbackCount.load(), 1u);
    // The refusal of V2 is counted as a fall-back and not as an I/O failure, since the samples
    // still went out.
    EXPECT_EQ(engine->published.health.bus[2].v2IoFails.read(), 0u);

    ASSERT_TRUE(write(5, true));
    // One more request, not two: bus 5 goes straight to WRITE_BUS on what bus 2 learned, because
    // the finding belongs to the handle and not to the bus.
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].code, 0x8000A004u) << "every bus, never V2 again on that handle";
    EXPECT_EQ(engine->mix.busWriter.buses[5].busPath, 0x801u);
    EXPECT_FALSE(engine->mix.busWriter.buses[5].busLatencyKnown);

    // The same handle object under a new generation, then a new handle: V2 again.
    engine->mix.controlHandleGeneration.fetch_add(1);
    device->failV2With = 0;
    ASSERT_TRUE(write(2, true));
    EXPECT_EQ(seen.back().code, 0x8000A020u);
    useNewDevice();
    // Set by hand to show that the flag alone doesn't decide: it holds only together with the
    // handle and generation it was learned for, and useNewDevice has just changed both.
    engine->mix.busWriter.v2Unsupported = true;  // learned for the old handle
    ASSERT_TRUE(write(2, true));
    EXPECT_EQ(seen.back().code, 0x8000A020u);
}

// The payload is one stereo frame, 8 bytes, over 65536, and the vector really holds that much. The
// write is turned down before the device sees a request, yet it counts like any other failed
// write.
TEST_F(BusWriterTest, PayloadLargerThanTheRequestBufferIsAnIoFailure) {
    std::vector<float> big(65536 / 4 + 2, 0.0f);
    const uint64_t now = uint64_t(qpcNow());
    EXPECT_FALSE(writeChunk(0, big.data(), 65536 + 8, 0, false, 0, now, now));
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(engine->published.health.bus[0].v2IoFails.read(), 1u);
    EXPECT_EQ(engine->published.health.bus[0].writeFails.read(), 1u);
}

}  // namespace

}  // namespace bus_writer_test
