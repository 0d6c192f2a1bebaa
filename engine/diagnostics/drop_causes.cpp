/*
 * Decides whether a known event explains a dropout, and so whether it is reported or held back.
 * Each snapshot is compared with the previous one, and changes such as a reopened stream, a plugin
 * load or a wake open time windows tagged with a cause. A drop that meets an open window or an
 * engine start is settled with that cause; otherwise its signal path gives its state. It then
 * waits in the pending list while later ticks may still change the verdict. Windows must be
 * updated before drops are recorded, and the previous snapshot replaced last.
 */
#include "engine/diagnostics/drop_causes.h"

namespace {
constexpr int64_t kWindowMs = 3000;
constexpr int64_t kLongWindowMs = 10000;
constexpr int64_t kSettleAfterStartMs = 10000;
constexpr int64_t kWakeJumpMs = 1001;
constexpr int64_t kMergeMs = 1000;
constexpr int64_t kSoundWaitMs = 1000;

// A window is never shortened; a later cause replaces the earlier one only
// when it extends the window.
void openWindow(CauseWindow& w, int64_t nowMs, uint32_t cause, int64_t forMs = kWindowMs) {
    // With a wake window from 0 to 10000, a 3000 ms window asked for at 5000 changes nothing,
    // while one asked for at 8000 moves the end to 11000 and takes over the cause. Equal ends keep
    // the earlier cause, so among windows of equal length opened in one tick the first call wins.
    if (nowMs + forMs <= w.until) return;
    w.until = nowMs + forMs;
    w.cause = cause;
}

bool isOpen(const CauseWindow& w, int64_t nowMs) { return w.until > nowMs; }

bool routeKind(uint32_t kind) {
    return kind == kDropSafetySnap || kind == kDropZeroFill || kind == kDropWithheldTick;
}
// True also means the strip number fits the per-strip arrays, which callers index with it straight
// away.
bool namesHardwareStrip(const DropSite& site) {
    return (routeKind(site.kind) || site.kind == kDropOutputDrop) && site.strip >= 0 &&
           site.strip < int32_t(kDropHardwareStrips);
}
bool namesChannel(const DropSite& site) {
    return site.kind < kDropSiteKinds && kDropKinds[site.kind].hasChannel && site.channel >= 0 &&
           site.channel < int32_t(kEngineChannels);
}

uint32_t classBits(uint32_t previousClass, uint32_t currentClass) {
    uint32_t bits = 0;
    // Class 1 gives the value 2 and class 2 the value 4, the masks that refersTo is asked with. A
    // move from 1 to 2 gives 6, so the record can be found under either class.
    if (previousClass == 1 || previousClass == 2) bits |= 1u << previousClass;
    if (currentClass == 1 || currentClass == 2) bits |= 1u << currentClass;
    return bits;
}

void settle(PendingDrop& p, uint32_t cause) {
    // The first cause stays: a record already settled keeps it, whatever is found later.
    if (p.state != kDropSettling) {
        p.state = kDropSettling;
        p.cause = cause;
    }
    p.awaitingSound = 0;
}

// The stream steps for one channel or hardware strip. `isChannel` picks
// which reference of the pending records points at it.
struct StreamSide {
    uint32_t index;
    bool isChannel;
    uint32_t prevClass, curClass;
    uint64_t prevGeneration, curGeneration;
    CauseWindow& window;
    StreamFlags& flags;
};

bool refersTo(const PendingDrop& p, const StreamSide& side, uint32_t bit) {
    if (side.isChannel) return p.channelRef == int32_t(side.index) && (p.channelClassBits & bit);
    return p.stripRef == int32_t(side.index) && (p.stripClassBits & bit);
}

void trackStream(StreamWatch& watch, const DropWatchSnapshot& cur, StreamSide side, bool closesChanged,
                 bool loadsChanged) {
    DropTracker& t = watch.drop.tracker;
    const int64_t now = cur.nowMs;
    const bool touchesClassOne = side.prevClass == 1 || side.curClass == 1;
    // A new generation counts as a stream open and clears the lost mark; a class change alone
    // opens only the clock window, which explains mix stalls.
    if (side.prevGeneration != side.curGeneration) {
        openWindow(side.window, now, kCauseStreamOpen);
        side.flags.streamLost = false;
        openWindow(t.clock, now, kCauseStreamOpen);
        // The pass is remembered so that an invalidated close seen on a later tick can still be
        // matched with this change.
        if (touchesClassOne) side.flags.changePass = int64_t(cur.mixPasses);
    } else if (side.prevClass != side.curClass) {
        openWindow(t.clock, now, kCauseStreamOpen);
        if (touchesClassOne) side.flags.changePass = int64_t(cur.mixPasses);
    }
    const uint64_t tolerance = watch.passTolerance;
    // A class 1 stream that changed just before its device was invalidated:
    // what it dropped around the change was the device going away.
    if (closesChanged && side.flags.changePass >= 0 &&
        t.previousPasses <= uint64_t(side.flags.changePass) + tolerance) {
        // Only recent records qualify: with a tolerance of 2 and the previous tick at pass 100,
        // those from pass 97 onwards are settled.
        for (PendingDrop& p : t.pending)
            if (refersTo(p, side, 2) && p.pass + tolerance + 1 >= t.previousPasses) settle(p, kCauseDeviceGone);
        // With no stream left, the device counts as gone until a new generation appears. The
        // change is then used up, so another close cannot match it again.
        if (side.curClass == 0) side.flags.streamLost = true;
        side.flags.changePass = -1;
    }
    // A change in the load count concerns only streams that are, or just were, class 2; their
    // recent drops are settled as part of the stream open.
    if (loadsChanged && (side.prevClass == 2 || side.curClass == 2)) {
        openWindow(side.window, now, kCauseStreamOpen);
        for (PendingDrop& p : t.pending)
            if (refersTo(p, side, 4) && p.pass + tolerance + 1 >= t.previousPasses) settle(p, kCauseStreamOpen);
    }
    const bool gone = side.flags.streamLost || (side.curClass == 2 && !cur.asioRunning);
    // While the device is gone, dropSiteCause goes by the flag itself; this window covers the
    // drops just after it returns.
    if (side.flags.deviceGone && !gone) openWindow(side.window, now, kCauseDeviceGone);
    side.flags.deviceGone = gone;
}

void trackVoicesAndPlugins(DropTracker& t, const DropWatchSnapshot& cur) {
    const DropWatchSnapshot& prev = t.previous;
    for (uint32_t c = 0; c < kEngineChannels; ++c) {
        const uint32_t bit = 1u << c;
        // When a voice is switched and goes live in the same tick, the switch is the cause named,
        // because its window is opened first and the second one ends no later.
        if (cur.voiceIdentity[c] != prev.voiceIdentity[c]) openWindow(t.voiceWindow[c], cur.nowMs, kCauseVoiceSwitch);
        if ((cur.liveVoiceMask & bit) && !(prev.liveVoiceMask & bit))
            openWindow(t.voiceWindow[c], cur.nowMs, kCauseVoiceGoingLive);
        if (cur.pluginLoaded[c]) openWindow(t.pluginWindow[c], cur.nowMs, kCausePluginLoad);
        if (cur.pluginBlockFrames[c] != prev.pluginBlockFrames[c] || cur.pluginChannels[c] != prev.pluginChannels[c])
            openWindow(t.pluginWindow[c], cur.nowMs, kCausePluginBlockSize);
    }
}

// Count, times and pass are left out because they may differ between drops that belong together.
// State and cause are compared, so drops with different verdicts are never merged.
bool samePending(const PendingDrop& p, const PendingDrop& q) {
    return p.kind == q.kind && p.channel == q.channel && p.strip == q.strip && p.state == q.state &&
           p.cause == q.cause && p.measured == q.measured && p.awaitingSound == q.awaitingSound &&
           p.channelRef == q.channelRef && p.channelClassBits == q.channelClassBits && p.stripRef == q.stripRef &&
           p.stripClassBits == q.stripClassBits;
}

void addEntry(std::vector<DropEntry>& list, const PendingDrop& p) {
    // Records that agree in kind, place and verdict add up in one entry; their times are not
    // carried over.
    for (DropEntry& e : list) {
        if (e.kind == p.kind && e.channel == p.channel && e.strip == p.strip && e.state == p.state &&
            e.cause == p.cause && e.measured == p.measured) {
            e.count += p.count;
            return;
        }
    }
    list.push_back(DropEntry{p.kind, p.channel, p.strip, p.count, p.state, p.cause, p.measured});
}
}  // namespace

