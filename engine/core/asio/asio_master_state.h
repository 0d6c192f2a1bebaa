#pragma once
// The engine's ASIO master: the host of the driver that clocks the mix, the
// record of which driver that is, and what the device thread's supervision
// keeps between passes. Times are milliseconds of the steady clock.
#include <array>
#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include "engine/base/engine_shape.h"
#include "engine/devices/asio_engine.h"

// What the level thread reports of a master that went down or came back.
struct AsioStatusRecord {
    std::string text;  // the master's display name when the notice was raised
    uint64_t clockJoins = 0;
    bool latched = false;
};

// The published kind the mix thread gives a hardware output it binds to an
// ASIO pair; the master stays while any output or input uses it.
constexpr uint8_t kOutputKindAsioPair = 2;

struct AsioMasterState {
    AsioEngine host;

    // ---- The master record (device thread) ----
    std::string asioMasterName;     // empty: no master
    std::string asioMasterDisplay;  // at most 63 bytes
    uint32_t asioRetryFailures = 0;
    uint32_t asioNoticeFailures = 0;
    // Drivers that would not load or start this run; never tried again.
    std::set<std::string> failedAsioDrivers;

    // ---- Supervision (device thread, except where noted) ----
    uint64_t lastRestartMs = 0;
    std::atomic<uint64_t> withholdStart{0};  // written by the mix thread
    uint64_t stallSeen = 0;
    uint64_t nextStallRestartMs = 0;
    uint32_t stallRestarts = 0;
    std::atomic<uint64_t> asioRestarts{0};
    std::atomic<uint64_t> asioRestartFailures{0};
    std::atomic<bool> joinPending{false};  // consumed by the mix thread
    uint64_t joinStart = 0;
    std::atomic<uint64_t> clockJoins{0};  // counted by the mix thread
    std::atomic<bool> joinLatched{false};

    // The steady clock in milliseconds; tests put in their own.
    uint64_t (*nowMs)() = steadyNowMs;
    static uint64_t steadyNowMs();
};
