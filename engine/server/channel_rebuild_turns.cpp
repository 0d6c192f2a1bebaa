// Whose turn it is to make a channel's rack. An edit is counted and waits,
// with the rack lock let go, for the first installed rack that holds it. The
// thread that makes a rack ready is always one whose edit is still waiting,
// and it makes one rack only: once its own edit plays it answers, and the
// next waiting edit's thread makes the rack after it. So a rack is installed
// at least once per settle limit while edits keep coming, and no client makes
// racks for edits that arrived after its own. An edit that changes none of
// the runs being made plays at once and waits for nothing.
#include <chrono>

#include "engine/server/channel_rack_ready.h"
#include "engine/server/engine_server.h"

namespace {
// Only for noticing that the engine stops: an installed rack wakes the waits.
constexpr auto kEndCheck = std::chrono::milliseconds(50);
}  // namespace

void EngineServer::rebuildChannelRuns(int32_t channel, std::unique_lock<std::mutex>& rackLock) {
    if (!engine || !rebuilds.holds(channel)) return;
    ChannelRebuild& state = rebuilds.of(channel);
    if (state.preparing && rackInMakingHoldsChain(*this, channel)) return;
    const uint64_t mine = state.posted.fetch_add(1, std::memory_order_acq_rel) + 1;
    while (state.installedThrough < mine) {
        if (!state.preparing) {
            makeChannelRackReady(*this, channel, rackLock);
            continue;
        }
        if (rebuilds.hasEnded()) return;
        state.installedOrFree.wait_for(rackLock, kEndCheck);
    }
}
