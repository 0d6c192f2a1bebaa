#pragma once
// How long a plugin set waits for its answer at most, counted from its
// request's arrival, and the shares of that bound the rack making takes.
#include <cstdint>

#include "platform/win/clock.h"

constexpr int64_t kSetAnsweredWithinMs = 7000;
// The rack holding a set reaches its limit this long before the bound: time
// to end the launches begun, plan once more, make the nodes and install.
constexpr int64_t kRackLimitMarginMs = 3000;
// A set whose rack is still being made this long before the bound (the
// machine too busy for the margin above) is answered as it stands then: the
// rest of the bound is for the answer to reach its client.
constexpr int64_t kAnsweredAsItStandsMarginMs = 1000;
// A rack being made makes way for an edit only the next rack holds this
// soon after that edit's arrival, so that the next rack begins with time to
// start children before its own limit.
constexpr int64_t kMakeWayWithinMs = 2000;

constexpr int64_t qpcTicksOfMs(int64_t ms) { return ms * (kQpcFrequency / 1000); }

// The performance counter by which a set that arrived at `arrived` is answered as it stands.
constexpr int64_t answeredAsItStandsBy(int64_t arrived) {
    return arrived + qpcTicksOfMs(kSetAnsweredWithinMs - kAnsweredAsItStandsMarginMs);
}
