/*
 * Fixes the shared memory that the engine and its child both read and write. Audio moves by
 * sequence number: the sender fills one of four slots and that slot's words, then stores the new
 * number, whose low two bits pick the slot. Control orders work in a similar way: the engine
 * writes an order's fields, stores its number last, and looks for the same number in the matching
 * ack word. The static_asserts stop the build when a checked field moves, since a moved field
 * would make the two processes read different words.
 */
#pragma once
// The bytes that cross between the engine and a hosting child: the main
// mapping's header and slots, the state mapping and the segment mapping.
// Little-endian, fixed offsets; both sides include this one definition.
// Fields that another process changes are read and written through the
// atomic helpers below, never as plain memory.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/dsp/node_state_record.h"
#include "engine/dsp/node_telemetry.h"

constexpr uint32_t kLinkMagic = 0x50424731;  // the characters "1GBP"
constexpr uint32_t kLinkVersion = 16;
constexpr size_t kMainMappingBytes = 263104;
constexpr size_t kStateMappingBytes = 1048576;
constexpr size_t kSegmentMappingBytes = 1169528;
constexpr size_t kSlotBytes = 32768;
// One slot holds the largest block in stereo: 4096 frames x 2 channels = 8192 floats, which is
// 32768 bytes.
constexpr uint32_t kSlotSamples = 8192;
constexpr uint32_t kLinkMaxBlock = 4096;
constexpr uint32_t kLinkMaxNodes = 32;
constexpr uint32_t kWindowReportRing = 8;

struct WindowReport {
    uint32_t nodeId;
    uint32_t outcome;  // 1 opened, 2 the editor could not be created, 3 no editor
    int32_t left;
    int32_t top;
    int32_t width;
    int32_t height;
    uint32_t onScreen;
};

// The arrays of four are indexed like the audio slots, by sequence number & 3, so each entry
// describes the block in its own slot. reserved0 brings inputSeq to offset 24, a multiple of 8,
// which atomic access to a 64-bit word needs.
struct LinkHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t maxBlock;
    uint32_t channels;
    uint32_t sampleRate;
    uint32_t reserved0;
    uint64_t inputSeq;
    uint64_t outputSeq;
    uint64_t wakeCount;
    uint32_t latency;
    uint32_t reportedLatency;
    uint32_t loaded;
    uint32_t stop;
    uint32_t editorRequest;
    uint32_t hasEditor;
    uint32_t childThreadId;
    uint32_t parentPid;
    uint32_t stateSeq;
    uint32_t stateOp;
    uint32_t stateAck;
    uint32_t stateSize;
    uint32_t stateResult;
    uint32_t statePrepareSeq;
    // Block and channels are written before this number. The engine swaps it back to 0 to withdraw
    // an order the child has not taken, so 0 is never used as an order's number.
    uint32_t prepareSeq;
    uint32_t prepareAck;
    uint32_t prepareResult;
    uint32_t prepareBlock;
    uint32_t prepareChannels;
    // The reader cuts this count to 32 before it indexes the two arrays, whose entries pair up by
    // position.
    uint32_t unpreparedCount;
    uint32_t unpreparedIds[kLinkMaxNodes];
    uint64_t unpreparedDigests[kLinkMaxNodes];
    uint32_t notPrepared;
    uint32_t monoFlags;
    uint32_t neverPrepared;
    WindowReport windowReports[kWindowReportRing];
    uint32_t windowReportCount;
    uint32_t inFrames[4];
    uint32_t outFrames[4];
    uint32_t inChannels[4];
    uint32_t outChannels[4];
    uint64_t outShortDelayBlocks[4];
    uint64_t outSanitizedSamples[4];
    uint64_t outParkedBlocks[4];
    uint64_t outUnpreparedBlocks[4];
    uint32_t outRefused[4];
};

// One node of a hosted run as the segment mapping holds it.
struct SegmentNodeRecord {
    uint32_t nodeId;
    uint16_t nodeType;
    uint16_t bypassed;
    uint32_t locked;
    uint32_t refValid;
    uint32_t refLength;
    char ref[512];
};

