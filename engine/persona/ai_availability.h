#pragma once
// Whether AI voices can run on this machine and how fast they ran, as the
// capabilities message reports it.
#include <cstdint>

struct AiAvailability {
    bool available = false;
    const char* reason = "";  // "runtime" or "directml" when not available
    bool measured = false;
    int32_t blocks = 0;
    double blockMs = 0.0;
    double worstMs = 0.0;
    double deadlineMs = 0.0;
};

// Probes the AI runtime until it has loaded once (so voice packs that arrive
// later make AI voices available without a restart); then answers from the
// cached verdict.
AiAvailability queryAiAvailability();
