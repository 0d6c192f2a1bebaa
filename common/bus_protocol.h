/*
 * Fixes at compile time the numbers and byte offsets that cross the driver boundary. A caller
 * pairs a control code with a packed record; read and write requests are headers with the payload
 * right behind them, while the lane query and the write reply have a fixed size. Bus writes have
 * two header layouts that can share one buffer, and the reply's flags are tested against a mask.
 * The assertions stop the build when an edit would move a field or change a code.
 */
#pragma once
// The bus control protocol of the virtual audio driver: request codes and
// record layouts shared by the engine, the ASIO bridge and the simulated
// driver, so that all three compile against one definition.
#include <cstddef>
#include <cstdint>

// CTL_CODE(0x8000, function, METHOD_BUFFERED, access).
constexpr uint32_t busControlCode(uint32_t function, uint32_t access) {
    // Access fills bits 14 and 15, the function bits 2 to 13, and the method the lowest two. For
    // READ_LANE, 0x804 << 2 is 0x2010 and 1 << 14 is 0x4000, which with 0x80000000 gives
    // 0x80006010. Nothing is masked, so a function above 0xFFF would spill into the access bits.
    return (0x8000u << 16) | (access << 14) | (function << 2) | 0u;
}
constexpr uint32_t kBusFileReadAccess = 1;
constexpr uint32_t kBusFileWriteAccess = 2;

constexpr uint32_t READ_LANE = busControlCode(0x804, kBusFileReadAccess);
constexpr uint32_t QUERY_LANE = busControlCode(0x805, kBusFileReadAccess);
constexpr uint32_t WRITE_BUS_V2 = busControlCode(0x808, kBusFileWriteAccess);
constexpr uint32_t WRITE_BUS = busControlCode(0x801, kBusFileWriteAccess);
// The literals are the values both sides must agree on, so a changed function number or access
// right fails here and not at run time.
static_assert(READ_LANE == 0x80006010u);
static_assert(QUERY_LANE == 0x80006014u);
static_assert(WRITE_BUS_V2 == 0x8000A020u);
static_assert(WRITE_BUS == 0x8000A004u);

// The control device's name, as a wide string literal.
#define VOCARI_CONTROL_DEVICE_NAME u"\\\\.\\VocariAudioControl"

// Every lane is 48000 Hz interleaved stereo 32-bit float; positions count its bytes.
constexpr uint32_t kLaneRate = 48000;
constexpr uint32_t kLaneChannels = 2;
constexpr uint32_t kLaneBytesPerSample = 4;
// 8 bytes, so frame 480 (10 ms) starts at byte 3840 of a lane and one second spans 384000 bytes.
constexpr uint32_t kLaneFrameBytes = kLaneChannels * kLaneBytesPerSample;
constexpr uint32_t kLaneCount = 6;
// Asks READ_LANE for the lane's current write position.
constexpr uint64_t kLaneWritePosition = ~0ull;

#pragma pack(push, 1)

struct LaneReadRequest {
    uint32_t source;
    uint32_t rate;
    uint32_t channels;
    uint32_t bytesPerSample;
    uint32_t reserved;
    uint32_t payloadBytes;
    // A byte position in the lane, or kLaneWritePosition, whose all-ones value is not a multiple
    // of the frame size and so cannot be mistaken for the start of a frame.
    uint64_t position;
    // payload follows
};
// The payload therefore starts at byte 32. Packing removes padding, yet the 64-bit fields of all
// these records still sit at multiples of 8, so keep that when changing a layout.
static_assert(sizeof(LaneReadRequest) == 32);
static_assert(offsetof(LaneReadRequest, source) == 0);
static_assert(offsetof(LaneReadRequest, rate) == 4);
static_assert(offsetof(LaneReadRequest, channels) == 8);
static_assert(offsetof(LaneReadRequest, bytesPerSample) == 12);
static_assert(offsetof(LaneReadRequest, reserved) == 16);
static_assert(offsetof(LaneReadRequest, payloadBytes) == 20);
static_assert(offsetof(LaneReadRequest, position) == 24);

struct LaneQuery {
    uint32_t source;
    uint32_t reserved0;
    uint32_t retainedBytes;
    uint32_t reserved1;
    uint64_t reserved2;
    uint64_t writePosition;
    // Fills the record up to its fixed 64 bytes; a new field has to take its space from here for
    // the size to hold.
    uint8_t reserved3[32];
};
static_assert(sizeof(LaneQuery) == 64);
static_assert(offsetof(LaneQuery, source) == 0);
static_assert(offsetof(LaneQuery, reserved0) == 4);
static_assert(offsetof(LaneQuery, retainedBytes) == 8);
static_assert(offsetof(LaneQuery, reserved1) == 12);
static_assert(offsetof(LaneQuery, reserved2) == 16);
static_assert(offsetof(LaneQuery, writePosition) == 24);
static_assert(offsetof(LaneQuery, reserved3) == 32);