// paramGeneration and telemetrySeq are odd while their writer is copying and even once the data is
// whole. A reader that finds an odd number must not use the data.
struct SegmentArea {
    uint64_t descGeneration;
    uint32_t descCount;
    uint32_t reserved0;
    uint32_t builtCount;
    uint32_t editorOpenMask;
    uint64_t paramsApplied;
    SegmentNodeRecord descs[kLinkMaxNodes];
    uint64_t paramGeneration;
    uint64_t audioApplied;
    uint32_t paramCount;
    uint32_t reserved1;
    NodeStateRecord params[kLinkMaxNodes];
    uint32_t orderCount;
    uint32_t order[kLinkMaxNodes];
    uint32_t reserved2;
    uint32_t segStateSeq;
    // 1 asks for a node's state and 2 hands one over. Both directions share the payload below, so
    // only one order may be under way at a time.
    uint32_t segStateOp;
    uint32_t segStateNode;
    uint32_t segStateAck;
    uint32_t segStateSize;
    uint32_t segStateResult;
    uint32_t segStatePrepareSeq;
    uint8_t segStatePayload[kStateMappingBytes];
    uint32_t reserved3;
    uint64_t telemetrySeq;
    uint64_t shortDelayBlocks;
    uint32_t telemetryCount;
    uint32_t reserved4;
    NodeTelemetry telemetry[kLinkMaxNodes];
};

static_assert(sizeof(WindowReport) == 28);
static_assert(offsetof(LinkHeader, inputSeq) == 24);
static_assert(offsetof(LinkHeader, latency) == 48);
static_assert(offsetof(LinkHeader, stateSeq) == 80);
static_assert(offsetof(LinkHeader, prepareSeq) == 104);
static_assert(offsetof(LinkHeader, unpreparedIds) == 128);
static_assert(offsetof(LinkHeader, unpreparedDigests) == 256);
static_assert(offsetof(LinkHeader, notPrepared) == 512);
static_assert(offsetof(LinkHeader, windowReports) == 524);
static_assert(offsetof(LinkHeader, windowReportCount) == 748);
static_assert(offsetof(LinkHeader, inFrames) == 752);
static_assert(offsetof(LinkHeader, outShortDelayBlocks) == 816);
static_assert(offsetof(LinkHeader, outRefused) == 944);
static_assert(sizeof(LinkHeader) == 960);
static_assert(sizeof(SegmentNodeRecord) == 532);
static_assert(offsetof(SegmentArea, descs) == 32);
static_assert(offsetof(SegmentArea, paramGeneration) == 17056);
static_assert(offsetof(SegmentArea, params) == 17080);
static_assert(offsetof(SegmentArea, orderCount) == 55224);
static_assert(offsetof(SegmentArea, segStateSeq) == 55360);
static_assert(offsetof(SegmentArea, segStatePayload) == 55388);
static_assert(offsetof(SegmentArea, telemetrySeq) == 1103968);
static_assert(offsetof(SegmentArea, telemetryCount) == 1103984);
static_assert(offsetof(SegmentArea, telemetry) == 1103992);
static_assert(sizeof(SegmentArea) == kSegmentMappingBytes);
// Four input and four output slots follow the header: 960 + 8 x 32768 = 263104.
static_assert(960 + 8 * kSlotBytes == kMainMappingBytes);

// Input slot s & 3 starts at 960 + 32768 x slot; output slots follow the four inputs.
inline float* linkInputSlot(LinkHeader* header, uint64_t seq) {
    // Sequence 5 gives slot 1, at byte 960 + 32768 = 33728. Sequence 9 lands on the same bytes, so
    // a sender must not run more than four blocks ahead.
    return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(header) + sizeof(LinkHeader) + kSlotBytes * (seq & 3));
}
inline float* linkOutputSlot(LinkHeader* header, uint64_t seq) {
    // Sequence 5 gives slot 4 + 1 = 5, at byte 960 + 163840 = 164800.
    return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(header) + sizeof(LinkHeader) +
                                    kSlotBytes * (4 + (seq & 3)));
}

// Cross-process accesses: release on publish, acquire on read.
template <typename T>
inline T linkLoad(const T& field) {
    // atomic_ref is built here on a non-const reference, so const is cast away; the load itself
    // writes nothing.
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}
template <typename T>
inline void linkStore(T& field, T value) {
    // A reader whose linkLoad sees this value also sees what was written before it, which is why a
    // sequence word is stored after its data.
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}
template <typename T>
inline T linkAdd(T& field, T value) {
    // Returns the value from before the addition.
    return std::atomic_ref<T>(field).fetch_add(value, std::memory_order_acq_rel);
}
template <typename T>
inline bool linkCompareExchange(T& field, T expected, T desired) {
    // `expected` is a copy, so after a failed swap the caller learns only that the word held
    // something else, not what it held.
    return std::atomic_ref<T>(field).compare_exchange_strong(expected, desired, std::memory_order_acq_rel);
}
