/*
 * Counts each driver state as a live object and tears it down with its last reference. The run is
 * stopped before buffers and device go, because the timing thread uses both.
 */
#include "asio_bridge/driver_state.h"

#include "asio_bridge/module_counts.h"
#include "asio_bridge/vocari_asio_driver.h"

std::atomic<uint32_t> g_refusalEpisode{0};

DriverState::DriverState() { g_objectCount.fetch_add(1); }

DriverState::~DriverState() { g_objectCount.fetch_sub(1); }

void closeDeviceAndEndEpisode(DriverState& state) {
    if (state.device != INVALID_HANDLE_VALUE) {
        CloseHandle(state.device);
        state.device = INVALID_HANDLE_VALUE;
    }
    if (state.inEpisode) {
        state.inEpisode = false;
        uint32_t open = 1;
        // Only an episode still open (1) becomes orphaned (2); the next good block of another
        // driver then clears it.
        g_refusalEpisode.compare_exchange_strong(open, 2);
    }
}

void DriverState::release() {
    if (refs.fetch_sub(1) != 1) return;
    VocariAsioDriver::stop(*this);
    VocariAsioDriver::disposeAll(*this);
    closeDeviceAndEndEpisode(*this);
    // The timing thread may drop the last reference itself; it cannot wait for itself.
    if (thread) CloseHandle(thread);
    delete this;
}