// Starts with a version, which the V1 header lacks, and its payload begins at byte 40.
struct BusWriteRequest {
    uint32_t version;
    uint32_t bus;
    uint32_t rate;
    uint32_t channels;
    uint32_t bytesPerSample;
    uint32_t stamped;
    uint32_t frames;
    uint32_t payloadBytes;
    uint64_t dueQpc;
    // payload follows
};
static_assert(sizeof(BusWriteRequest) == 40);
static_assert(offsetof(BusWriteRequest, version) == 0);
static_assert(offsetof(BusWriteRequest, bus) == 4);
static_assert(offsetof(BusWriteRequest, rate) == 8);
static_assert(offsetof(BusWriteRequest, channels) == 12);
static_assert(offsetof(BusWriteRequest, bytesPerSample) == 16);
static_assert(offsetof(BusWriteRequest, stamped) == 20);
static_assert(offsetof(BusWriteRequest, frames) == 24);
static_assert(offsetof(BusWriteRequest, payloadBytes) == 28);
static_assert(offsetof(BusWriteRequest, dueQpc) == 32);

struct BusWriteReply {
    uint32_t version;
    uint32_t status;
    uint32_t flags;
    uint32_t reserved0;
    uint32_t queuedBytes;
    uint32_t reanchors;
    uint8_t reserved1[16];
    uint64_t lateDropBytes;
    uint64_t aheadDropBytes;
    uint64_t gapBytes;
    // Signed, unlike the three byte counts before it, so it can express an error in either
    // direction.
    int64_t dueErrorBytes;
};
static_assert(sizeof(BusWriteReply) == 72);
static_assert(offsetof(BusWriteReply, version) == 0);
static_assert(offsetof(BusWriteReply, status) == 4);
static_assert(offsetof(BusWriteReply, flags) == 8);
static_assert(offsetof(BusWriteReply, reserved0) == 12);
static_assert(offsetof(BusWriteReply, queuedBytes) == 16);
static_assert(offsetof(BusWriteReply, reanchors) == 20);
static_assert(offsetof(BusWriteReply, reserved1) == 24);
static_assert(offsetof(BusWriteReply, lateDropBytes) == 40);
static_assert(offsetof(BusWriteReply, aheadDropBytes) == 48);
static_assert(offsetof(BusWriteReply, gapBytes) == 56);
static_assert(offsetof(BusWriteReply, dueErrorBytes) == 64);

struct BusWriteRequestV1 {
    uint32_t bus;
    uint32_t rate;
    uint32_t channels;
    uint32_t bytesPerSample;
    uint32_t reserved;
    uint32_t payloadBytes;
    // payload follows
};
static_assert(sizeof(BusWriteRequestV1) == 24);
static_assert(offsetof(BusWriteRequestV1, bus) == 0);
static_assert(offsetof(BusWriteRequestV1, rate) == 4);
static_assert(offsetof(BusWriteRequestV1, channels) == 8);
static_assert(offsetof(BusWriteRequestV1, bytesPerSample) == 12);
static_assert(offsetof(BusWriteRequestV1, reserved) == 16);
static_assert(offsetof(BusWriteRequestV1, payloadBytes) == 20);

#pragma pack(pop)

// The V1 header sits 16 bytes into a V2 request buffer, so a fall-back write
// moves no sample.
constexpr size_t kBusWriteV1HeaderOffset = sizeof(BusWriteRequest) - sizeof(BusWriteRequestV1);
// Both headers end at byte 40, where the samples begin. Writing the V1 header there overwrites the
// V2 fields from bytesPerSample to dueQpc, so these must be filled in again before the buffer
// serves as a V2 request.
static_assert(kBusWriteV1HeaderOffset == 16);

constexpr uint32_t kBusWriteVersion = 2;

// BusWriteReply::status.
constexpr uint32_t BUS_STATUS_ACCEPTED = 0;
constexpr uint32_t BUS_STATUS_AHEAD_OF_HORIZON = 7;

// BusWriteReply::flags.
constexpr uint32_t BUS_REPLY_RESTARTED = 0x01;
constexpr uint32_t BUS_REPLY_STARVED = 0x02;
constexpr uint32_t BUS_REPLY_LATE = 0x04;
// Left out of the mask below: flags of 0x20 alone still allow an anchor, while 0x21 does not,
// since 0x21 & 0x47 is 0x01.
constexpr uint32_t BUS_REPLY_DUE_APPLIED = 0x20;
constexpr uint32_t BUS_REPLY_SPLICED = 0x40;
// A reply with any of these cannot serve as a latency anchor.
constexpr uint32_t BUS_REPLY_NOT_ANCHOR_MASK =
    BUS_REPLY_RESTARTED | BUS_REPLY_STARVED | BUS_REPLY_LATE | BUS_REPLY_SPLICED;
static_assert(BUS_REPLY_NOT_ANCHOR_MASK == 0x47);
