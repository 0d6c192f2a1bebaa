#pragma once
// Injected failures of simulated calls, by call name ("IAudioClient::Initialize"
// or just "Initialize") and optionally endpoint id. Loaded from the machine
// description's "faults" section; the count of a failure is kept per process.
// Checking costs one relaxed load while nothing is injected, so buffer calls
// on real-time threads may ask.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/machine_description.h"

// Whether a failure can be injected into the named call: a full name the
// simulator checks ("IAudioClient::Initialize") or its method alone.
bool isFailableCall(const std::string& call);
// The full names, comma-separated, for telling a user what there is.
std::string failableCallNames();

class FaultTable {
public:
    void load(const std::vector<FailureSpec>& failures);
    // S_OK, or the HRESULT the call must fail with (consuming one count).
    HRESULT check(const char* call, const std::string& endpointId) {
        if (!armed.load(std::memory_order_relaxed)) return S_OK;
        return checkSlow(call, endpointId);
    }

private:
    HRESULT checkSlow(const char* call, const std::string& endpointId);
    std::atomic<bool> armed{false};
    std::mutex mutex;
    std::vector<FailureSpec> entries;
    std::map<uint64_t, int64_t> remaining;  // by serial
    std::map<uint64_t, int64_t> toPass;     // by serial: matching calls still let through
};
