/*
 * Works out ring and endpoint buffer sizes from the device period and the pass length, and tells
 * when a new pass length changes them. ringPlanOutdated runs planRing for the old and the new pass
 * with the same stored inputs, so planRing must depend on nothing but its arguments.
 */
#include "engine/devices/ring_plan.h"

#include <algorithm>
#include <cmath>

namespace {

uint64_t nextPowerOfTwo(uint64_t v) {
    uint64_t p = 1;
    while (p < v) p <<= 1;
    return p;
}

uint64_t ceilOf(double v) { return static_cast<uint64_t>(std::ceil(v)); }

RingPlan planDrained(uint64_t T, uint64_t P) {
    const uint64_t slack = ceilOf(std::max(2.0 * T, 1.5 * P));
    const uint64_t need = std::max<uint64_t>(slack + std::max<uint64_t>(P, 1440) + T, 2048);
    const uint64_t capBase = std::max<uint64_t>(P, 1440) + ceilOf(std::max(2.0 * P, 1.5 * P)) + P;
    const uint64_t cap = std::max<uint64_t>(nextPowerOfTwo(capBase), 4096);
    RingPlan plan;
    // With T and P at 480, need is 2880 and the ring 4096. A period of 960 needs 4320 but is held
    // to the cap of 4096.
    plan.ringFrames = static_cast<uint32_t>(nextPowerOfTwo(std::min(cap, need)));
    return plan;
}

}  // namespace

RingPlan planRing(uint8_t mode, uint32_t periodFrames, uint32_t bufferFrames, uint32_t passFrames) {
    const uint64_t P = std::max<uint32_t>(passFrames, 480);
    const uint64_t T = periodFrames;
    RingPlan plan;
    switch (mode) {
    case kPlanDrainedCapture:
        return planDrained(T, P);
    case kPlanInlineCapture:
    case kPlanLoopback: {
        // The buffer must hold a pass plus one period: 480 and 480 ask for 960, and a buffer of
        // exactly 960 is kept.
        const uint64_t minimum = P + std::max<uint64_t>(T, 1);
        if (bufferFrames < minimum) plan.minBufferFrames = static_cast<uint32_t>(minimum);
        return plan;
    }
    case kPlanSharedRender: {
        // The render record aims to keep 45% of the buffer filled, which leaves 55% for a pass:
        // 480 frames ask for 873.
        const uint64_t q = ceilOf(static_cast<double>(P) / 0.55);
        if (bufferFrames < q) plan.minBufferFrames = static_cast<uint32_t>(q);
        plan.fillFrames = static_cast<uint32_t>(std::max<uint64_t>(P, 1440));
        return plan;
    }
    default:
        return plan;
    }
}

uint32_t combineBufferFrames(int32_t base, int32_t floor, uint32_t frames, bool whole) {
    const int64_t floorFrames = std::max<int32_t>(floor, 1);
    int64_t excess = static_cast<int64_t>(frames) > floorFrames ? static_cast<int64_t>(frames) - floorFrames : 0;
    if (!whole) excess /= 2;
    // With base 480, floor 480 and 960 frames, the excess of 480 is halved to give 720, or added
    // whole to give 960.
    return static_cast<uint32_t>(std::max<int32_t>(base, 1) + excess);
}

bool ringPlanOutdated(const StreamPlan& plan, uint32_t passFrames) {
    if (plan.mode == kPlanNone || passFrames == plan.passFrames) return false;
    const RingPlan before = planRing(plan.mode, plan.periodFrames, plan.bufferFrames, plan.passFrames);
    const RingPlan now = planRing(plan.mode, plan.periodFrames, plan.bufferFrames, passFrames);
    if (plan.mode != kPlanLoopback)
        return before.ringFrames != now.ringFrames || before.minBufferFrames != now.minBufferFrames ||
               before.fillFrames != now.fillFrames;
    // A loopback's effective buffer is its resize, or the endpoint's own when
    // none was needed; its staging never holds less than 2400 frames, so
    // only a buffer that must grow, or staging that changes, needs a reopen.
    const uint32_t had = before.minBufferFrames ? before.minBufferFrames : plan.bufferFrames;
    const uint32_t needs = now.minBufferFrames ? now.minBufferFrames : plan.bufferFrames;
    // With a period of 480 and an endpoint buffer of 1000, going from a 480 to a 1024 frame pass
    // raises the need from 1000 to 1504 and reopens; going back does not.
    return needs > had || std::max(needs, 2400u) != std::max(had, 2400u);
}
