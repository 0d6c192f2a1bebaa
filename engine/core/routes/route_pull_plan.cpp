/*
 * Decides from plain numbers how far a route reads in a pass, without touching the route or the
 * stream. The pull state comes in as RoutePullState and its successor leaves in the plan's next
 * fields, which the caller must store for waits and modes to carry over. A field left at its
 * default therefore resets that part: a plan that does not set nextPrimed sends the route back to
 * its first fill. standTrimDecision is separate and updates its dwell count in place.
 */
#include "engine/core/routes/route_pull_plan.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr uint32_t kDwellLimitFrames = 48000;      // 1 s
constexpr uint32_t kMinCapFrames = 192;

PullPlan waitStarved(const RoutePullState& s, uint32_t available, uint32_t pf) noexcept {
    PullPlan p;
    p.starvedWait = true;
    p.nextWaitFrames = s.waitFrames + pf;
    // Keeps the count from the wait's first pass, so its end can tell a stalled source from a slow
    // one.
    p.nextSeenAvail = s.waitFrames > 0 ? s.seenAvail : available;
    p.nextPrimed = true;
    return p;
}

PullPlan planPrimed(const RoutePullState& s, uint32_t available, uint32_t pf, uint32_t limit) noexcept {
    PullPlan p;
    if (available >= pf) {
        p.take = pf;
        p.nextPrimed = true;
        return p;
    }
    // At 480 frames a pass and a limit of 3840, eight short passes wait and the ninth decides.
    if (s.waitFrames < limit) return waitStarved(s, available, pf);
    if (available != s.seenAvail) {
        // The source moved during the wait: drain what it has.
        p.take = available;
        // The spent wait is kept, so further short passes drain at once; a full pass clears it.
        p.nextWaitFrames = s.waitFrames;
        p.nextPrimed = true;
        return p;
    }
    // Nothing arrived during the wait: the route becomes unprimed, and advanceRouteRead moves it
    // past the held frames.
    p.hold = available;
    return p;
}

PullPlan planUnprimed(const RoutePullState& s, uint32_t available, uint32_t pf, uint32_t keep) noexcept {
    PullPlan p;
    if (available >= keep) {
        p.take = pf;
        p.nextPrimed = true;
    } else if (s.waitFrames >= keep) {
        p.take = std::min(pf, available);
        p.nextPrimed = true;
    } else {
        p.primeWait = true;
        p.nextWaitFrames = s.waitFrames + pf;
    }
    return p;
}

}  // namespace

uint32_t pullCushionFrames(uint32_t passBlock, uint32_t setpoint, bool started, uint32_t deviceBlock) noexcept {
    const uint32_t pb = std::max(passBlock, 1u);
    const uint32_t db = deviceBlock < 1 ? pb : deviceBlock;
    if (!started) return pb;
    return uint32_t(std::trunc(std::max(2.0 * double(setpoint), 1.5 * double(db))));
}

uint32_t pullKeepFrames(uint32_t passFrames, uint32_t passBlock, uint32_t setpoint, bool started,
                        uint32_t deviceBlock) noexcept {
    const uint32_t pb = std::max(passBlock, 1u);
    const uint32_t pf = std::max(passFrames, 1u);
    const uint32_t longer = setpoint > pb ? setpoint - pb : 0;
    // With 480 for pass, block, setpoint and device block: 480 - 240 + 960 = 1200.
    return (longer + pf) - std::max(pf, setpoint) / 2 + pullCushionFrames(pb, setpoint, started, deviceBlock);
}

uint32_t pullTargetFrames(uint32_t passBlock, uint32_t setpoint, bool started, int64_t base,
                          uint32_t deviceBlock) noexcept {
    return uint32_t(std::max<int64_t>(base, 0)) + pullCushionFrames(passBlock, setpoint, started, deviceBlock);
}

PullPlan planRoutePull(const RoutePullState& s, uint32_t available, uint32_t pf, bool started, uint32_t keep,
                       uint32_t target, uint32_t tolerance, uint32_t limit) noexcept {
    PullPlan p;
    // An empty backlog also clears the priming, the wait and the mode.
    if (available == 0) return p;
    if (!started) {
        p.take = std::min(pf, available);
        p.nextPrimed = true;
        return p;
    }
    if (s.mode == 2 && target != 0) {
        const uint32_t shortBy = available < target ? target - available : 0;
        if (shortBy <= tolerance) {
            p.take = pf;
            p.skip = available > target ? available - target : 0;
            p.nextPrimed = true;
            return p;
        }
        // Target 1200, available 1000, pass 480: 200 frames of silence and 280 taken leave 720,
        // just what a full pass from the target leaves.
        if (shortBy < pf) {
            p.take = pf - shortBy;
            p.padded = true;
            p.padFrames = shortBy;
            p.nextPrimed = true;
            return p;
        }
        if (s.waitFrames < target) {
            p.nextWaitFrames = s.waitFrames + pf;
            p.nextSeenAvail = s.seenAvail;
            p.nextPrimed = true;
            p.nextMode = 2;
            p.padded = true;
            return p;
        }
        if (available != s.seenAvail) {
            // The wait is used up but the source moves, so the target is given up and the route
            // goes on as a normal primed one.
            RoutePullState fresh;
            fresh.primed = true;
            return planPrimed(fresh, available, pf, limit);
        }
        p.hold = available;
        p.padded = true;
        return p;
    }
    if (s.mode == 1 && target != 0) {
        const uint32_t d = available > target ? available - target : target - available;
        if (available > target && d > tolerance) {
            p.take = pf;
            p.skip = d;
            p.nextPrimed = true;
            return p;
        }
        if (available < target && d > tolerance) {
            // Takes just enough now that the remaining shortfall is a whole number of passes.
            // Target 1200, available 700, pass 480: d is 500, rounded up to 960, so 460 are taken
            // and the 240 left are two passes short.
            const uint32_t k = std::min(uint32_t((uint64_t(d) + pf - 1) / pf * pf - d), available);
            p.take = k;
            p.nextWaitFrames = pf - k;
            p.nextSeenAvail = available - k;
            p.nextPrimed = true;
            p.nextMode = 2;
            p.padded = true;
            return p;
        }
    }
    // These plans leave the mode at 0, so a re-plan already within tolerance ends here.
    return s.primed ? planPrimed(s, available, pf, limit) : planUnprimed(s, available, pf, keep);
}

StandTrim standTrimDecision(uint32_t& dwell, uint32_t threshold, bool eligible, uint32_t fill, uint32_t older,
                            uint32_t frames, uint32_t block) noexcept {
    if (!eligible || frames == 0 || older < block) {
        dwell = 0;
        return {};
    }
    // Dwell grows even while fill is within the threshold; only ineligibility, too little older
    // audio or a trim clears it.
    dwell = uint32_t(std::min<uint64_t>(uint64_t(dwell) + frames, UINT32_MAX));
    if (threshold == 0 || fill <= threshold) return {};
    StandTrimReason reason;
    if (older >= std::max(2 * block, kMinCapFrames))
        reason = kTrimCap;
    else if (dwell < kDwellLimitFrames)
        return {};
    else
        reason = kTrimDwell;
    // Limited to older, so frames that came in with this pass are not trimmed.
    const uint32_t trim = std::min(older, fill - threshold);
    if (trim == 0) return {};
    dwell = 0;
    return {trim, reason};
}
