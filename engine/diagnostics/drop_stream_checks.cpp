/*
 * Judges whether the path of a drop carried sound that reached a playing output or a recorded bus.
 * stampChannelActivity writes the last loud time of every channel and strip into the tracker, and
 * the checks read those times against the snapshot's clock. It should run before dropStreamState
 * in the same tick, or sound that has just begun still counts as silent. Single paths are judged
 * strip by strip, and PathFold combines them when a drop concerns several.
 */
#include "engine/diagnostics/drop_stream_checks.h"

namespace {
constexpr float kHeardDb = -60.0f;
constexpr int64_t kRecentMs = 1000;

// The limit is inclusive: at 5000 a stamp of 4000 is still recent and 3999 is not.
bool recent(int64_t atMs, int64_t nowMs) { return atMs >= nowMs - kRecentMs; }

// The range test comes before the cast, so a site without a channel (-1) is simply inactive and
// never indexes the array.
bool channelActive(const DropTracker& t, const DropWatchSnapshot& s, int32_t channel) {
    return channel >= 0 && channel < int32_t(kEngineChannels) && recent(t.lastActiveMs[size_t(channel)], s.nowMs);
}

bool stripActive(const DropTracker& t, const DropWatchSnapshot& s, int32_t strip) {
    return strip >= 0 && strip < int32_t(kEngineOutputs) &&
           recent(t.lastActiveMs[kEngineChannels + size_t(strip)], s.nowMs);
}

// Without a route matrix nothing counts as routed, so every path that depends on a route comes out
// silent.
bool routed(const RouteMatrix* routes, int32_t channel, int32_t strip) {
    return routes && channel >= 0 && channel < int32_t(kEngineChannels) && strip >= 0 &&
           strip < int32_t(kEngineOutputs) && routes->at(uint32_t(channel), uint32_t(strip)) != 0;
}

// One active strip: heard (with what was assumed about it) or not.
struct StripHeard {
    bool heard = false;
    bool unreported = false;
    bool unmeasured = false;
};

StripHeard checkStrip(const DropWatchSnapshot& s, int32_t strip) {
    StripHeard h;
    if (strip < int32_t(kDropHardwareStrips))
        h.heard = outputStreamLive(s, uint32_t(strip), h.unreported);
    else
        h.heard = busRecorded(s, uint32_t(strip) - kEngineFirstBusOutput, h.unmeasured);
    return h;
}

// Callers have already found the strip active, so an unheard one is code 3 and never 2.
DropPathState fromStrip(const StripHeard& h) {
    DropPathState state;
    state.code = h.heard ? 0 : 3;
    state.unreported = h.heard && h.unreported;
    state.unmeasured = h.heard && h.unmeasured;
    return state;
}

// Folds paths into one answer: live when any is, and an assumption stands
// only when every live path rests on it.
class PathFold {
public:
    // Code 0 beats 3 and 3 beats 2, in whatever order the paths arrive, because 3 replaces only a
    // 2 and nothing replaces a 0.
    void add(uint32_t code, bool unreported, bool unmeasured) {
        if (code == 3 && result.code == 2) result.code = 3;
        if (code != 0) return;
        // The first live path sets both flags and later ones can only clear them. One live path
        // with an unreported state and one with a known state give unreported = false.
        if (result.code != 0) {
            result.code = 0;
            allUnreported = unreported;
            allUnmeasured = unmeasured;
            return;
        }
        allUnreported = allUnreported && unreported;
        allUnmeasured = allUnmeasured && unmeasured;
    }
    DropPathState answer() const {
        DropPathState state = result;
        state.unreported = result.code == 0 && allUnreported;
        state.unmeasured = result.code == 0 && allUnmeasured;
        return state;
    }

private:
    DropPathState result;
    bool allUnreported = true;
    bool allUnmeasured = true;
};
}  // namespace

void stampChannelActivity(DropTracker& tracker, const DropWatchSnapshot& snapshot) {
    // The comparison is strict, so a level of exactly -60 dB leaves the old stamp in place.
    for (uint32_t c = 0; c < kEngineChannels; ++c)
        if (snapshot.channelDb[c] > kHeardDb) tracker.lastActiveMs[c] = snapshot.nowMs;
    for (uint32_t s = 0; s < kEngineOutputs; ++s)
        if (snapshot.stripDb[s] > kHeardDb) tracker.lastActiveMs[kEngineChannels + s] = snapshot.nowMs;
}

