#pragma once
// How big a stream's capture ring must be, and how large an endpoint buffer a
// stream needs, for a given drain mode, device period and mix pass size.
#include <cstdint>

// The ring plan inputs kept with a stream in its channel or render slot.
struct StreamPlan {
    uint8_t mode = 0;  // one of the StreamPlanMode values
    uint32_t periodFrames = 0;
    uint32_t bufferFrames = 0;
    uint32_t passFrames = 0;
};

enum StreamPlanMode : uint8_t {
    kPlanNone = 0,          // ASIO route, bus source
    kPlanDrainedCapture = 1,
    kPlanInlineCapture = 2,  // polled, or event-driven without a drain thread
    kPlanLoopback = 3,
    kPlanSharedRender = 4,
};

struct RingPlan {
    uint32_t ringFrames = 0;
    uint32_t minBufferFrames = 0;  // 0: the endpoint buffer is large enough
    uint32_t fillFrames = 0;
};

RingPlan planRing(uint8_t mode, uint32_t periodFrames, uint32_t bufferFrames, uint32_t passFrames);

// Whether a stream opened with `plan` must be reopened now that the engine's
// pass is passFrames long (an ASIO driver's buffer size decides it).
bool ringPlanOutdated(const StreamPlan& plan, uint32_t passFrames);

// The buffering one stream adds to the latency estimate: its base plus what
// its frames exceed the floor by (only half of that unless whole).
uint32_t combineBufferFrames(int32_t base, int32_t floor, uint32_t frames, bool whole);
