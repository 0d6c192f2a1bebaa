#include "engine/core/mix/mix_thread_state.h"

MixThreadState::MixThreadState() {
    routeGain.fill(1.0f);
    routeGainNow.fill(1.0f);
    outputGain.fill(1.0f);
    outputAudibleGain.fill(1.0f);
    routeLevelDb.fill(-200.0f);
    // Room for 32 nodes per rack, so the mix thread inserts without allocating.
    for (ChannelState& channel : channels)
        if (channel.rack.capacity() < kRackReserve) channel.rack.reserve(kRackReserve);
}
