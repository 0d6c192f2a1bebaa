#pragma once
// Where each channel's run rebuilds stand. A rebuild waits for its new
// children with the rack lock let go, so rebuilds of one channel overlap:
// each one answers its own request after its own wait, and only the newest
// begun installs its rack, which the later ones were all planned from.
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/plugins/segment_descs.h"

class WorkerProcessLink;

// One hosted run of a rack as it was installed.
struct InstalledRun {
    uint32_t key = 0;
    const WorkerProcessLink* link = nullptr;  // compared, never used
    std::vector<vocari::SegmentNodeDesc> nodes;
};

struct ChannelRebuild {
    // Rebuilds begun on the channel, the newest one's number. Written under
    // the rack lock; read without it by waits that end once a newer begins.
    std::atomic<uint64_t> begun{0};
    // The runs of the rack last installed (under the rack lock). A run that
    // a rebuild started and never installed has no node in the engine yet,
    // and the nodes of an installed run have none of their own, whichever
    // rebuild finds them.
    std::vector<InstalledRun> installed;
};

class ChannelRebuilds {
public:
    static constexpr size_t kChannels = 7;

    bool holds(int32_t channel) const { return channel >= 0 && size_t(channel) < kChannels; }
    ChannelRebuild& of(int32_t channel) { return channels[size_t(channel)]; }
    // Ends every wait for children now and from now on: the engine stops.
    void end() { ended.store(true, std::memory_order_release); }
    bool hasEnded() const { return ended.load(std::memory_order_acquire); }

private:
    std::array<ChannelRebuild, kChannels> channels;
    std::atomic<bool> ended{false};
};