void diffDropCounters(const DropTracker& tracker, const DropWatchSnapshot& current, std::vector<DropSite>& out) {
    // Before the first snapshot has been stored there is nothing to compare with, and the output
    // stays as it was.
    if (tracker.started) diffDropSites(tracker.previous, current, out);
}

bool dropSiteCause(const StreamWatch& watch, const DropWatchSnapshot& current, const DropSite& site, uint32_t& cause) {
    const DropTracker& t = watch.drop.tracker;
    const int64_t now = current.nowMs;
    cause = kCauseNone;
    // The first match wins, from the widest cause to the narrowest: engine start, global window,
    // the channel, the strip, and last the windows that explain only certain kinds of drop.
    if (now < watch.engineStartMs + kSettleAfterStartMs) cause = kCauseEngineStart;
    else if (isOpen(t.global, now)) cause = t.global.cause;
    if (cause != kCauseNone) return true;
    if (namesChannel(site)) {
        const size_t c = size_t(site.channel);
        if (t.channelFlags[c].deviceGone) cause = kCauseDeviceGone;
        else if (isOpen(t.channelWindow[c], now)) cause = t.channelWindow[c].cause;
        if (cause != kCauseNone) return true;
    }
    if (namesHardwareStrip(site)) {
        const size_t s = size_t(site.strip);
        if (t.stripFlags[s].deviceGone) cause = kCauseDeviceGone;
        else if (isOpen(t.stripWindow[s], now)) cause = t.stripWindow[s].cause;
        if (cause != kCauseNone) return true;
    }
    if (site.kind == kDropMixStall && isOpen(t.clock, now)) cause = t.clock.cause;
    const bool voiceKind =
        site.kind == kDropVoiceUnderrun || site.kind == kDropVoiceSkip || site.kind == kDropVoiceStopped;
    if (cause == kCauseNone && voiceKind && namesChannel(site)) {
        const size_t c = size_t(site.channel);
        // Whether the voice was live is read from the previous snapshot, so one that goes live in
        // this very tick still counts as not live for the drops found now.
        if (!(t.previous.liveVoiceMask & (1u << c))) cause = kCauseVoiceNotLive;
        else if (isOpen(t.voiceWindow[c], now)) cause = t.voiceWindow[c].cause;
    }
    if (cause == kCauseNone && site.kind == kDropPluginDropout && namesChannel(site) &&
        isOpen(t.pluginWindow[size_t(site.channel)], now))
        cause = t.pluginWindow[size_t(site.channel)].cause;
    const bool busKind =
        site.kind == kDropBusWriteFail || site.kind == kDropBusV2NotPlaced || site.kind == kDropBusV2Late;
    // The strip is an output index here, and taking off the first bus output gives the bus.
    // Failures on a bus that has had no frames written are put down to that.
    if (cause == kCauseNone && busKind && site.strip >= int32_t(kEngineFirstBusOutput) &&
        site.strip < int32_t(kEngineOutputs) && !t.busWritten[size_t(site.strip) - kEngineFirstBusOutput])
        cause = kCauseBusNotWritten;
    return cause != kCauseNone;
}