bool outputStreamLive(const DropWatchSnapshot& snapshot, uint32_t output, bool& unreported) {
    unreported = false;
    if (output >= kDropHardwareStrips) return false;
    const int32_t state = snapshot.outputState[output];
    // An unknown stream state is taken as playing, so missing information cannot turn a drop into
    // code 3; the flag tells the caller that this was assumed.
    if (snapshot.streamMarker == kDropNoStreamInfo || state < 0) {
        unreported = true;
        return true;
    }
    if (state > 0) return true;
    // State 0 still counts as live for a second after the last write.
    return recent(snapshot.outputLastWriteMs[output], snapshot.nowMs);
}

bool busRecorded(const DropWatchSnapshot& snapshot, uint32_t bus, bool& unmeasured) {
    unmeasured = false;
    if (bus >= kEngineBuses) return false;
    if (snapshot.listenerPolledMs == kDropNeverMs || snapshot.busCapturing[bus] < 0) {
        unmeasured = true;
        return true;
    }
    // A bus whose capturing count has just fallen to 0 stays recorded for the same second.
    return snapshot.busCapturing[bus] > 0 || recent(snapshot.busLastCapturingMs[bus], snapshot.nowMs);
}

DropPathState channelStreamState(const DropTracker& tracker, const DropWatchSnapshot& snapshot, uint32_t channel,
                                 const RouteMatrix* routes) {
    if (!channelActive(tracker, snapshot, int32_t(channel))) return DropPathState{};
    PathFold fold;
    for (int32_t s = 0; s < int32_t(kEngineOutputs); ++s) {
        // Skipped strips add nothing to the fold, so a channel with no active routed strip keeps
        // the starting code 2.
        if (!routed(routes, int32_t(channel), s) || !stripActive(tracker, snapshot, s)) continue;
        const StripHeard h = checkStrip(snapshot, s);
        fold.add(h.heard ? 0 : 3, h.unreported, h.unmeasured);
    }
    return fold.answer();
}

DropPathState dropStreamState(const DropTracker& tracker, const DropWatchSnapshot& snapshot, const DropSite& site,
                              const RouteMatrix* routes) {
    switch (site.kind) {
    case kDropSafetySnap:
    case kDropZeroFill:
    case kDropWithheldTick:
        // A route drop is judged on its own route alone; other live routes of the channel don't
        // make it heard.
        if (!channelActive(tracker, snapshot, site.channel) || !routed(routes, site.channel, site.strip) ||
            !stripActive(tracker, snapshot, site.strip))
            return DropPathState{};
        return fromStrip(checkStrip(snapshot, site.strip));
    case kDropOutputDrop: {
        DropPathState state;
        // Only the strip's level decides here. The stream state is not consulted, so the answer is
        // 0 or 2 with neither flag set.
        state.code = stripActive(tracker, snapshot, site.strip) ? 0 : 2;
        return state;
    }
    case kDropMixStall:
    case kDropClockGlitch: {
        PathFold fold;
        // These drops name no channel, so all channels are folded and a single live one is enough
        // for code 0.
        for (uint32_t c = 0; c < kEngineChannels; ++c) {
            const DropPathState one = channelStreamState(tracker, snapshot, c, routes);
            fold.add(one.code, one.unreported, one.unmeasured);
        }
        return fold.answer();
    }
    case kDropBusWriteFail:
    case kDropBusV2NotPlaced:
    case kDropBusV2Late:
        // Bus sites carry no channel, so the strip's own activity stands in for the channel and
        // route checks.
        if (!stripActive(tracker, snapshot, site.strip)) return DropPathState{};
        return fromStrip(checkStrip(snapshot, site.strip));
    default:
        // The remaining kinds are judged by their channel over all its routes, and one without a
        // valid channel is silent.
        if (site.channel < 0 || site.channel >= int32_t(kEngineChannels)) return DropPathState{};
        return channelStreamState(tracker, snapshot, uint32_t(site.channel), routes);
    }
}
