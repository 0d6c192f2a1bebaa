// The pass size the device thread plans streams for: the block of the master
// that paces the mix while it runs; the timer's otherwise. A recorded master
// that is not running is being restarted, and its next block is not known yet.
#include "engine/core/audio_engine.h"

PassSize AudioEngine::asioPassSize() const {
    const AsioEngine& host = asio.host;
    if (host.driver && host.running) return PassSize{passFramesForBlock(host.preferredSize), true};
    return PassSize{480, asio.asioMasterName.empty()};
}