uint32_t dropSiteState(const DropTracker& tracker, const DropWatchSnapshot& current, const DropSite& site,
                       const RouteMatrix* routes, uint8_t& measured) {
    const DropPathState path = dropStreamState(tracker, current, site, routes);
    measured = path.code == 0 && path.unmeasured ? 1 : 0;
    return path.code;
}

void dropWatchRecord(StreamWatch& watch, const DropWatchSnapshot& current, const DropSite& site,
                     const RouteMatrix* routes) {
    DropTracker& t = watch.drop.tracker;
    PendingDrop r;
    r.kind = site.kind;
    r.channel = site.channel;
    r.strip = site.strip;
    r.count = site.count;
    uint32_t cause = kCauseNone;
    if (dropSiteCause(watch, current, site, cause)) {
        r.state = kDropSettling;
        r.cause = cause;
    } else {
        r.state = dropSiteState(t, current, site, routes, r.measured);
    }
    // A zero fill matters only if sound follows it, so an audible one is held until the channel is
    // active again or the wait runs out.
    r.awaitingSound = site.kind == kDropZeroFill && r.state == kDropAudible ? 1 : 0;
    if (namesChannel(site)) {
        const size_t c = size_t(site.channel);
        r.channelClassBits = classBits(t.previous.channelClass[c], current.channelClass[c]);
        // Without a reference to a class 1 or 2 stream the record has no stream change to wait for
        // and is ready at once.
        if (r.channelClassBits) r.channelRef = site.channel;
    }
    if (namesHardwareStrip(site)) {
        const size_t s = size_t(site.strip);
        r.stripClassBits = classBits(t.previous.stripClass[s], current.stripClass[s]);
        if (r.stripClassBits) r.stripRef = site.strip;
    }
    const int64_t now = current.nowMs;
    for (PendingDrop& p : t.pending) {
        // The age is taken from the first drop, so a steady run of equal drops starts a new record
        // every 1000 ms instead of stretching one without end.
        if (!samePending(p, r) || now - p.firstMs >= kMergeMs) continue;
        p.count += r.count;
        p.lastMs = now;
        p.pass = current.mixPasses;
        return;
    }
    r.firstMs = r.lastMs = now;
    r.pass = current.mixPasses;
    t.pending.push_back(r);
}

