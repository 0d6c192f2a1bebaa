#pragma once
// Making one rack of a channel ready and installing it (the rebuild that
// follows rack edits). Called by the channel's driver thread with the rack
// lock held by `rackLock`; lets the lock go while new children launch and
// load and while the states they carry are read, and holds it again on return.
#include <cstdint>
#include <mutex>

class EngineServer;

void makeChannelRackReady(EngineServer& server, int32_t channel, std::unique_lock<std::mutex>& rackLock);

// Under the rack lock, while a rack of the channel is being made ready: the
// chain, edited since, still plans the runs that rack makes.
bool rackInMakingHoldsChain(EngineServer& server, int32_t channel);
