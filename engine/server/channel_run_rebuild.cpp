// The run rebuild that follows every rack shape edit. This engine hosts no
// plugins, so every node of a rack runs in the engine itself, no run exists to
// plan, start or stop, and the edit alone has already put the live rack in
// order.
#include "engine/server/engine_server.h"

void EngineServer::rebuildChannelRuns(int32_t /*channel*/) {}