void updatePendingDropSites(StreamWatch& watch, const DropWatchSnapshot& current) {
    DropTracker& t = watch.drop.tracker;
    // The delay gives trackStream later ticks in which to settle the record: with a tolerance of
    // 3, a drop last seen at pass 100 is ready at pass 105.
    const uint64_t readyAfter = uint64_t(watch.passTolerance) + 2;
    std::vector<PendingDrop> keep;
    for (PendingDrop& p : t.pending) {
        if (p.awaitingSound) {
            const bool channelKnown = p.channel >= 0 && p.channel < int32_t(kEngineChannels);
            if (channelKnown && t.lastActiveMs[size_t(p.channel)] > p.lastMs) {
                p.awaitingSound = 0;  // the sound came back, so the gap was heard
            } else if (current.nowMs >= p.lastMs + kSoundWaitMs) {
                p.awaitingSound = 0;
                // No activity followed within 1000 ms of the last drop, so the record goes to the
                // held-back list. A zero fill without a known channel also ends here, by time
                // alone.
                p.state = kDropSoundStopped;
            } else {
                keep.push_back(p);
                continue;
            }
        }
        const bool ready = (p.channelRef < 0 && p.stripRef < 0) || current.mixPasses >= p.pass + readyAfter;
        if (!ready) {
            keep.push_back(p);
            continue;
        }
        // A kind not marked reportable loses the audible state here, which keeps it out of the
        // report but still counts it among the held-back entries.
        if (p.state == kDropAudible && !kDropKinds[p.kind].reportable) p.state = kDropReportOnly;
        addEntry(p.state == kDropAudible ? t.report : t.heldBack, p);
    }
    t.pending.swap(keep);
}

void trackDropCauses(StreamWatch& watch, const DropWatchSnapshot& cur, const std::vector<DropSite>& sites,
                     const RouteMatrix* routes) {
    DropTracker& t = watch.drop.tracker;
    const int64_t sleepMs = cur.tickCountMs - cur.unbiasedMs;
    // The first snapshot only sets the baseline: no window is opened and the sites passed in are
    // not recorded.
    if (!t.started) {
        t.started = true;
        t.previous = cur;
        t.previousSleepMs = sleepMs;
        t.previousPasses = cur.mixPasses;
        for (uint32_t b = 0; b < kEngineBuses; ++b) t.busWritten[b] = cur.busFramesWritten[b] > 0;
        stampChannelActivity(t, cur);
        return;
    }
    const DropWatchSnapshot& prev = t.previous;
    const int64_t now = cur.nowMs;
    // The tick-count clock runs on while the machine sleeps; the unbiased one does not.
    if (sleepMs - t.previousSleepMs >= kWakeJumpMs) openWindow(t.global, now, kCauseWake, kLongWindowMs);
    t.previousSleepMs = sleepMs;
    if (cur.clockMode != prev.clockMode || (cur.clockMode == 2 && cur.clockTickFrames != prev.clockTickFrames))
        openWindow(t.global, now, kCauseClockChange);
    const bool closesChanged = cur.deviceInvalidatedCloses != prev.deviceInvalidatedCloses;
    const bool loadsChanged = cur.asioLoads != prev.asioLoads;
    // These come before the stream steps, whose clock windows would end at the same time, so a
    // lost device is named rather than the reopening it led to.
    if (closesChanged) openWindow(t.clock, now, kCauseDeviceGone);
    if (loadsChanged) openWindow(t.clock, now, kCauseStreamOpen);
    for (uint32_t c = 0; c < kEngineChannels; ++c)
        trackStream(watch, cur,
                    StreamSide{c, true, prev.channelClass[c], cur.channelClass[c], prev.channelGeneration[c],
                               cur.channelGeneration[c], t.channelWindow[c], t.channelFlags[c]},
                    closesChanged, loadsChanged);
    for (uint32_t s = 0; s < kDropHardwareStrips; ++s)
        trackStream(watch, cur,
                    StreamSide{s, false, prev.stripClass[s], cur.stripClass[s], prev.stripGeneration[s],
                               cur.stripGeneration[s], t.stripWindow[s], t.stripFlags[s]},
                    closesChanged, loadsChanged);
    trackVoicesAndPlugins(t, cur);
    stampChannelActivity(t, cur);
    for (const DropSite& site : sites) dropWatchRecord(watch, cur, site, routes);
    // Marked only after the drops are recorded, so those in the tick of a bus's first write still
    // find it unwritten.
    for (uint32_t b = 0; b < kEngineBuses; ++b)
        if (cur.busFramesWritten[b] != prev.busFramesWritten[b]) t.busWritten[b] = true;
    // Needed even when there are no new sites, since waiting records become ready through passes
    // and time alone.
    updatePendingDropSites(watch, cur);
    // This must come last: prev refers to the same object, and the steps above still need the old
    // values.
    t.previous = cur;
    t.previousPasses = cur.mixPasses;
}
