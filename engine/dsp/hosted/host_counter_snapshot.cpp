/*
 * Turns a link's running totals into the amounts added since the previous collection. Seeding
 * stores the present totals as the baseline; each collection then adds the differences to the
 * statistics and moves the baseline up. Until the snapshot is seeded, a collection reports only
 * the blocks offered without a link, so nothing the link counted beforehand is charged to the
 * node.
 */
#include "engine/dsp/hosted/host_counter_snapshot.h"

#include "engine/dsp/hosted/plugin_process_link.h"

namespace {
// A counter that went back belongs to a new link: it counts from zero.
uint64_t growth(uint64_t now, uint64_t& last) {
    // From a last value of 100, a count of 130 gives 30 and a count of 5 gives 5; a plain unsigned
    // subtraction would wrap in the second case.
    const uint64_t g = now >= last ? now - last : now;
    last = now;
    return g;
}
}  // namespace

void seedHostCounterSnapshot(const PluginProcessLink& link, HostCounterSnapshot& snap) {
    snap.offeredBlocks = link.offeredBlocks;
    snap.servedBlocks = link.servedBlocks;
    snap.missedBlocks = link.missedBlocks;
    snap.refusedBlocks = link.refusedBlocks;
    snap.dryBlocks = link.dryBlocks;
    snap.ringDropped = link.ringDropped;
    snap.unexpectedExits = link.unexpectedExits;
    snap.childShortDelay = link.childShortDelay;
    snap.childScrubbed = link.childScrubbed;
    snap.childDryBlocks = link.childDryBlocks;
    snap.discardedSamples = link.discardedSamples;
    snap.layoutRefusedBlocks = link.layoutRefusedBlocks;
    snap.seeded = 1;
}

uint64_t collectLinkCounters(const PluginProcessLink* link, uint64_t blocksWithoutHost, HostCounterSnapshot& snap,
                             HostCounters& stats) {
    const uint64_t gNo = growth(blocksWithoutHost, snap.blocksWithoutHost);
    stats[0] += gNo;
    stats[1] += gNo;
    stats[7] += gNo;
    // Blocks offered without a link are added above this return, so they are reported even if no
    // link was ever attached.
    if (!link || !snap.seeded) return 0;

    const uint64_t gOff = growth(link->offeredBlocks, snap.offeredBlocks);
    const uint64_t gServ = growth(link->servedBlocks, snap.servedBlocks);
    stats[0] += gOff;
    // If served grew by more than offered, the unsigned difference would wrap to a huge value, so
    // field 1 then gets nothing.
    if (gOff > gServ) stats[1] += gOff - gServ;
    stats[2] += growth(link->missedBlocks, snap.missedBlocks);
    stats[3] += growth(link->childDryBlocks, snap.childDryBlocks);
    stats[4] += growth(link->discardedSamples, snap.discardedSamples);
    const uint64_t gLay = growth(link->layoutRefusedBlocks, snap.layoutRefusedBlocks);
    if (link->hasSegmentArea()) stats[0] += gLay;
    stats[1] += gLay;
    stats[6] += gLay;
    stats[5] += growth(link->refusedBlocks, snap.refusedBlocks);
    stats[7] += growth(link->dryBlocks, snap.dryBlocks);
    stats[8] += growth(link->ringDropped, snap.ringDropped);
    // The health report reads plugin exits from this field.
    stats[11] += growth(link->unexpectedExits, snap.unexpectedExits);
    stats[10] += growth(link->childShortDelay, snap.childShortDelay);
    stats[13] += growth(link->childScrubbed, snap.childScrubbed);
    return gServ;
}
